// The server's calls of ServerConnection: one table names each hub method, whether it expects a
// result, and the event or slot it reaches; see ServerConnection.hpp for the threading.
#include "velmorant-daemon/Services/Hub/HubArgumentJson.hpp"
#include "velmorant-daemon/Services/Hub/ServerConnection.hpp"

#include <fmt/format.h>

#include <stdexcept>
#include <tuple>
#include <type_traits>
#include <utility>

namespace Velmorant::Cli::Daemon::Services {

namespace asio = boost::asio;
using Platform::SignalR::HubArguments;

namespace {

void RequireArguments(std::string_view method, const HubArguments& arguments, std::size_t count) {
    if (arguments.size() != count) {
        throw std::invalid_argument(fmt::format("The hub method '{}' takes {} argument(s); the server sent {}.", method,
                                                count, arguments.size()));
    }
}

// An id or key the server sent as null reaches the subscribers as empty text.
template <class T>
T ReadParameter(const HubArguments& arguments, std::size_t index) {
    if constexpr (std::is_same_v<T, std::string>) {
        return ReadArgument<Core::Text>(arguments, index).value_or("");
    } else {
        return ReadArgument<T>(arguments, index);
    }
}

template <class... Args, std::size_t... I>
std::tuple<Args...> ReadParameters(const HubArguments& arguments, std::index_sequence<I...>) {
    return std::tuple<Args...>{ReadParameter<Args>(arguments, I)...};
}

// What the server gets while no handler is set.
template <class Result>
Result NoHandlerAnswer() {
    Result result{};
    if constexpr (requires { result.Error; }) {
        result.Success = false;
        result.Error = "no handler";
    }
    return result;
}

template <class Result>
Core::RawJson ResultJson(const Result& result) {
    if constexpr (std::is_same_v<Result, std::vector<std::string>>) {
        return Argument(TextList(result));
    } else {
        return Argument(result);
    }
}

template <class Member>
struct SlotTraits;
template <class Result, class Command>
struct SlotTraits<HandlerSlot<std::function<asio::awaitable<Result>(Command)>> ServerConnection::*> {
    using ResultType = Result;
    using CommandType = Command;
};

template <class Member>
struct EventTraits;
template <class... Args>
struct EventTraits<AsyncEvent<Args...> ServerConnection::*> {
    static constexpr std::size_t Arity = sizeof...(Args);
    static std::tuple<Args...> Read(const HubArguments& arguments) {
        return ReadParameters<Args...>(arguments, std::index_sequence_for<Args...>{});
    }
};

struct HubMethod {
    using Command = asio::awaitable<void> (*)(ServerConnection&, std::string_view, HubArguments);
    using Request = asio::awaitable<Core::RawJson> (*)(ServerConnection&, std::string_view, HubArguments);

    std::string_view Name;
    // Exactly one is set: a command runs in arrival order, a request concurrently.
    Command RunCommand = nullptr;
    Request RunRequest = nullptr;
};

}  // namespace

struct ServerConnection::Dispatch {
    // A command for the subscribers of an event; their failure is logged and the command dropped.
    template <auto Event>
    static asio::awaitable<void> RaiseEvent(ServerConnection& self, std::string_view method, HubArguments arguments) {
        using Traits = EventTraits<decltype(Event)>;
        RequireArguments(method, arguments, Traits::Arity);
        auto values = Traits::Read(arguments);
        co_await std::apply([&](auto&... value) { return self.SafeInvoke(method, self.*Event, std::move(value)...); },
                            values);
    }

    // A command for a slot's handler, awaited directly: its failure is the hub client's to report.
    template <auto Slot>
    static asio::awaitable<void> CallSlot(ServerConnection& self, std::string_view method, HubArguments arguments) {
        using Traits = SlotTraits<decltype(Slot)>;
        RequireArguments(method, arguments, 1);
        auto command = ReadParameter<typename Traits::CommandType>(arguments, 0);
        if (auto handler = (self.*Slot).Get()) co_await handler(std::move(command));
    }

    template <auto Slot>
    static asio::awaitable<Core::RawJson> AnswerSlot(ServerConnection& self, std::string_view method,
                                                     HubArguments arguments) {
        using Traits = SlotTraits<decltype(Slot)>;
        RequireArguments(method, arguments, 1);
        auto command = ReadParameter<typename Traits::CommandType>(arguments, 0);
        auto result = NoHandlerAnswer<typename Traits::ResultType>();
        if (auto handler = (self.*Slot).Get()) result = co_await handler(std::move(command));
        co_return ResultJson(result);
    }

