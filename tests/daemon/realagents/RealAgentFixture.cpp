#include "daemon/realagents/RealAgentFixture.hpp"
#include "support/Stopwatch.hpp"

#include <algorithm>
#include <sstream>

namespace Velmorant::Tests::RealAgents {

namespace {

std::string TextOf(const JsonNode& content) {
    if (content.IsString()) return content.AsString();
    std::string text;
    if (!content.IsArray()) return text;
    for (const auto& part : content.AsArray()) {
        if (part.IsString()) text += part.AsString() + "\n";
        const auto* inner = part.IsObject() ? part.Find("text") : nullptr;
        if (inner != nullptr && inner->IsString()) text += inner->AsString() + "\n";
    }
    return text;
}

// The files of the stand-in's record folder that end in `suffix`, oldest first.
std::vector<fs::path> RecordFiles(const fs::path& folder, const std::string& suffix) {
    std::vector<fs::path> files;
    if (!fs::exists(folder)) return files;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const auto name = entry.path().filename().string();
        if (name.size() > suffix.size() && name.ends_with(suffix)) files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end(),
              [](const fs::path& a, const fs::path& b) { return fs::last_write_time(a) < fs::last_write_time(b); });
    return files;
}

}  // namespace

std::string ModelRequest::UserText() const {
    std::string text;
    for (const char* list : {"messages", "input"}) {
        const auto* items = Body.IsObject() ? Body.Find(list) : nullptr;
        if (items == nullptr || !items->IsArray()) continue;
        for (const auto& item : items->AsArray()) {
            const auto* role = item.IsObject() ? item.Find("role") : nullptr;
            if (role == nullptr || !role->IsString() || role->AsString() != "user") continue;
            if (const auto* content = item.Find("content")) text += TextOf(*content);
        }
    }
    return text;
}

std::vector<std::string> ModelRequest::ToolNames() const {
    std::vector<std::string> names;
    const auto* tools = Body.IsObject() ? Body.Find("tools") : nullptr;
    if (tools == nullptr || !tools->IsArray()) return names;
    for (const auto& tool : tools->AsArray()) {
        const auto* name = tool.IsObject() ? tool.Find("name") : nullptr;
        if (name != nullptr && name->IsString()) names.push_back(name->AsString());
    }
    return names;
}

void RealAgentFixture::WriteHome() {
    // A user who finished the program's onboarding: its first run would otherwise ask its own
    // service. Manual permission mode, since the default mode's own safety check lives on that
    // service too; the companion's permission hook installed for the user.
    Worktrees::WriteText(Home() / ".claude.json", R"({"hasCompletedOnboarding":true})");
    const std::string hook = (Bin() / "velmorant").string() + " permission-request";
    Worktrees::WriteText(Home() / ".claude/settings.json",
                         R"({"permissions":{"defaultMode":"default"},"hooks":{"PermissionRequest":[{"matcher":"*",)"
                         R"("hooks":[{"type":"command","command":)" +
                             JsonNode(hook).ToJson() + "}]}]}}");
}

void RealAgentFixture::StartModelApi() {
    Platform::Process::ProcessStartInfo info;
    info.Program = VELMORANT_NODE;
    info.Arguments = {VELMORANT_FAKE_MODEL_API, "--record", Sub("model-api.jsonl"), "--url-file", Sub("model-api.url")};
    modelApi_.emplace(Platform::Process::ChildProcess::Start(pool.get_executor(), info));
    ASSERT_TRUE(Support::WaitUntil([&] { return fs::exists(Sub("model-api.url")); }, 60s, 10ms))
        << "the fake model API did not start";
    apiUrl_ = Worktrees::ReadText(Sub("model-api.url"));
}

std::vector<ModelRequest> RealAgentFixture::ModelRequests() const {
    std::vector<ModelRequest> requests;
    std::istringstream lines(Worktrees::ReadText(Sub("model-api.jsonl")));
    for (std::string line; std::getline(lines, line);) {
        if (line.empty()) continue;
        const auto record = JsonNode::Parse(line);
        requests.push_back({record.Find("path")->AsString(), *record.Find("body")});
    }
    return requests;
}

std::optional<ModelRequest> RealAgentFixture::WaitForModelRequest(const std::string& path, const std::string& marker,
                                                                  std::chrono::milliseconds timeout) const {
    std::optional<ModelRequest> found;
    (void)Support::WaitUntil(
        [&] {
            for (auto& request : ModelRequests()) {
                if (request.Path.ends_with(path) && !request.ToolNames().empty() &&
                    request.UserText().find(marker) != std::string::npos) {
                    found = std::move(request);
                    return true;
                }
            }
            return false;
        },
        timeout, 50ms);
    return found;
}

