// EvalRunner: the server's evaluation requests (PrepareEval, RunQuestion, FinalizeEval) and the
// CancelEval command, served with the evaluation engine and a fresh authenticated client each.
// Thread-safe: requests run concurrently; the cache guards itself and the rest is fixed at creation.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Velmorant.Cli.Core/Eval/EvalCommands.hpp"
#include "platform/async/CancelToken.hpp"
#include "platform/http/HttpClient.hpp"
#include "platform/log/LogDefinition.hpp"
#include "platform/log/Logger.hpp"
#include "velmorant-daemon/DaemonConfig.hpp"
#include "velmorant-daemon/Services/Eval/EvalContextCache.hpp"
#include "velmorant-daemon/Services/Hub/ServerConnection.hpp"

namespace Velmorant::Cli::Daemon::Services {

class DaemonEvalObserver;

class EvalRunner : public std::enable_shared_from_this<EvalRunner> {
public:
    static constexpr std::string_view LogCategory = "Velmorant.Cli.Daemon.Services.EvalRunner";
    static constexpr Platform::Log::LogDefinition<std::string_view> LogPrepareFailed{
        "LogPrepareFailed", Platform::Log::LogLevel::Error, "PrepareEval failed for {RunId}"};
    static constexpr Platform::Log::LogDefinition<std::string_view, std::string_view> LogRunQuestionFailed{
        "LogRunQuestionFailed", Platform::Log::LogLevel::Error, "RunQuestion failed for {RunId}/{QuestionId}"};
    static constexpr Platform::Log::LogDefinition<std::string_view> LogFinalizeFailed{
        "LogFinalizeFailed", Platform::Log::LogLevel::Error, "FinalizeEval failed for {RunId}"};
    static constexpr Platform::Log::LogDefinition<std::string_view> LogCancelled{
        "LogCancelled", Platform::Log::LogLevel::Information, "Cancelled eval {RunId}"};

    // An authenticated client for the server; raising is a failure of the whole request.
    using ClientFactory = std::function<boost::asio::awaitable<std::unique_ptr<Platform::Http::HttpClient>>(
        std::string baseUrl, Platform::Async::CancelToken token)>;

    // Attaches the four handlers to the connection, which holds the runner weakly. `stopping`
    // cancels every engine call. Empty factory: a client without credentials (the daemon passes the
    // stored credentials' one) whose time-out runs on `clock`, which must outlive the runner.
    static std::shared_ptr<EvalRunner> Create(std::shared_ptr<ServerConnection> connection,
                                              std::shared_ptr<EvalContextCache> cache, const DaemonConfig& config,
                                              std::shared_ptr<const Core::Eval::EvalService> engine,
                                              Platform::Log::Logger logger, boost::asio::any_io_executor executor,
                                              Platform::Async::IClock& clock, ClientFactory clientFactory,
                                              Platform::Async::CancelToken stopping);

    boost::asio::awaitable<Core::PrepareResult> HandlePrepareAsync(Core::PrepareEvalCommand command);
    boost::asio::awaitable<Core::QuestionResult> HandleRunQuestionAsync(Core::RunQuestionCommand command);
    boost::asio::awaitable<Core::FinalizeResult> HandleFinalizeAsync(Core::FinalizeEvalCommand command);
    boost::asio::awaitable<void> HandleCancelAsync(Core::CancelEvalCommand command);

    // "<short error kind>: <message>", as the unsuccessful answers carry it.
    static std::string DescribeError(const std::exception_ptr& error);

private:
    EvalRunner(std::shared_ptr<ServerConnection> connection, std::shared_ptr<EvalContextCache> cache,
               std::shared_ptr<const Core::Eval::EvalService> engine, std::string baseUrl,
               Platform::Async::CancelToken stopping, Platform::Log::Logger logger,
               boost::asio::any_io_executor executor, ClientFactory clientFactory);
    void AttachHandlers();
    // The progress reports of one engine call.
    std::shared_ptr<DaemonEvalObserver> ObserverFor(Core::Text evalRunId, Core::Text sessionId) const;
    // What a question or the finalisation works with: the run's cached context, a client and the
    // progress reports; none without a context (never prepared, expired, cancelled or finalised).
    struct CachedRun;
    boost::asio::awaitable<std::optional<CachedRun>> OpenRunAsync(Core::Text evalRunId,
                                                                  EvalContextCache::ContextPtr context);

    std::shared_ptr<ServerConnection> connection_;
    std::shared_ptr<EvalContextCache> cache_;
    std::shared_ptr<const Core::Eval::EvalService> engine_;
    std::string baseUrl_;
    Platform::Async::CancelToken stopping_;
    Platform::Log::Logger logger_;
    boost::asio::any_io_executor executor_;
    ClientFactory clientFactory_;
};

}  // namespace Velmorant::Cli::Daemon::Services
