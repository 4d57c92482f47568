// The root record of the configuration file's first layout (version 1), read only to be migrated.
// An immutable value once built; safe to share between threads.
#pragma once

#include "Velmorant.Cli.Core/Config/ProfileConfig.hpp"

namespace Velmorant::Cli::Core::Config {

struct VelmorantConfig {
    Text ServerUrl{};
    std::optional<DaemonSettings> Daemon{};
    bool UpdateCheck = true;
    Text DefaultVisibility = "org_public";
    List<Text> ExcludedRepos = MakeList<Text>();
};
Platform::Json::RecordContract<
    VelmorantConfig, "Velmorant.Cli.Core.Config.VelmorantConfig", Platform::Json::RecordKind::Value,
    Platform::Json::Field<&VelmorantConfig::ServerUrl, "ServerUrl", "server_url", Platform::Json::KeepInitial>,
    Platform::Json::Field<&VelmorantConfig::Daemon, "Daemon", "daemon", Platform::Json::KeepInitial>,
    Platform::Json::Field<&VelmorantConfig::UpdateCheck, "UpdateCheck", "update_check", Platform::Json::KeepInitial>,
    Platform::Json::Field<&VelmorantConfig::DefaultVisibility, "DefaultVisibility", "default_visibility",
                          Platform::Json::KeepInitial>,
    Platform::Json::Field<&VelmorantConfig::ExcludedRepos, "ExcludedRepos", "excluded_repos",
                          Platform::Json::KeepInitial>>
JsonContractOf(const VelmorantConfig*);

}  // namespace Velmorant::Cli::Core::Config
