// Attachments: the file-name rules as tables, then downloads from the in-process fake server over
// real loopback sockets into real folders, links committed in a repository included.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "daemon/worktrees/GitTestSupport.hpp"
#include "fake-server/FakeTessarineServer.hpp"
#include "platform/async/CancelSource.hpp"
#include "platform/async/ManualClock.hpp"
#include "platform/async/OperationCancelledException.hpp"
#include "platform/async/SystemClock.hpp"
#include "platform/async/ThreadPool.hpp"
#include "platform/log/LoggerFactory.hpp"
#include "support/Await.hpp"
#include "support/RecordingLoggerProvider.hpp"
#include "velmorant-daemon/Services/Attachments/AttachmentDownloader.hpp"
#include "velmorant-daemon/Services/Attachments/AttachmentFileName.hpp"
#include "velmorant-daemon/Services/Attachments/AttachmentLog.hpp"

namespace Velmorant::Tests::Attachments {
namespace {

using namespace std::chrono_literals;
using Cli::Daemon::Services::AttachmentDownloader;
using FakeServer::FakeTessarineServer;
using FakeServer::RestAnswer;
using FakeServer::RestEndpoint;
using Worktrees::Await;
using Worktrees::Git;
using Worktrees::ReadText;
using Worktrees::WriteText;
namespace fs = std::filesystem;
namespace Names = Cli::Daemon::Services::AttachmentFileName;
using Strings = std::vector<std::string>;

TEST(AttachmentFileName, ReadsEachContentDispositionForm) {
    struct Case {
        std::string Header;
        std::optional<std::string> Name;
    };
    const Case cases[] = {
        {R"(attachment; filename="report.pdf")", "report.pdf"},
        {"attachment; filename=report.pdf", "report.pdf"},
        {"attachment;filename=report.pdf ; size=3", "report.pdf"},
        {R"(attachment; FILENAME="upper.txt")", "upper.txt"},
        {R"(attachment; filename="a \"quoted\" name.txt")", "a \"quoted\" name.txt"},
        {R"(attachment; filename="back\\slash.txt")", "back\\slash.txt"},
        {R"(attachment; filename="semi;colon.txt"; size=4)", "semi;colon.txt"},
        {"attachment; filename*=UTF-8''na%C3%AFve%20file.txt", "na\xC3\xAFve file.txt"},
        {"attachment; filename*=utf-8'en'%E2%82%AC%20rates.txt", "\xE2\x82\xAC rates.txt"},
        {"attachment; filename*=ISO-8859-1''caf%E9.txt", "caf\xC3\xA9.txt"},
        {R"(attachment; filename="fallback.txt"; filename*=UTF-8''preferred.txt)", "preferred.txt"},
        {R"(attachment; filename*=UTF-8''bad%ZZ; filename="plain.txt")", "plain.txt"},
        {"attachment; filename*=KOI8-R''x.txt; filename=known-charset.txt", "known-charset.txt"},
        {"attachment; filename*=UTF-8''%FF%FE.txt; filename=valid.txt", "valid.txt"},
        {"attachment; filename*=UTF-8''", std::nullopt},
        {"attachment; filename*=no-quotes.txt", std::nullopt},
        {"inline", std::nullopt},
        {"attachment; size=10", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(Names::FromContentDisposition(c.Header), c.Name) << c.Header;
}

TEST(AttachmentFileName, ChoosesASafeNameForOneFolderAndATerminal) {
    struct Case {
        std::optional<std::string> Header;
        std::string Id;
        std::string Name;
    };
    const Case cases[] = {
        {R"(attachment; filename="a/b/c.txt")", "id-000001", "c.txt"},
        {std::nullopt, "1234567890abcdef", "attachment-12345678"},
        {"inline", "abcdefgh", "attachment-abcdefgh"},
        {R"(attachment; filename="folder/")", "abcdefgh", "attachment-abcdefgh"},
        {R"(attachment; filename="   ")", "abcdefgh", "attachment-abcdefgh"},
        {"attachment; filename*=UTF-8''evil%0D%1B%5B2Jname.txt", "abcdefgh", "evil[2Jname.txt"},
        {"attachment; filename*=UTF-8''tab%09del%7Fc1%C2%9Bend.txt", "abcdefgh", "tabdelc1end.txt"},
        {"attachment; filename*=ISO-8859-1''lone%9Bcsi.txt", "abcdefgh", "lonecsi.txt"},
        {"attachment; filename=\"raw\x1b[31mred.txt\"", "abcdefgh", "raw[31mred.txt"},
        {"attachment; filename*=UTF-8''%1B%0D", "abcdefgh", "attachment-abcdefgh"},
        {"attachment; filename*=UTF-8''x%2F..", "abcdefgh", ".."},
        {R"(attachment; filename=".")", "abcdefgh", "."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Names::Choose(c.Header, c.Id), c.Name) << c.Header.value_or("(none)");
    }
    // Bidirectional embeddings, overrides and isolates: "invoice<RLO>fdp.exe" displays as
    // "invoiceexe.pdf", in the prompt and on the server's page.
    for (const char* control : {"%E2%80%AA", "%E2%80%AB", "%E2%80%AC", "%E2%80%AD", "%E2%80%AE", "%E2%81%A6",
                                "%E2%81%A7", "%E2%81%A8", "%E2%81%A9"}) {
        EXPECT_EQ(Names::Choose("attachment; filename*=UTF-8''invoice" + std::string(control) + "fdp.exe", "abcdefgh"),
                  "invoicefdp.exe")
            << control;
    }
    EXPECT_EQ(Names::Choose("attachment; filename*=UTF-8''narrow%E2%80%AFspace.txt", "abcdefgh"),
              "narrow\xE2\x80\xAFspace.txt");
    EXPECT_THROW(Names::Choose(std::nullopt, "short"), std::invalid_argument);
    for (const char* escaping : {"", ".", "..", "a/b"}) EXPECT_TRUE(Names::WouldEscape(escaping)) << escaping;
    for (const char* fine : {"...", "..a", "a..", ".hidden"}) EXPECT_FALSE(Names::WouldEscape(fine)) << fine;
}

TEST(AttachmentFileName, NumbersBeforeTheLastExtension) {
    const std::pair<const char*, const char*> cases[] = {
        {"report.pdf", "report-2.pdf"}, {"archive.tar.gz", "archive.tar-2.gz"},
        {".bashrc", "-2.bashrc"},       {"name.", "name.-2"},
        {"noext", "noext-2"},
    };
    for (const auto& [name, numbered] : cases) EXPECT_EQ(Names::Numbered(name, 2), numbered) << name;
    EXPECT_EQ(Names::Numbered("report.pdf", 13), "report-13.pdf");
}

TEST(AttachmentFileName, NamesStatusCodesAsTheStandardDoes) {
    EXPECT_EQ(Names::StatusName(404), "NotFound");
    EXPECT_EQ(Names::StatusName(401), "Unauthorized");
    EXPECT_EQ(Names::StatusName(500), "InternalServerError");
    EXPECT_EQ(Names::StatusName(599), "599");
}

RestAnswer Named(const std::string& contentDisposition, std::string body) {
    auto answer = RestAnswer::Of(200, std::move(body), "application/octet-stream");
    answer.Headers.Add("Content-Disposition", contentDisposition);
    return answer;
}

// A body that comes one byte at a time, `every` apart.
RestAnswer Trickled(const std::string& fileName, std::string body, std::chrono::milliseconds every) {
    auto answer = Named("attachment; filename=" + fileName, std::move(body));
    answer.TrickleEvery = every;
    return answer;
}

class AttachmentDownloadTest : public ::testing::Test {
protected:
    void SetUp() override {
        server_.Start();
        factory_.AddProvider(recorder_);
        worktree_ = folder_.Sub("worktree");
        fs::create_directories(worktree_);
    }
    void TearDown() override { Await(server_.StopAsync()); }

    // A client as the profile would give it: the bearer token on every request.
    AttachmentDownloader::ClientFactory BearerClients(std::size_t maxBytes = std::size_t{1} << 30) {
        return [maxBytes](std::string, Platform::Async::CancelToken)
                   -> boost::asio::awaitable<std::unique_ptr<Platform::Http::HttpClient>> {
            Platform::Http::HttpClientOptions options;
            options.MaxResponseContentBytes = maxBytes;
            auto client = std::make_unique<Platform::Http::HttpClient>(
                Platform::Async::SharedExecutor(), Platform::Async::SystemClock::Instance(), options);
            client->SetDefaultHeader("Authorization", "Bearer attach-token");
            co_return client;
        };
    }

    AttachmentDownloader Downloader(std::string serverUrl = {}, std::size_t maxBytes = std::size_t{1} << 30,
                                    Platform::Async::IClock& clock = Platform::Async::SystemClock::Instance()) {
        return AttachmentDownloader(serverUrl.empty() ? server_.BaseUrl() : serverUrl,
                                    factory_.CreateLogger(Cli::Daemon::Services::AttachmentLogCategory), clock,
                                    BearerClients(maxBytes), AttachmentDownloader::DefaultBudget);
    }

    Strings Download(AttachmentDownloader& downloader, Strings ids, std::string folder = {}) {
        return Await(downloader.DownloadAttachmentsAsync(folder.empty() ? worktree_ : folder, std::move(ids), {}));
    }

    std::string Attached(const std::string& name) const { return ReadText(fs::path(worktree_) / ".attached" / name); }

    Strings Warnings() const {
        Strings messages;
        for (const auto& entry : recorder_->Entries())
            if (entry.Level == Platform::Log::LogLevel::Warning)
                messages.push_back(entry.EventName + ": " + entry.Message);
        return messages;
    }

    Strings FilesIn(const fs::path& folder) const {
        Strings names;
        if (!fs::exists(folder)) return names;
        for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    TempFolder folder_;
    std::string worktree_;
    FakeTessarineServer server_{Platform::Async::SharedExecutor()};
    std::shared_ptr<Velmorant::Tests::Support::RecordingLoggerProvider> recorder_ =
        std::make_shared<Velmorant::Tests::Support::RecordingLoggerProvider>();
    Platform::Log::LoggerFactory factory_{Platform::Log::LogLevel::Trace};
};

TEST_F(AttachmentDownloadTest, SavesEachFormUnderItsNameWithTheBearerToken) {
    server_.QueueRestAnswer(RestEndpoint::Attachment, Named(R"(attachment; filename="report.pdf")", "pdf bytes"));
    server_.QueueRestAnswer(RestEndpoint::Attachment, Named("attachment; filename*=UTF-8''%E2%82%AC.txt", "euro"));
    server_.QueueRestAnswer(RestEndpoint::Attachment, Named(R"(attachment; filename="a/b/c.txt")", "deep"));
    server_.SetAttachment("0123456789", std::string("\0binary\xff", 8));
    auto downloader = Downloader();

    const auto names = Download(downloader, {"id-report", "id-euro", "id-deep", "0123456789"});

    EXPECT_EQ(names, (Strings{".attached/report.pdf", ".attached/\xE2\x82\xAC.txt", ".attached/c.txt",
                              ".attached/attachment-01234567"}));
    EXPECT_EQ(Attached("report.pdf"), "pdf bytes");
    EXPECT_EQ(Attached("\xE2\x82\xAC.txt"), "euro");
    EXPECT_EQ(Attached("c.txt"), "deep");
    EXPECT_EQ(Attached("attachment-01234567"), std::string("\0binary\xff", 8));
    EXPECT_EQ(Attached(".gitignore"), "*\n");
    const auto requests = server_.RestRequestsTo(RestEndpoint::Attachment);
    ASSERT_EQ(requests.size(), 4u);
    for (const auto& request : requests) EXPECT_EQ(request.Headers.TryGet("Authorization"), "Bearer attach-token");
    EXPECT_EQ(requests[3].Path, "/api/attachments/0123456789");
    EXPECT_TRUE(Warnings().empty());
}

TEST_F(AttachmentDownloadTest, NumbersDuplicatesAcrossCalls) {
    for (int i = 0; i < 3; ++i)
        server_.QueueRestAnswer(RestEndpoint::Attachment,
                                Named(R"(attachment; filename="report.pdf")", std::to_string(i)));
    for (int i = 0; i < 2; ++i)
        server_.QueueRestAnswer(RestEndpoint::Attachment, Named("attachment; filename=archive.tar.gz", "gz"));
    auto downloader = Downloader();

    EXPECT_EQ(Download(downloader, {"a1", "a2"}), (Strings{".attached/report.pdf", ".attached/report-2.pdf"}));
    EXPECT_EQ(Download(downloader, {"a3", "a4", "a5"}),
              (Strings{".attached/report-3.pdf", ".attached/archive.tar.gz", ".attached/archive.tar-2.gz"}));
    EXPECT_EQ(Attached("report.pdf"), "0");
    EXPECT_EQ(Attached("report-3.pdf"), "2");
}

TEST_F(AttachmentDownloadTest, AFailedAnswerIsLoggedByStatusNameAndTheOthersStillCome) {
    server_.SetAttachment("present1", "here");
    server_.QueueRestAnswer(RestEndpoint::Attachment, RestAnswer::Of(404, "{}"));
    server_.QueueRestAnswer(RestEndpoint::Attachment, RestAnswer::Of(500, "{}"));
    server_.QueueRestAnswer(RestEndpoint::Attachment, RestAnswer::Of(599, "{}"));
    auto downloader = Downloader();

    EXPECT_EQ(Download(downloader, {"missing1", "broken01", "odd-code", "present1"}),
              (Strings{".attached/attachment-present1"}));
    EXPECT_EQ(Warnings(), (Strings{"LogAttachmentNotFound: Failed to download attachment missing1: NotFound",
                                   "LogAttachmentNotFound: Failed to download attachment broken01: InternalServerError",
                                   "LogAttachmentNotFound: Failed to download attachment odd-code: 599"}));
}

TEST_F(AttachmentDownloadTest, RefusesDotNamesAndShortIdsWithoutAName) {
    server_.QueueRestAnswer(RestEndpoint::Attachment, Named(R"(attachment; filename="..")", "up"));
    server_.QueueRestAnswer(RestEndpoint::Attachment, Named(R"(attachment; filename="x/.")", "here"));
    server_.SetAttachment("short", "s");
    auto downloader = Downloader();

    EXPECT_TRUE(Download(downloader, {"dotdot-1", "dot-0001", "short"}).empty());
    const auto warnings = Warnings();
    ASSERT_EQ(warnings.size(), 3u);
    EXPECT_EQ(warnings[0], "LogAttachmentPathEscape: Attachment filename would escape directory: ..");
    EXPECT_EQ(warnings[1], "LogAttachmentPathEscape: Attachment filename would escape directory: .");
    EXPECT_EQ(warnings[2], "LogAttachmentError: Error downloading attachment short");
    EXPECT_EQ(FilesIn(fs::path(worktree_) / ".attached"), Strings{".gitignore"});
    EXPECT_EQ(FilesIn(folder_.Path()), Strings{"worktree"});
}

TEST_F(AttachmentDownloadTest, StripsControlCharactersFromTheNamesItReturns) {
    server_.QueueRestAnswer(RestEndpoint::Attachment,
                            Named("attachment; filename*=UTF-8''run%0Dme%1B%5B2J%E2%81%A6.sh", "echo"));
    auto downloader = Downloader();

    EXPECT_EQ(Download(downloader, {"ctrl-0001"}), Strings{".attached/runme[2J.sh"});
    EXPECT_EQ(Attached("runme[2J.sh"), "echo");
}

TEST_F(AttachmentDownloadTest, KeepsAnExistingGitIgnoreAndAnEmptyListTouchesNothing) {
    auto downloader = Downloader();
    EXPECT_TRUE(Download(downloader, {}).empty());
    EXPECT_FALSE(fs::exists(fs::path(worktree_) / ".attached"));
    EXPECT_TRUE(server_.RestRequests().empty());

    WriteText(fs::path(worktree_) / ".attached" / ".gitignore", "custom\n");
    server_.SetAttachment("kept-ign", "k");
    EXPECT_EQ(Download(downloader, {"kept-ign"}), Strings{".attached/attachment-kept-ign"});
    EXPECT_EQ(Attached(".gitignore"), "custom\n");
}

// A repository whose history holds links where the attachments go, as a pull request's head may.
class CommittedLinkTest : public AttachmentDownloadTest {
protected:
    void SetUp() override {
        AttachmentDownloadTest::SetUp();
        Worktrees::UseGitConfig(folder_.Sub("gitconfig"), "[user]\n\tname = Attach Test\n\temail = a@test.invalid\n");
        outside_ = folder_.Sub("outside");
        fs::create_directories(outside_);
        Git(worktree_, {"init", "-q"});
    }
    void Commit() {
        Git(worktree_, {"add", "-A"});
        Git(worktree_, {"commit", "-q", "-m", "links"});
    }
    std::string outside_;
};

TEST_F(CommittedLinkTest, ALinkNamedAttachedSendsNothingOutsideTheWorktree) {
    ASSERT_EQ(::symlink(outside_.c_str(), (worktree_ + "/.attached").c_str()), 0);
    Commit();
    server_.SetAttachment("linked-1", "payload");
    auto downloader = Downloader();

    EXPECT_THROW(Download(downloader, {"linked-1"}), std::exception);
    EXPECT_TRUE(FilesIn(outside_).empty());
    EXPECT_TRUE(fs::is_symlink(worktree_ + "/.attached"));
}

TEST_F(CommittedLinkTest, ALinkInsideAttachedIsNeverWrittenThrough) {
    fs::create_directories(worktree_ + "/.attached");
    ASSERT_EQ(::symlink((outside_ + "/target.txt").c_str(), (worktree_ + "/.attached/x.txt").c_str()), 0);
    ASSERT_EQ(::symlink((outside_ + "/ignored").c_str(), (worktree_ + "/.attached/.gitignore").c_str()), 0);
    Commit();
    server_.QueueRestAnswer(RestEndpoint::Attachment, Named("attachment; filename=x.txt", "payload"));
    auto downloader = Downloader();

    EXPECT_EQ(Download(downloader, {"inside-1"}), Strings{".attached/x-2.txt"});
    EXPECT_EQ(Attached("x-2.txt"), "payload");
    EXPECT_TRUE(FilesIn(outside_).empty());
}

TEST_F(AttachmentDownloadTest, KeepsTheServersPathPrefixAndSendsTheIdAsOneSegment) {
    auto downloader = Downloader(server_.BaseUrl() + "/tess/");
    EXPECT_TRUE(Download(downloader, {"a/b?c#d", ".."}).empty());
    const auto requests = server_.RestRequests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].Path, "/tess/api/attachments/a%2Fb%3Fc%23d");
    EXPECT_EQ(requests[1].Path, "/tess/api/attachments/%2E%2E");
    EXPECT_EQ(Warnings().size(), 2u);
}

TEST_F(AttachmentDownloadTest, ARedirectToAnotherOriginGoesWithoutTheToken) {
    FakeTessarineServer other(Platform::Async::SharedExecutor());
    other.Start();
    other.SetAttachment("moved-01", "from elsewhere");
    auto redirect = RestAnswer::Of(302, "");
    redirect.Headers.Add("Location", "http://localhost:" + std::to_string(other.Port()) + "/api/attachments/moved-01");
    server_.QueueRestAnswer(RestEndpoint::Attachment, redirect);
    auto downloader = Downloader();

    EXPECT_EQ(Download(downloader, {"moved-01"}), Strings{".attached/attachment-moved-01"});
    EXPECT_EQ(Attached("attachment-moved-01"), "from elsewhere");
    const auto followed = other.RestRequestsTo(RestEndpoint::Attachment);
    ASSERT_EQ(followed.size(), 1u);
    EXPECT_FALSE(followed[0].Headers.TryGet("Authorization").has_value());
    Await(other.StopAsync());
}

TEST_F(AttachmentDownloadTest, AnAnswerOverTheCapIsSkippedAndLeavesNoFile) {
    server_.SetAttachment("too-big1", std::string(64 * 1024, 'x'));
    server_.SetAttachment("fits-001", "small");
    auto downloader = Downloader({}, 16 * 1024);

    EXPECT_EQ(Download(downloader, {"too-big1", "fits-001"}), Strings{".attached/attachment-fits-001"});
    EXPECT_EQ(Warnings(), Strings{"LogAttachmentError: Error downloading attachment too-big1"});
    EXPECT_EQ(FilesIn(fs::path(worktree_) / ".attached"), (Strings{".gitignore", "attachment-fits-001"}));
}

TEST_F(AttachmentDownloadTest, ALargeBodyStreamsToDiskWhole) {
    std::string large;
    for (int i = 0; large.size() < 5 * 1024 * 1024; ++i) large += std::to_string(i) + "\n";
    server_.SetAttachment("large-01", large);
    auto downloader = Downloader();

    EXPECT_EQ(Download(downloader, {"large-01"}), Strings{".attached/attachment-large-01"});
    EXPECT_TRUE(Attached("attachment-large-01") == large);
}

TEST_F(AttachmentDownloadTest, TheTokensCancellationEndsTheCall) {
    server_.QueueRestAnswer(RestEndpoint::Attachment, RestAnswer::Of(200, "late", "text/plain", 5s));
    auto downloader = Downloader();
    Platform::Async::CancelSource source;
    auto pending = Velmorant::Tests::Support::Start(
        downloader.DownloadAttachmentsAsync(worktree_, {"slow-001", "never-01"}, source.Token()),
        Platform::Async::SharedExecutor());
    ASSERT_TRUE(server_.WaitForRestRequest(RestEndpoint::Attachment));
    source.Cancel();
    EXPECT_THROW(pending.get(), Platform::Async::OperationCancelledException);
    EXPECT_EQ(server_.RestRequestsTo(RestEndpoint::Attachment).size(), 1u);
}

TEST_F(AttachmentDownloadTest, AllTheAttachmentsOfOneCallShareOneBudget) {
    Platform::Async::ManualClock clock;
    server_.SetAttachment("quick-01", "quick");
    // Far longer than the budget, and shorter than the client's own 100 s limit.
    server_.SetRestAnswerFor(RestEndpoint::Attachment, "slow-001", Trickled("slow.bin", std::string(1500, 's'), 50ms));
    server_.SetAttachment("after-01", "after");
    auto downloader = Downloader({}, std::size_t{1} << 30, clock);
    Platform::Async::CancelSource source;
    auto pending = Velmorant::Tests::Support::Start(
        downloader.DownloadAttachmentsAsync(worktree_, {"quick-01", "slow-001", "after-01"}, source.Token()),
        Platform::Async::SharedExecutor());

    // The trickled file is made at the answer's head, so it is there when the budget runs out.
    EXPECT_TRUE(Support::WaitUntil([&] { return fs::exists(fs::path(worktree_) / ".attached" / "slow.bin"); }, 20s));
    clock.Advance(AttachmentDownloader::DefaultBudget - 1s);
    EXPECT_EQ(pending.wait_for(300ms), std::future_status::timeout) << "the budget ended early";
    clock.Advance(1s);
    const bool ended = pending.wait_for(20s) == std::future_status::ready;
    if (!ended) {
        source.Cancel();
        pending.wait();
    }
    ASSERT_TRUE(ended) << "the call went on past its budget";

    EXPECT_EQ(pending.get(), Strings{".attached/attachment-quick-01"});
    EXPECT_EQ(Warnings(), (Strings{"LogAttachmentError: Error downloading attachment slow-001",
                                   "LogAttachmentError: Error downloading attachment after-01"}));
    EXPECT_EQ(FilesIn(fs::path(worktree_) / ".attached"), (Strings{".gitignore", "attachment-quick-01"}));
    EXPECT_EQ(server_.RestRequestsTo(RestEndpoint::Attachment).size(), 2u) << "nothing is asked for once it is spent";

    // The next call has a budget of its own.
    EXPECT_EQ(Download(downloader, {"after-01"}), Strings{".attached/attachment-after-01"});
}

}  // namespace
}  // namespace Velmorant::Tests::Attachments
