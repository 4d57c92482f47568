// The records of the configuration file's current layout (version 2): the root, one server
// profile and a profile's daemon settings. Immutable values once built; safe to share between
// threads. A member absent from the file keeps the default given here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "Velmorant.Cli.Core/Contracts/ContractTypes.hpp"
#include "platform/json/ContractMap.hpp"

namespace Velmorant::Cli::Core::Config {

using Platform::Json::MakeMap;
using Platform::Json::Map;
using Platform::Json::RecordOperators::operator==;
using Platform::Json::RecordOperators::operator<<;

// Settings of daemons started under a profile; also the "daemon" object of the older layout.
struct DaemonSettings {
    Text Name{};
    std::int32_t MaxAgents = 5;
    Text ClaudePath{};  // empty or null: the default program
    Text CodexPath{};
};
Platform::Json::RecordContract<
    DaemonSettings, "Velmorant.Cli.Core.Config.DaemonSettings", Platform::Json::RecordKind::Value,
    Platform::Json::Field<&DaemonSettings::Name, "Name", "name", Platform::Json::KeepInitial>,
    Platform::Json::Field<&DaemonSettings::MaxAgents, "MaxAgents", "max_agents", Platform::Json::KeepInitial>,
    Platform::Json::Field<&DaemonSettings::ClaudePath, "ClaudePath", "claude_path", Platform::Json::KeepInitial>,
    Platform::Json::Field<&DaemonSettings::CodexPath, "CodexPath", "codex_path", Platform::Json::KeepInitial>>
JsonContractOf(const DaemonSettings*);

// One server profile. Members after Daemon serve the companion; they are carried over unchanged.
struct Profile {
    Text ServerUrl{};
    std::optional<DaemonSettings> Daemon{};
    Text DefaultVisibility = "org_public";
    std::optional<bool> DisableSessionGuidelines{};
    bool UpdateCheck = true;
    List<Text> ExcludedRepos = MakeList<Text>();
    List<Text> ExcludedPaths = MakeList<Text>();
    List<Text> Remotes = MakeList<Text>();  // glob patterns on normalised git remotes
};
Platform::Json::RecordContract<
    Profile, "Velmorant.Cli.Core.Config.Profile", Platform::Json::RecordKind::Value,
    Platform::Json::Field<&Profile::ServerUrl, "ServerUrl", "server_url", Platform::Json::KeepInitial>,
    Platform::Json::Field<&Profile::Daemon, "Daemon", "daemon", Platform::Json::KeepInitial>,
    Platform::Json::Field<&Profile::DefaultVisibility, "DefaultVisibility", "default_visibility",
                          Platform::Json::KeepInitial>,
    Platform::Json::Field<&Profile::DisableSessionGuidelines, "DisableSessionGuidelines", "disable_session_guidelines",
                          Platform::Json::KeepInitial>,
    Platform::Json::Field<&Profile::UpdateCheck, "UpdateCheck", "update_check", Platform::Json::KeepInitial>,
    Platform::Json::Field<&Profile::ExcludedRepos, "ExcludedRepos", "excluded_repos", Platform::Json::KeepInitial>,
    Platform::Json::Field<&Profile::ExcludedPaths, "ExcludedPaths", "excluded_paths", Platform::Json::KeepInitial>,
    Platform::Json::Field<&Profile::Remotes, "Remotes", "remotes", Platform::Json::KeepInitial>>
JsonContractOf(const Profile*);

// The root of the file. A null entry in either map is kept as read (std::nullopt).
struct ProfileConfig {
    std::int32_t Version = 2;
    Text ActiveProfile = "default";
    Map<std::optional<Profile>> Profiles = MakeMap<std::optional<Profile>>();
    Map<Text> ProfileBindings = MakeMap<Text>();  // folder path -> profile name
};
Platform::Json::RecordContract<
    ProfileConfig, "Velmorant.Cli.Core.Config.ProfileConfig", Platform::Json::RecordKind::Value,
    Platform::Json::Field<&ProfileConfig::Version, "Version", "version", Platform::Json::KeepInitial>,
    Platform::Json::Field<&ProfileConfig::ActiveProfile, "ActiveProfile", "active_profile",
                          Platform::Json::KeepInitial>,
    Platform::Json::Field<&ProfileConfig::Profiles, "Profiles", "profiles", Platform::Json::KeepInitial>,
    Platform::Json::Field<&ProfileConfig::ProfileBindings, "ProfileBindings", "profile_bindings",
                          Platform::Json::KeepInitial>>
JsonContractOf(const ProfileConfig*);

}  // namespace Velmorant::Cli::Core::Config
