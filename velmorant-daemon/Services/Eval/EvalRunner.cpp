// The daemon's evaluation requests; see EvalRunner.hpp.
#include "velmorant-daemon/Services/Eval/EvalRunner.hpp"

#include <stdexcept>

#include "Velmorant.Cli.Core/Eval/EvalService.hpp"
#include <boost/asio/this_coro.hpp>

#include "Velmorant.Cli.Core/Services/HttpClientExtensions.hpp"
#include "Velmorant.Cli.Core/Services/UnicodeText.hpp"
#include "platform/async/OperationCancelledException.hpp"
#include "platform/async/TimeoutException.hpp"
#include "platform/http/HttpErrors.hpp"
#include "platform/json/JsonException.hpp"
#include "platform/process/ProcessStartException.hpp"
#include "velmorant-daemon/Services/Eval/DaemonEvalObserver.hpp"

namespace Velmorant::Cli::Daemon::Services {

namespace asio = boost::asio;
using Core::Eval::EvalService;

namespace {

std::string_view View(const Core::Text& text) { return text ? std::string_view(*text) : std::string_view(); }

// The unsuccessful answer of a question or the finalisation whose run is not cached.
template <class Answer>
Answer NotCached(std::string text) {
    Answer answer;
    answer.Error = std::move(text);
    return answer;
}

std::string WithoutTrailingSlashes(std::string url) {
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

// The handlers hold the runner weakly: a request that arrives after it is gone gets the answer
// of a connection without handlers.
template <class Result, class Command>
asio::awaitable<Result> Dispatch(std::weak_ptr<EvalRunner> weak, Command command,
                                 asio::awaitable<Result> (EvalRunner::*handle)(Command)) {
    auto self = weak.lock();
    if (!self) {
        Result result{};
        result.Error = std::string("evaluation runner stopped");
        co_return result;
    }
    co_return co_await ((*self).*handle)(std::move(command));
}

asio::awaitable<void> DispatchCancel(std::weak_ptr<EvalRunner> weak, Core::CancelEvalCommand command) {
    if (auto self = weak.lock()) co_await self->HandleCancelAsync(std::move(command));
}

}  // namespace

std::shared_ptr<EvalRunner> EvalRunner::Create(std::shared_ptr<ServerConnection> connection,
                                               std::shared_ptr<EvalContextCache> cache, const DaemonConfig& config,
                                               std::shared_ptr<const EvalService> engine, Platform::Log::Logger logger,
                                               asio::any_io_executor executor, Platform::Async::IClock& clock,
                                               ClientFactory clientFactory, Platform::Async::CancelToken stopping) {
    if (!clientFactory) {
        clientFactory =
            [&clock](std::string,
                     Platform::Async::CancelToken) -> asio::awaitable<std::unique_ptr<Platform::Http::HttpClient>> {
            co_return std::make_unique<Platform::Http::HttpClient>(co_await asio::this_coro::executor, clock);
        };
    }
    std::shared_ptr<EvalRunner> runner(new EvalRunner(
        std::move(connection), std::move(cache), std::move(engine), WithoutTrailingSlashes(config.ServerUrl),
        std::move(stopping), std::move(logger), std::move(executor), std::move(clientFactory)));
    runner->AttachHandlers();
    return runner;
}

EvalRunner::EvalRunner(std::shared_ptr<ServerConnection> connection, std::shared_ptr<EvalContextCache> cache,
                       std::shared_ptr<const EvalService> engine, std::string baseUrl,
                       Platform::Async::CancelToken stopping, Platform::Log::Logger logger,
                       asio::any_io_executor executor, ClientFactory clientFactory)
    : connection_(std::move(connection)),
      cache_(std::move(cache)),
      engine_(std::move(engine)),
      baseUrl_(std::move(baseUrl)),
      stopping_(std::move(stopping)),
      logger_(std::move(logger)),
      executor_(std::move(executor)),
      clientFactory_(std::move(clientFactory)) {}

void EvalRunner::AttachHandlers() {
    std::weak_ptr<EvalRunner> weak = weak_from_this();
    connection_->PrepareEvalHandler.Set([weak](Core::PrepareEvalCommand command) {
        return Dispatch<Core::PrepareResult>(weak, std::move(command), &EvalRunner::HandlePrepareAsync);
    });
    connection_->RunQuestionHandler.Set([weak](Core::RunQuestionCommand command) {
        return Dispatch<Core::QuestionResult>(weak, std::move(command), &EvalRunner::HandleRunQuestionAsync);
    });
    connection_->FinalizeEvalHandler.Set([weak](Core::FinalizeEvalCommand command) {
        return Dispatch<Core::FinalizeResult>(weak, std::move(command), &EvalRunner::HandleFinalizeAsync);
    });
    connection_->CancelEvalHandler.Set(
        [weak](Core::CancelEvalCommand command) { return DispatchCancel(weak, std::move(command)); });
}

std::string EvalRunner::DescribeError(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const Platform::Async::OperationCancelledException& e) {
        return std::string("OperationCanceledException: ") + e.what();
    } catch (const Platform::Async::TimeoutException& e) {
        return std::string("TimeoutException: ") + e.what();
    } catch (const Platform::Http::HttpException& e) {
        return std::string("HttpRequestException: ") + e.what();
    } catch (const Platform::Json::JsonException& e) {
        return std::string("JsonException: ") + e.what();
    } catch (const Core::Eval::InvalidEvalContextException& e) {
        return std::string("InvalidDataException: ") + e.what();
    } catch (const Platform::Process::ProcessStartException& e) {
        return std::string("ProcessStartException: ") + e.what();
    } catch (const std::invalid_argument& e) {
        return std::string("ArgumentException: ") + e.what();
    } catch (const std::logic_error& e) {
        return std::string("InvalidOperationException: ") + e.what();
    } catch (const std::exception& e) {
        return std::string("Exception: ") + e.what();
    } catch (...) {
        return "Exception: unknown error";
    }
}

std::shared_ptr<DaemonEvalObserver> EvalRunner::ObserverFor(Core::Text evalRunId, Core::Text sessionId) const {
    return std::make_shared<DaemonEvalObserver>(connection_, std::move(evalRunId), std::move(sessionId), logger_,
                                                executor_);
}

struct EvalRunner::CachedRun {
    EvalContextCache::ContextPtr Context;
    std::unique_ptr<Platform::Http::HttpClient> Client;
    std::shared_ptr<DaemonEvalObserver> Observer;
};

asio::awaitable<std::optional<EvalRunner::CachedRun>> EvalRunner::OpenRunAsync(Core::Text evalRunId,
                                                                               EvalContextCache::ContextPtr context) {
    if (!context) co_return std::nullopt;
    auto client = co_await clientFactory_(baseUrl_, stopping_);
    auto observer = ObserverFor(std::move(evalRunId), context->SessionId);
    co_return CachedRun{std::move(context), std::move(client), std::move(observer)};
}

asio::awaitable<Core::PrepareResult> EvalRunner::HandlePrepareAsync(Core::PrepareEvalCommand command) {
    Core::PrepareResult answer;
    // The context is cached under the command's run id: without one nothing could find it again.
    if (!command.EvalRunId || command.EvalRunId->empty()) {
        answer.Error = std::string("PrepareEval refused: the command has no eval_run_id");
        co_return answer;
    }
    const auto client = co_await clientFactory_(baseUrl_, stopping_);
    const auto observer = ObserverFor(command.EvalRunId, command.SessionId);
    std::exception_ptr failure;
    try {
        const auto context = co_await engine_->PrepareAsync(baseUrl_, *client, command.SessionId, command.Questions,
                                                            command.Chain, command.ThresholdBytes, *observer,
                                                            command.Model, command.EvalRunId, stopping_);
        if (!context) {
            answer.Error = std::string("context load failed");
            co_return answer;
        }
        cache_->Put(*command.EvalRunId, context);
        answer.Success = true;
        answer.CanonicalSessionId = context->SessionId;
        answer.TraceEntries = static_cast<std::int32_t>(context->ContextResult->Trace->size());
        answer.TraceChars = static_cast<std::int32_t>(Core::UnicodeText::Utf16Length(context->TraceJson));
        answer.ToolResultsTotal = context->ContextResult->Compaction->ToolResultsTotal;
        answer.ToolResultsTruncated = context->ContextResult->Compaction->ToolResultsTruncated;
        answer.BytesSaved = context->ContextResult->Compaction->BytesSaved;
        co_return answer;
    } catch (...) {
        failure = std::current_exception();
    }
    LogPrepareFailed(logger_, failure, View(command.EvalRunId));
    co_return Core::PrepareResult{false, DescribeError(failure)};
}

asio::awaitable<Core::QuestionResult> EvalRunner::HandleRunQuestionAsync(Core::RunQuestionCommand command) {
    auto run = co_await OpenRunAsync(command.EvalRunId, cache_->Get(command.EvalRunId.value_or("")));
    if (!run) co_return NotCached<Core::QuestionResult>("context not cached (prepare missing or expired)");
    const auto& [context, client, observer] = *run;
    Core::QuestionResult answer;
    std::exception_ptr failure;
    try {
        if (!command.Question) throw std::invalid_argument("RunQuestion carries no question");
        const auto verdict =
            co_await engine_->RunQuestionAsync(*context, *client, baseUrl_, *command.Question, context->Model,
                                               command.Index, command.Total, *observer, stopping_);
        if (!verdict) {
            answer.Error = std::string("verdict null");
            co_return answer;
        }
        answer.Success = true;
        answer.Verdict = verdict;
        answer.InputTokens = observer->LastInputTokens();
        answer.OutputTokens = observer->LastOutputTokens();
        co_return answer;
    } catch (...) {
        failure = std::current_exception();
    }
    LogRunQuestionFailed(logger_, failure, View(command.EvalRunId),
                         command.Question ? View(command.Question->Id) : std::string_view());
    answer.Error = DescribeError(failure);
    co_return answer;
}

asio::awaitable<Core::FinalizeResult> EvalRunner::HandleFinalizeAsync(Core::FinalizeEvalCommand command) {
    const std::string runId = command.EvalRunId.value_or("");
    // The run leaves the cache as its finalisation begins: a repeated FinalizeEval meanwhile finds
    // nothing to grade twice, and a PrepareEval that reuses the id keeps the context it stores.
    auto run = co_await OpenRunAsync(command.EvalRunId, cache_->Take(runId));
    if (!run) co_return NotCached<Core::FinalizeResult>("context not cached");
    const auto& [context, client, observer] = *run;
    Core::FinalizeResult answer;
    std::exception_ptr failure;
    try {
        const auto result = co_await engine_->FinalizeAsync(*context, *client, baseUrl_, command.Verdicts,
                                                            command.Model, *observer, stopping_);
        if (!result) {
            answer.Error = std::string("finalize failed");
            co_return answer;
        }
        answer.Success = true;
        answer.Aggregate = result;
        co_return answer;
    } catch (...) {
        failure = std::current_exception();
    }
    LogFinalizeFailed(logger_, failure, runId);
    answer.Error = DescribeError(failure);
    co_return answer;
}

asio::awaitable<void> EvalRunner::HandleCancelAsync(Core::CancelEvalCommand command) {
    // A question or finalisation under way keeps its context and answers normally.
    cache_->Remove(command.EvalRunId.value_or(""));
    LogCancelled(logger_, View(command.EvalRunId));
    co_return;
}

}  // namespace Velmorant::Cli::Daemon::Services
