// AttachmentDownloader: fetches the server's attachments of a launch or of typed input into the
// agent's worktree under ".attached/", each under a safe name no other file holds. Calls come from
// the hub's serial command dispatch, so two never write one folder at once; the instance itself is
// fixed at creation and safe to share between threads.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/async/CancelToken.hpp"
#include "platform/async/IClock.hpp"
#include "platform/http/HttpClient.hpp"
#include "platform/log/Logger.hpp"

namespace Velmorant::Cli::Daemon::Services {

class AttachmentDownloader {
public:
    // A client for the server, with the active profile's bearer token when there is one.
    using ClientFactory = std::function<boost::asio::awaitable<std::unique_ptr<Platform::Http::HttpClient>>(
        std::string baseUrl, Platform::Async::CancelToken token)>;

    using Duration = Platform::Async::IClock::Duration;

    // The time all the attachments of one call share: calls run inside the server's serial command
    // queue, so a peer that trickles must not hold every agent's input and stop for long.
    static constexpr Duration DefaultBudget = std::chrono::seconds(60);

    // `logger` is the orchestrator's: the attachment messages belong to its category.
    // Empty factory: a client without credentials (the daemon passes the stored credentials' one). The
    // clock measures the budget and the default clients' time-out, and must outlive the downloader.
    AttachmentDownloader(std::string serverUrl, Platform::Log::Logger logger, Platform::Async::IClock& clock,
                         ClientFactory clientFactory = {}, Duration budget = DefaultBudget);

    // The saved names (".attached/<file>") in the order of the ids, leaving out what was not saved;
    // one failing attachment is logged and skipped, and so is each one not done when the call's
    // budget runs out. Raises only when the folder or its .gitignore cannot be made, and
    // OperationCancelledException for the token.
    boost::asio::awaitable<std::vector<std::string>> DownloadAttachmentsAsync(std::string folder,
                                                                              std::vector<std::string> ids,
                                                                              Platform::Async::CancelToken token);

private:
    std::string serverUrl_;
    Platform::Log::Logger logger_;
    ClientFactory clientFactory_;
    Duration budget_;
    Platform::Async::IClock& clock_;
};

}  // namespace Velmorant::Cli::Daemon::Services
