// The attachment downloads; see AttachmentDownloader.hpp. Every file operation goes through one
// descriptor of ".attached" opened without following links, so a link committed in the worktree
// (or planted by an agent) can neither move the folder nor redirect a file. Bodies stream to disk
// piece by piece; the descriptor's calls run on the blocking threads, never on the shared pool.
#include "velmorant-daemon/Services/Attachments/AttachmentDownloader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>

#include "Velmorant.Cli.Core/Config/ProfileResolver.hpp"
#include <boost/asio/this_coro.hpp>

#include "Velmorant.Cli.Core/Services/HttpClientExtensions.hpp"
#include "platform/async/BlockingWork.hpp"
#include "platform/async/CancelSource.hpp"
#include "platform/async/OperationCancelledException.hpp"
#include "platform/async/TimeoutException.hpp"
#include "platform/fs/FileDescriptor.hpp"
#include "platform/http/HttpErrors.hpp"
#include "platform/http/HttpUrl.hpp"
#include "velmorant-daemon/Services/Attachments/AttachmentFileName.hpp"
#include "velmorant-daemon/Services/Attachments/AttachmentLog.hpp"

namespace Velmorant::Cli::Daemon::Services {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Platform::Async::CancelToken;
using Platform::Async::RunBlockingAsync;
using Platform::Fs::FileDescriptor;

namespace {

constexpr std::string_view FolderName = ".attached";
constexpr std::string_view GitIgnoreContent = "*\n";
// A server that answers every name with the same one cannot keep the loop going for ever.
constexpr int MaxNumberedNames = 10000;

[[noreturn]] void ThrowErrno(const std::string& what, const fs::path& path) {
    throw fs::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
}

// ".attached" of the folder, created when missing, with its ".gitignore" when that is missing.
std::shared_ptr<FileDescriptor> OpenAttachmentFolder(const std::string& folder) {
    const fs::path attached = fs::path(folder) / FolderName;
    fs::create_directories(folder);
    FileDescriptor base(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!base.IsOpen()) ThrowErrno("Cannot open the worktree folder", folder);
    if (::mkdirat(base.Get(), FolderName.data(), 0755) != 0 && errno != EEXIST)
        ThrowErrno("Cannot create the attachment folder", attached);
    auto directory = std::make_shared<FileDescriptor>(
        ::openat(base.Get(), FolderName.data(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!directory->IsOpen()) {
        if (errno == ELOOP || errno == ENOTDIR)
            ThrowErrno("The attachment folder is a link or not a folder; nothing is written through it", attached);
        ThrowErrno("Cannot open the attachment folder", attached);
    }
    FileDescriptor ignore(
        ::openat(directory->Get(), ".gitignore", O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (ignore.IsOpen()) {
        Platform::Fs::WriteAll(ignore.Get(), GitIgnoreContent, attached / ".gitignore");
    } else if (errno != EEXIST) {
        ThrowErrno("Cannot create the attachment folder's .gitignore", attached / ".gitignore");
    }
    return directory;
}

// One attachment on its way to disk; touched by one download at a time.
struct IncomingFile {
    std::shared_ptr<FileDescriptor> Directory;
    std::string Folder;
    std::string Id;
    // Set once the file exists: its name in the folder and its descriptor.
    std::optional<std::string> Name;
    std::shared_ptr<FileDescriptor> Handle;
    // Set when the answer is not saved: a status outside 200 to 299, or a name that would escape.
    std::optional<int> FailedStatus;
    std::optional<std::string> EscapingName;

    fs::path PathOf(const std::string& name) const { return fs::path(Folder) / FolderName / name; }
};

// Creates the first free name of the numbering inside the folder. A name already taken by
// anything (a file, a folder, a link) counts as taken, and no link is followed.
std::pair<std::string, std::shared_ptr<FileDescriptor>> CreateUniqueFile(const IncomingFile& file,
                                                                         const std::string& name) {
    for (int n = 1; n <= MaxNumberedNames; ++n) {
        std::string candidate = n == 1 ? name : AttachmentFileName::Numbered(name, n);
        auto handle = std::make_shared<FileDescriptor>(::openat(
            file.Directory->Get(), candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (handle->IsOpen()) return {std::move(candidate), std::move(handle)};
        if (errno != EEXIST) ThrowErrno("Cannot create the attachment file", file.PathOf(candidate));
    }
    throw std::runtime_error("No free file name for the attachment \"" + name + "\" in " + file.Folder);
}

// The sink of one answer: the head decides whether and where the body goes.
asio::awaitable<void> ReceiveAsync(std::shared_ptr<IncomingFile> file, int status,
                                   std::optional<std::string> contentDisposition, std::string_view piece) {
    if (file->FailedStatus || file->EscapingName) co_return;
    if (status < 200 || status > 299) {
        file->FailedStatus = status;
        co_return;
    }
    if (!file->Name) {
        const auto name = AttachmentFileName::Choose(contentDisposition, file->Id);
        if (AttachmentFileName::WouldEscape(name)) {
            file->EscapingName = name;
            co_return;
        }
        auto created = co_await RunBlockingAsync([&file, &name] { return CreateUniqueFile(*file, name); });
        file->Name = std::move(created.first);
        file->Handle = std::move(created.second);
    }
    if (!piece.empty()) {
        co_await RunBlockingAsync(
            [&file, &piece] { Platform::Fs::WriteAll(file->Handle->Get(), piece, file->PathOf(*file->Name)); });
    }
}

// A partial file is not left behind for the agent to read as if it were whole.
void RemovePartial(const IncomingFile& file) {
    if (file.Name) ::unlinkat(file.Directory->Get(), file.Name->c_str(), 0);
}

// What an attachment not done within the call's budget is logged with.
std::exception_ptr OutOfBudget(AttachmentDownloader::Duration budget) {
    const auto seconds = std::chrono::duration<double>(budget).count();
    return std::make_exception_ptr(Platform::Async::TimeoutException(
        fmt::format("The attachments of one command share {:g} s, and that time ran out.", seconds)));
}

// One path segment: "/", "?", "#" and line breaks are encoded, and so are the dot segments, which
// a server or a proxy would otherwise resolve to a parent path.
std::string EncodeSegment(std::string_view id) {
    if (id == ".") return "%2E";
    if (id == "..") return "%2E%2E";
    return Platform::Http::EncodeComponent(id);
}

// GET of one attachment whose body goes to the file; the answer's status.
asio::awaitable<int> FetchAsync(const AttachmentDownloader::ClientFactory& clientFactory, const std::string& serverUrl,
                                std::shared_ptr<IncomingFile> file, CancelToken token) {
    const auto client = co_await clientFactory(serverUrl, token);
    Platform::Http::HttpRequest request;
    request.Url =
        Core::Config::ProfileResolver::RemoveTrailingSlashes(serverUrl) + "/api/attachments/" + EncodeSegment(file->Id);
    request.StreamBody = [file](const Platform::Http::HttpResponse& head, std::string_view piece) {
        return ReceiveAsync(file, head.StatusCode, head.Headers.TryGet("Content-Disposition"), piece);
    };
    const auto response = co_await client->SendAsync(std::move(request), token);
    co_return response.StatusCode;
}

}  // namespace

AttachmentDownloader::AttachmentDownloader(std::string serverUrl, Platform::Log::Logger logger,
                                           Platform::Async::IClock& clock, ClientFactory clientFactory, Duration budget)
    : serverUrl_(std::move(serverUrl)),
      logger_(std::move(logger)),
      clientFactory_(std::move(clientFactory)),
      budget_(budget),
      clock_(clock) {
    if (!clientFactory_) {
        clientFactory_ = [&clock](std::string,
                                  CancelToken) -> asio::awaitable<std::unique_ptr<Platform::Http::HttpClient>> {
            co_return std::make_unique<Platform::Http::HttpClient>(co_await asio::this_coro::executor, clock);
        };
    }
}

asio::awaitable<std::vector<std::string>> AttachmentDownloader::DownloadAttachmentsAsync(std::string folder,
                                                                                         std::vector<std::string> ids,
                                                                                         CancelToken token) {
    std::vector<std::string> names;
    if (ids.empty()) co_return names;
    // One limit for the whole call, not one per attachment: N slow answers would hold the command
    // queue N times as long.
    auto budget = Platform::Async::CancelSource::CreateLinked({token});
    budget.CancelAfter(budget_, clock_);
    const auto limited = budget.Token();
    const auto directory = co_await RunBlockingAsync([&folder] { return OpenAttachmentFolder(folder); });
    for (const auto& id : ids) {
        token.ThrowIfCancellationRequested();
        if (limited.IsCancellationRequested()) {
            LogAttachmentError(logger_, OutOfBudget(budget_), id);
            continue;
        }
        auto file = std::make_shared<IncomingFile>();
        file->Directory = directory;
        file->Folder = folder;
        file->Id = id;
        bool failed = false;
        bool cancelled = false;
        try {
            const int status = co_await FetchAsync(clientFactory_, serverUrl_, file, limited);
            if (file->EscapingName) {
                LogAttachmentPathEscape(logger_, *file->EscapingName);
            } else if (!file->Name) {
                LogAttachmentNotFound(logger_, id, AttachmentFileName::StatusName(file->FailedStatus.value_or(status)));
            } else {
                names.push_back(std::string(FolderName) + "/" + *file->Name);
            }
        } catch (const Platform::Async::OperationCancelledException&) {
            failed = true;
            cancelled = token.IsCancellationRequested();
            if (!cancelled) LogAttachmentError(logger_, OutOfBudget(budget_), id);
        } catch (...) {
            failed = true;
            LogAttachmentError(logger_, std::current_exception(), id);
        }
        file->Handle.reset();
        if (failed && file->Name) co_await RunBlockingAsync([&file] { RemovePartial(*file); });
        if (cancelled) throw Platform::Async::OperationCancelledException(token);
    }
    co_return names;
}

}  // namespace Velmorant::Cli::Daemon::Services
