// The attachment messages. They belong to the orchestrator's category, which logs the launch and
// the input that fetch attachments; immutable definitions, safe from any thread.
#pragma once

#include <string_view>

#include "platform/log/LogDefinition.hpp"

namespace Velmorant::Cli::Daemon::Services {

inline constexpr std::string_view AttachmentLogCategory = "Velmorant.Cli.Daemon.Services.AgentOrchestrator";

// {Status} is the standard name of the response's status code (NotFound), else its number.
inline constexpr Platform::Log::LogDefinition<std::string_view, std::string_view> LogAttachmentNotFound{
    "LogAttachmentNotFound", Platform::Log::LogLevel::Warning, "Failed to download attachment {Id}: {Status}"};
inline constexpr Platform::Log::LogDefinition<std::string_view> LogAttachmentPathEscape{
    "LogAttachmentPathEscape", Platform::Log::LogLevel::Warning,
    "Attachment filename would escape directory: {FileName}"};
inline constexpr Platform::Log::LogDefinition<std::string_view> LogAttachmentError{
    "LogAttachmentError", Platform::Log::LogLevel::Warning, "Error downloading attachment {Id}"};

}  // namespace Velmorant::Cli::Daemon::Services
