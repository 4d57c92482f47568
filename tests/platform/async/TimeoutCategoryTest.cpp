// Every layer's time-out is one catch away: as the time-out category, as its own layer's failure,
// and as a plain std::exception whose text is the form's own.
#include "platform/async/TimeoutException.hpp"
#include "platform/http/HttpErrors.hpp"
#include "platform/process/RunAsync.hpp"
#include "platform/signalr/HubErrors.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

struct Form {
    const char* Name;
    std::function<void()> Raise;
    // True when the exception is caught as its layer's own category (the time-out alone has none).
    std::function<bool(const std::exception_ptr&)> IsOfItsLayer;
};

template <class Layer>
bool Holds(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const Layer&) {
        return true;
    } catch (...) {
        return false;
    }
}

TEST(TimeoutCategory, EveryFormIsCaughtAsATimeOutAsItsLayersFailureAndAsAnException) {
    const Form forms[] = {
        {"plain", [] { throw Platform::Async::TimeoutException("plain"); }, Holds<Platform::Async::TimeoutException>},
        {"http", [] { throw Platform::Http::HttpTimeoutException("http"); }, Holds<Platform::Http::HttpException>},
        {"hub", [] { throw Platform::SignalR::HubTransportTimeoutException("hub"); },
         Holds<Platform::SignalR::HubTransportException>},
        {"process", [] { throw Platform::Process::ProcessTimeoutException("process", {}); },
         Holds<Platform::Async::TimeoutException>},
    };
    for (const auto& form : forms) {
        std::exception_ptr raised;
        try {
            form.Raise();
        } catch (...) {
            raised = std::current_exception();
        }
        EXPECT_TRUE(Holds<Platform::Async::TimeoutException>(raised)) << form.Name;
        EXPECT_TRUE(form.IsOfItsLayer(raised)) << form.Name;
        // Two separate runtime_error bases would make this handler skip the exception.
        try {
            std::rethrow_exception(raised);
        } catch (const std::exception& e) {
            EXPECT_EQ(std::string(e.what()), form.Name);
        } catch (...) {
            ADD_FAILURE() << form.Name << " escaped a std::exception handler";
        }
    }
}

TEST(TimeoutCategory, OnlyTheTimeOutFormsOfALayerAreTimeOuts) {
    EXPECT_FALSE(Holds<Platform::Async::TimeoutException>(
        std::make_exception_ptr(Platform::Http::HttpRequestException("refused"))));
    EXPECT_FALSE(Holds<Platform::Async::TimeoutException>(
        std::make_exception_ptr(Platform::SignalR::HubTransportException("closed"))));
    EXPECT_STREQ(Platform::Http::HttpStatusException(404, "Not Found", "").what(),
                 "Response status code does not indicate success: 404 (Not Found).");
}

}  // namespace
