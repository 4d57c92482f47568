// Review prompt and tool-server file for a pull-request review agent.
// Stateless; each call writes its own new file.
#include "Velmorant.Cli.Core/Commands/ReviewLaunchBuilder.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "Velmorant.Cli.Core/Services/EmbeddedResources.hpp"
#include "platform/async/BlockingWork.hpp"
#include "platform/fs/FileDescriptor.hpp"
#include "platform/fs/RandomId.hpp"
#include "platform/fs/UserEnvironment.hpp"
#include "platform/json/JsonWriter.hpp"

namespace Velmorant::Cli::Core::Commands {

namespace {

void ReplaceAll(std::string& text, std::string_view placeholder, const std::string& value) {
    for (std::size_t at = text.find(placeholder); at != std::string::npos;
         at = text.find(placeholder, at + value.size())) {
        text.replace(at, placeholder.size(), value);
    }
}

// The temporary folder is shared with every other user of the machine: the name must be new, a
// link planted under it must not be followed, and only the owner may read the file.
void WriteNewPrivateFile(const std::string& path, std::string_view content) {
    const Platform::Fs::FileDescriptor file(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file.IsOpen()) {
        throw std::filesystem::filesystem_error("cannot create file", path,
                                                std::error_code(errno, std::generic_category()));
    }
    Platform::Fs::WriteAll(file.Get(), content, path);
}

}  // namespace

std::string ReviewLaunchBuilder::BuildSystemPrompt(const std::string& owner, const std::string& repo,
                                                   std::int32_t prNumber) {
    std::string prompt = EmbeddedResources::Load("prompt-review.txt");
    ReplaceAll(prompt, "{prNumber}", std::to_string(prNumber));
    ReplaceAll(prompt, "{owner}", owner);
    ReplaceAll(prompt, "{repo}", repo);
    return prompt;
}

std::string ReviewLaunchBuilder::BuildMcpConfig(const std::string& serverUrl, const std::string& owner,
                                                const std::string& repo, std::int32_t prNumber) {
    std::string json;
    Platform::Json::JsonWriter writer(json, {.Escape = Platform::Json::Escaping::Default, .Indented = true});
    writer.StartObject();
    writer.PropertyName("mcpServers");
    writer.StartObject();
    writer.PropertyName(ServerName);
    writer.StartObject();
    writer.PropertyName("command");
    writer.String(CompanionProgram);
    writer.PropertyName("args");
    writer.StartArray();
    for (const std::string_view arg :
         {std::string_view("mcp"), std::string_view("review"), std::string_view("--owner")}) {
        writer.String(arg);
    }
    writer.String(owner);
    writer.String("--repo");
    writer.String(repo);
    writer.String("--pr");
    writer.String(std::to_string(prNumber));
    writer.EndArray();
    writer.PropertyName("env");
    writer.StartObject();
    writer.PropertyName("VELMORANT_URL");
    writer.String(serverUrl);
    writer.EndObject();
    writer.EndObject();
    writer.EndObject();
    writer.EndObject();
    return json;
}

ReviewLaunchBuilder::ReviewLaunch ReviewLaunchBuilder::Build(const std::string& serverUrl, const std::string& owner,
                                                             const std::string& repo, std::int32_t prNumber) {
    std::string prompt = BuildSystemPrompt(owner, repo, prNumber);
    const std::string config = BuildMcpConfig(serverUrl, owner, repo, prNumber);
    const std::string path =
        (Platform::Fs::TemporaryDirectory() / ("velmorant-review-" + Platform::Fs::NewRandomId() + ".json")).string();
    WriteNewPrivateFile(path, config);
    return ReviewLaunch{path, std::move(prompt)};
}

boost::asio::awaitable<ReviewLaunchBuilder::ReviewLaunch> ReviewLaunchBuilder::BuildAsync(std::string serverUrl,
                                                                                          std::string owner,
                                                                                          std::string repo,
                                                                                          std::int32_t prNumber) {
    // The arguments live in this frame until the call is done, so the call borrows them.
    co_return co_await Platform::Async::RunBlockingAsync([&] { return Build(serverUrl, owner, repo, prNumber); });
}

}  // namespace Velmorant::Cli::Core::Commands
