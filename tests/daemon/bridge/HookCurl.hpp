// Posts to the permission bridge the way the agents' hooks do: the real curl, one new connection
// per request. Blocking; call from test threads only. Each instance owns its scratch folder.
#pragma once

#include <sys/wait.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/TempFolder.hpp"

namespace Velmorant::Tests::Bridge {

struct CurlReply {
    int Status = 0;  // 0: no HTTP answer
    std::string Body;
};

class HookCurl {
public:
    // `extraArgs` go before the URL, e.g. {"-X", "GET"} or {"-H", "Expect: 100-continue"}.
    CurlReply Post(const std::string& url, const std::string& body, const std::vector<std::string>& extraArgs = {}) {
        const auto id = std::to_string(next_++);
        const auto bodyFile = folder_.Path() / ("body-" + id);
        const auto replyFile = folder_.Path() / ("reply-" + id);
        std::ofstream(bodyFile, std::ios::binary) << body;
        std::string command = "curl -sS --max-time 60 -o " + Quote(replyFile.string()) + " -w '%{http_code}'" +
                              " -H 'Content-Type: application/json' --data-binary @" + Quote(bodyFile.string());
        for (const auto& arg : extraArgs) command += " " + Quote(arg);
        command += " " + Quote(url);
        CurlReply reply;
        FILE* pipe = ::popen(command.c_str(), "r");
        if (pipe == nullptr) throw std::runtime_error("popen failed");
        std::string status;
        char buffer[64];
        while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) status += buffer;
        ::pclose(pipe);
        reply.Status = status.empty() ? 0 : std::atoi(status.c_str());
        std::ifstream in(replyFile, std::ios::binary);
        reply.Body.assign(std::istreambuf_iterator<char>(in), {});
        return reply;
    }

private:
    static std::string Quote(const std::string& text) {
        std::string out = "'";
        for (char c : text) {
            if (c == '\'') {
                out += "'\\''";
            } else {
                out += c;
            }
        }
        return out + "'";
    }

    Velmorant::Tests::Support::TempFolder folder_;
    std::atomic<int> next_{0};
};

}  // namespace Velmorant::Tests::Bridge
