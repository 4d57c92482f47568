// fake-tessarine: the fake server as a program on a loopback port, scriptable through its
// "/fake/..." endpoints. Prints "listening on <base url>" once ready; stops on SIGINT or SIGTERM.
#include "fake-server/FakeTessarineServer.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

namespace {

using namespace Velmorant::Tests::FakeServer;

int Usage() {
    std::fprintf(stderr,
                 "usage: fake-tessarine [--port N] [--tls CERT KEY] [--keep-alive-ms N] "
                 "[--client-timeout-ms N] [--handshake-timeout-ms N] [--long-poll-ms N]\n");
    return 2;
}

bool ParseNumber(const char* text, long& value) {
    char* end = nullptr;
    value = std::strtol(text, &end, 10);
    return end != text && *end == '\0' && value >= 0;
}

}  // namespace

int main(int argc, char** argv) {
    FakeTessarineServerOptions options;
    options.ControlEndpoints = true;
    long port = 0;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        long value = 0;
        auto number = [&](long max) { return i + 1 < argc && ParseNumber(argv[++i], value) && value <= max; };
        if (arg == "--port" && number(65535)) {
            port = value;
        } else if (arg == "--tls" && i + 2 < argc) {
            options.Tls = TlsFiles{argv[i + 1], argv[i + 2]};
            i += 2;
        } else if (arg == "--keep-alive-ms" && number(86400000) && value > 0) {
            options.KeepAliveInterval = std::chrono::milliseconds(value);
        } else if (arg == "--client-timeout-ms" && number(86400000) && value > 0) {
            options.ClientTimeout = std::chrono::milliseconds(value);
        } else if (arg == "--handshake-timeout-ms" && number(86400000) && value > 0) {
            options.HandshakeTimeout = std::chrono::milliseconds(value);
        } else if (arg == "--long-poll-ms" && number(86400000) && value > 0) {
            options.LongPollTimeout = std::chrono::milliseconds(value);
        } else {
            return Usage();
        }
    }
    try {
        boost::asio::thread_pool pool(2);
        {
            FakeTessarineServer server(pool.get_executor(), options);
            server.Start(static_cast<std::uint16_t>(port));
            std::printf("listening on %s\n", server.BaseUrl().c_str());
            std::fflush(stdout);
            boost::asio::signal_set signals(pool.get_executor(), SIGINT, SIGTERM);
            signals.async_wait(boost::asio::use_future).get();
            boost::asio::co_spawn(pool, server.StopAsync(), boost::asio::use_future).get();
        }
        pool.join();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "fake-tessarine: %s\n", e.what());
        return 1;
    }
    return 0;
}