std::vector<std::vector<std::string>> RealAgentFixture::CompanionStarts() const {
    std::vector<std::vector<std::string>> starts;
    for (const auto& file : RecordFiles(Bin() / "records", ".args")) {
        const auto text = Worktrees::ReadText(file);
        std::vector<std::string> arguments;
        std::size_t start = 0;
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (text[i] != '\0') continue;
            arguments.push_back(text.substr(start, i - start));
            start = i + 1;
        }
        starts.push_back(std::move(arguments));
    }
    return starts;
}

std::vector<std::string> RealAgentFixture::ToolServerMethods(const std::string& mode) const {
    std::vector<std::string> methods;
    for (const auto& file : RecordFiles(Bin() / "records", ".jsonl")) {
        std::istringstream lines(Worktrees::ReadText(file));
        for (std::string line; std::getline(lines, line);) {
            if (line.empty()) continue;
            const auto entry = JsonNode::Parse(line);
            const auto* method = entry.Find("message")->Find("method");
            if (entry.Find("mode")->AsString() == mode && method != nullptr && method->IsString())
                methods.push_back(method->AsString());
        }
    }
    return methods;
}

std::vector<JsonNode> RealAgentFixture::HookInputs() const {
    std::vector<JsonNode> inputs;
    for (const auto& file : RecordFiles(Bin() / "records", ".hook-input"))
        inputs.push_back(JsonNode::Parse(Worktrees::ReadText(file)));
    return inputs;
}

bool RealAgentFixture::WaitForQuietScreen(const std::string& agentId, std::chrono::milliseconds quiet) const {
    auto length = calls.OutputOf(agentId).size();
    Support::Stopwatch since;
    return Support::WaitUntil(
        [&] {
            const auto now = calls.OutputOf(agentId).size();
            if (now != length) {
                length = now;
                since.Restart();
            }
            return since.Elapsed() >= quiet;
        },
        60s, 50ms);
}

void RealAgentFixture::ExpectWholeScreen(const std::string& agentId, const std::vector<std::string>& banner) const {
    const auto messages = calls.ArgumentsOf("SendTerminalOutput", agentId);
    EXPECT_GT(messages.size(), 1u) << "a screen in one message shows no boundary";
    std::string joined;
    for (const auto& message : messages) joined += Orchestrator::DecodeBase64(message.Find("base64_data")->AsString());
    EXPECT_TRUE(Platform::Text::IsValidUtf8(joined)) << "bytes lost or reordered between messages";
    const auto text = ScreenText(joined);
    EXPECT_EQ(text.find('\x1b'), std::string::npos) << "a control sequence cut apart: " << text;
    for (const auto& part : banner) EXPECT_NE(text.find(part), std::string::npos) << part << " not in " << text;
}

pid_t RealAgentFixture::ProgramPid(const std::string& needle) const {
    pid_t found = -1;
    (void)Support::WaitUntil(
        [&] {
            for (const pid_t child : Platform::Process::Testing::ChildrenOf(DaemonPid())) {
                if (Worktrees::ReadText("/proc/" + std::to_string(child) + "/cmdline").find(needle) ==
                    std::string::npos)
                    continue;
                found = child;
                return true;
            }
            return false;
        },
        30s, 20ms);
    return found;
}

void RealAgentFixture::StopAndExpectNothingLeft(const std::string& agentId, pid_t programPid) {
    const auto worktree = WorktreeOf(agentId);
    ASSERT_EQ(server.Send("StopAgent", {JsonNode(agentId).ToJson()}), 1u);
    ASSERT_TRUE(Support::WaitUntil([&] { return calls.UnregistrationsOf(agentId) == 1; }, 60s)) << DaemonLog();
    // The daemon waits 15 s for the program to leave by its "/exit" before it signals it, and says
    // so when the window passes: timed by the daemon's own clock, not by this loaded machine's.
    EXPECT_EQ(DaemonLog().find("Graceful /exit window"), std::string::npos) << DaemonLog();
    EXPECT_EQ(calls.StatusesOf(agentId).back(), "Completed");
    EXPECT_TRUE(ProcessGone(programPid));
    EXPECT_FALSE(fs::exists(worktree));
    EXPECT_EQ(OwnRefs(), "");
}

}  // namespace Velmorant::Tests::RealAgents
