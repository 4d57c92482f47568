// Posts to the permission bridge the way the agents' hooks do: the real curl, one new connection
// per request. Blocking; call from test threads only, from several at once if need be. Each
// instance owns its scratch folder.
#pragma once

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "platform/async/SystemClock.hpp"
#include "platform/process/RunAsync.hpp"
#include "support/Await.hpp"
#include "support/TempFolder.hpp"

namespace Velmorant::Tests::Bridge {

struct CurlReply {
    int Status = 0;  // 0: no HTTP answer
    std::string Body;
};

class HookCurl {
public:
    // `extraArgs` go before the URL, e.g. {"-X", "GET"} or {"-H", "Expect: 100-continue"}; a
    // "--max-time" among them replaces the default one, since curl keeps the last.
    CurlReply Post(const std::string& url, const std::string& body, const std::vector<std::string>& extraArgs = {}) {
        const auto bodyFile = folder_.Path() / ("body-" + std::to_string(next_++));
        std::ofstream(bodyFile, std::ios::binary) << body;
        Platform::Process::ProcessStartInfo info;
        info.Program = "curl";
        // The answer's body goes to standard output, followed by its three-digit status ("000": none).
        info.Arguments = {
            "-sS",           "--max-time",           "60", "-w", "%{http_code}", "-H", "Content-Type: application/json",
            "--data-binary", "@" + bodyFile.string()};
        info.Arguments.insert(info.Arguments.end(), extraArgs.begin(), extraArgs.end());
        info.Arguments.push_back(url);
        // Limits above curl's own, which is the one meant to strike.
        CurlReply reply;
        Platform::Process::ProcessResult result;
        try {
            result = Support::Await(Platform::Process::RunAsync(std::move(info), std::nullopt, std::chrono::seconds(90),
                                                                Platform::Async::SystemClock::Instance()),
                                    Platform::Async::SharedExecutor(), std::chrono::seconds(120));
        } catch (const Platform::Process::ProcessTimeoutException&) {
            return reply;
        }
        const auto& out = result.StandardOutput;
        if (out.size() < 3) return reply;
        reply.Status = std::stoi(out.substr(out.size() - 3));
        reply.Body = out.substr(0, out.size() - 3);
        return reply;
    }

private:
    Velmorant::Tests::Support::TempFolder folder_;
    std::atomic<int> next_{0};
};

}  // namespace Velmorant::Tests::Bridge
