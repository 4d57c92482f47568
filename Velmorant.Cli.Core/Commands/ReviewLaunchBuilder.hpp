// What a pull-request review agent needs beyond an ordinary launch: the filled-in review prompt and
// a tool-server configuration file naming the companion's review tools. Stateless; safe from any
// thread. The file is written off the shared pool's threads.
#pragma once

#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "Velmorant.Cli.Core/Contracts/ContractTypes.hpp"

namespace Velmorant::Cli::Core::Commands {

using Platform::Json::RecordOperators::operator==;
using Platform::Json::RecordOperators::operator<<;

class ReviewLaunchBuilder {
public:
    ReviewLaunchBuilder() = delete;

    // Compared by value; its text form is "ReviewLaunch { McpConfigPath = ..., SystemPrompt = ... }".
    struct ReviewLaunch {
        std::string McpConfigPath;
        std::string SystemPrompt;
    };

    // The companion program named as the tool server's command.
    static constexpr std::string_view CompanionProgram = "velmorant";
    static constexpr std::string_view ServerName = "velmorant-review";

    // Fills "prompt-review.txt" and writes "velmorant-review-<32 hex digits>.json" to the temporary
    // folder, created new (never through a link, never replacing a file) and readable by the owner
    // only. Errors (a missing template, a failed write) reach the caller unchanged.
    static boost::asio::awaitable<ReviewLaunch> BuildAsync(std::string serverUrl, std::string owner, std::string repo,
                                                           std::int32_t prNumber);

    // The same, synchronously, for callers already off the pool.
    static ReviewLaunch Build(const std::string& serverUrl, const std::string& owner, const std::string& repo,
                              std::int32_t prNumber);

    // The review prompt for one pull request.
    static std::string BuildSystemPrompt(const std::string& owner, const std::string& repo, std::int32_t prNumber);
    // The tool-server configuration document's text.
    static std::string BuildMcpConfig(const std::string& serverUrl, const std::string& owner, const std::string& repo,
                                      std::int32_t prNumber);
};

Platform::Json::RecordContract<
    ReviewLaunchBuilder::ReviewLaunch, "Velmorant.Cli.Core.Commands.ReviewLaunch", Platform::Json::RecordKind::Value,
    Platform::Json::Field<&ReviewLaunchBuilder::ReviewLaunch::McpConfigPath, "McpConfigPath">,
    Platform::Json::Field<&ReviewLaunchBuilder::ReviewLaunch::SystemPrompt, "SystemPrompt">>
JsonContractOf(const ReviewLaunchBuilder::ReviewLaunch*);

}  // namespace Velmorant::Cli::Core::Commands
