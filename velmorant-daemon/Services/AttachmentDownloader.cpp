// The attachment downloads; see AttachmentDownloader.hpp. Every file operation goes through one
// descriptor of ".attached" opened without following links, so a link committed in the worktree
// (or planted by an agent) can neither move the folder nor redirect a file; the descriptor's
// calls run on the blocking threads, never on the shared pool.
#include "velmorant-daemon/Services/AttachmentDownloader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "Velmorant.Cli.Core/HttpClientExtensions.hpp"
#include "platform/async/BlockingWork.hpp"
#include "platform/async/OperationCancelledException.hpp"
#include "platform/fs/FileDescriptor.hpp"
#include "platform/http/HttpErrors.hpp"
#include "platform/http/HttpUrl.hpp"
#include "velmorant-daemon/Services/AttachmentFileName.hpp"
#include "velmorant-daemon/Services/AttachmentLog.hpp"

namespace Velmorant::Cli::Daemon::Services {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Platform::Async::CancelToken;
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

// Creates the first free name of the numbering inside the folder and writes the body; returns the
// name. A name already taken by anything (a file, a folder, a link) counts as taken.
std::string CreateUniqueFile(const FileDescriptor& directory, const std::string& folder, const std::string& name,
                             std::string_view body) {
    for (int n = 1; n <= MaxNumberedNames; ++n) {
        const std::string candidate = n == 1 ? name : AttachmentFileName::Numbered(name, n);
        const fs::path path = fs::path(folder) / FolderName / candidate;
        FileDescriptor file(
            ::openat(directory.Get(), candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (!file.IsOpen()) {
            if (errno == EEXIST) continue;
            ThrowErrno("Cannot create the attachment file", path);
        }
        try {
            Platform::Fs::WriteAll(file.Get(), body, path);
        } catch (...) {
            ::unlinkat(directory.Get(), candidate.c_str(), 0);
            throw;
        }
        return candidate;
    }
    throw std::runtime_error("No free file name for the attachment \"" + name + "\" in " + folder);
}

std::string TrimTrailingSlashes(std::string_view url) {
    while (!url.empty() && url.back() == '/') url.remove_suffix(1);
    return std::string(url);
}

// One path segment: "/", "?", "#" and line breaks are encoded, and so are the dot segments, which
// a server or a proxy would otherwise resolve to a parent path.
std::string EncodeSegment(std::string_view id) {
    if (id == ".") return "%2E";
    if (id == "..") return "%2E%2E";
    return Platform::Http::EncodeComponent(id);
}

}  // namespace

AttachmentDownloader::AttachmentDownloader(std::string serverUrl, Platform::Log::Logger logger,
                                           ClientFactory clientFactory)
    : serverUrl_(std::move(serverUrl)), logger_(std::move(logger)), clientFactory_(std::move(clientFactory)) {
    if (!clientFactory_) {
        clientFactory_ = [](std::string baseUrl, CancelToken token) {
            return Core::HttpClientExtensions::CreateAuthenticatedClientAsync(std::move(baseUrl), token);
        };
    }
}

asio::awaitable<std::vector<std::string>> AttachmentDownloader::DownloadAttachmentsAsync(std::string folder,
                                                                                         std::vector<std::string> ids,
                                                                                         CancelToken token) {
    std::vector<std::string> names;
    if (ids.empty()) co_return names;
    const auto directory = co_await Platform::Async::RunBlockingAsync([&folder] { return OpenAttachmentFolder(folder); });
    for (const auto& id : ids) {
        token.ThrowIfCancellationRequested();
        bool cancelled = false;
        try {
            const auto response = co_await FetchAsync(id, token);
            if (!response) continue;
            const auto name = AttachmentFileName::Choose(response->Headers.TryGet("Content-Disposition"), id);
            if (AttachmentFileName::WouldEscape(name)) {
                LogAttachmentPathEscape(logger_, name);
                continue;
            }
            const auto saved = co_await Platform::Async::RunBlockingAsync(
                [&] { return CreateUniqueFile(*directory, folder, name, response->Body); });
            names.push_back(std::string(FolderName) + "/" + saved);
        } catch (const Platform::Async::OperationCancelledException&) {
            throw;
        } catch (const Platform::Http::HttpCancelledException&) {
            cancelled = token.IsCancellationRequested();
            if (!cancelled) LogAttachmentError(logger_, std::current_exception(), id);
        } catch (...) {
            LogAttachmentError(logger_, std::current_exception(), id);
        }
        if (cancelled) throw Platform::Async::OperationCancelledException(token);
    }
    co_return names;
}

asio::awaitable<std::optional<Platform::Http::HttpResponse>> AttachmentDownloader::FetchAsync(const std::string& id,
                                                                                            CancelToken token) {
    const auto client = co_await clientFactory_(serverUrl_, token);
    Platform::Http::HttpRequest request;
    request.Url = TrimTrailingSlashes(serverUrl_) + "/api/attachments/" + EncodeSegment(id);
    auto response = co_await Core::HttpClientExtensions::SendAsync(*client, std::move(request), token);
    if (!response.IsSuccessStatusCode()) {
        LogAttachmentNotFound(logger_, id, AttachmentFileName::StatusName(response.StatusCode));
        co_return std::nullopt;
    }
    co_return response;
}

std::string AttachmentDownloader::GetUniqueFilePath(const std::string& folder, const std::string& fileName) {
    const auto taken = [](const fs::path& path) {
        std::error_code error;
        const auto status = fs::symlink_status(path, error);
        return fs::exists(status) && !fs::is_directory(status);
    };
    const fs::path first = fs::path(folder) / fileName;
    if (!taken(first)) return first.string();
    for (int n = 2;; ++n) {
        const fs::path candidate = fs::path(folder) / AttachmentFileName::Numbered(fileName, n);
        if (!taken(candidate)) return candidate.string();
    }
}

}  // namespace Velmorant::Cli::Daemon::Services