    // In the order the hub client registers them.
    static constexpr HubMethod Methods[] = {
        {"LaunchAgent", &RaiseEvent<&ServerConnection::OnLaunchAgent>},
        {"StopAgent", &RaiseEvent<&ServerConnection::OnStopAgent>},
        {"SendInput", &RaiseEvent<&ServerConnection::OnSendInput>},
        {"SendSpecialKey", &RaiseEvent<&ServerConnection::OnSendSpecialKey>},
        {"ResizeTerminal", &RaiseEvent<&ServerConnection::OnResizeTerminal>},
        {"PrepareEval", nullptr, &AnswerSlot<&ServerConnection::PrepareEvalHandler>},
        {"RunQuestion", nullptr, &AnswerSlot<&ServerConnection::RunQuestionHandler>},
        {"FinalizeEval", nullptr, &AnswerSlot<&ServerConnection::FinalizeEvalHandler>},
        {"CancelEval", &CallSlot<&ServerConnection::CancelEvalHandler>},
        {"FindRepoForRemote", nullptr, &AnswerSlot<&ServerConnection::FindRepoForRemoteHandler>},
    };

    static asio::awaitable<void> DeliverAsync(std::weak_ptr<ServerConnection> weak, HubMethod method,
                                              HubArguments arguments) {
        auto self = weak.lock();
        if (!self) co_return;
        co_await method.RunCommand(*self, method.Name, std::move(arguments));
    }

    // A reconnect event's handler, as work that disposal waits for; none once disposal began.
    template <auto Handler, class Argument>
    static asio::awaitable<void> RunAsWorkAsync(std::weak_ptr<ServerConnection> weak, Argument argument) {
        auto self = weak.lock();
        if (!self) co_return;
        // Leaves on every way out of the handler, its failure included.
        const auto scope = self->work_.TryEnter();
        if (!scope) co_return;
        co_await ((*self).*Handler)(std::move(argument));
    }

    static asio::awaitable<Core::RawJson> AnswerAsync(std::weak_ptr<ServerConnection> weak, HubMethod method,
                                                      HubArguments arguments) {
        auto self = weak.lock();
        if (!self) throw std::runtime_error("The daemon's hub connection is shutting down.");
        auto result = co_await method.RunRequest(*self, method.Name, std::move(arguments));
        co_return result;
    }
};

void ServerConnection::AttachHandlers() {
    // The handlers hold the connection weakly: a call that arrives during disposal finds it gone.
    std::weak_ptr<ServerConnection> weak = weak_from_this();
    for (const auto& method : Dispatch::Methods) {
        if (method.RunCommand != nullptr) {
            hub_->On(std::string(method.Name), [weak, method](HubArguments arguments) {
                return Dispatch::DeliverAsync(weak, method, std::move(arguments));
            });
        } else {
            hub_->OnRequest(std::string(method.Name), [weak, method](HubArguments arguments) {
                return Dispatch::AnswerAsync(weak, method, std::move(arguments));
            });
        }
    }

    hub_->OnReconnecting([weak](std::exception_ptr) -> asio::awaitable<void> {
        // Counted when raised, not when the returned coroutine runs.
        if (auto self = weak.lock()) self->connectionLosses_.fetch_add(1);
        return []() -> asio::awaitable<void> { co_return; }();
    });
    hub_->OnReconnected([weak](std::string connectionId) {
        return Dispatch::RunAsWorkAsync<&ServerConnection::OnReconnected>(weak, std::move(connectionId));
    });
    hub_->OnClosed([weak](std::exception_ptr error) {
        return Dispatch::RunAsWorkAsync<&ServerConnection::OnClosed>(weak, std::move(error));
    });
}

template <class... Args>
asio::awaitable<void> ServerConnection::SafeInvoke(std::string_view method, const AsyncEvent<Args...>& event,
                                                   Args... args) {
    try {
        co_await event.InvokeAsync(std::move(args)...);
    } catch (...) {
        LogHandlerThrew(logger_, std::current_exception(), method);
    }
}

}  // namespace Velmorant::Cli::Daemon::Services
