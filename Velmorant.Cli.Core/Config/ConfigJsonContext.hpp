// The configuration file's three contract tables: the first layout's reader, the current layout's
// reader and the current layout's indented writer. Fixed at compile time: safe from any thread.
#pragma once

#include <cstdint>
#include <optional>

#include "Velmorant.Cli.Core/Config/ProfileConfig.hpp"
#include "Velmorant.Cli.Core/Config/VelmorantConfig.hpp"
#include "platform/json/Contract.hpp"

namespace Velmorant::Cli::Core::Config {

// The entries that both layouts' tables have.
class ConfigScalarContracts {
public:
    ::Platform::Json::JsonTypeInfo<bool> Boolean() const noexcept { return For<bool>(); }
    ::Platform::Json::JsonTypeInfo<std::int32_t> Int32() const noexcept { return For<std::int32_t>(); }
    ::Platform::Json::JsonTypeInfo<::Platform::Json::Text> String() const noexcept {
        return For<::Platform::Json::Text>();
    }
    ::Platform::Json::JsonTypeInfo<::Platform::Json::List<::Platform::Json::Text>> ListString() const noexcept {
        return For<::Platform::Json::List<::Platform::Json::Text>>();
    }
    ::Platform::Json::JsonTypeInfo<std::optional<::Velmorant::Cli::Core::Config::DaemonSettings>> DaemonSettings()
        const noexcept {
        return For<std::optional<::Velmorant::Cli::Core::Config::DaemonSettings>>();
    }

protected:
    explicit constexpr ConfigScalarContracts(const ::Platform::Json::JsonProfile& profile) noexcept
        : profile_(&profile) {}
    template <class T>
    ::Platform::Json::JsonTypeInfo<T> For() const noexcept {
        return ::Platform::Json::JsonTypeInfo<T>(*profile_);
    }

private:
    const ::Platform::Json::JsonProfile* profile_;
};

// Reads a version-1 file (compact when writing, though nothing writes through it).
class ConfigJsonContext : public ConfigScalarContracts {
public:
    static const ConfigJsonContext& Default() noexcept;

    ::Platform::Json::JsonTypeInfo<::Velmorant::Cli::Core::Config::VelmorantConfig> VelmorantConfig() const noexcept {
        return For<::Velmorant::Cli::Core::Config::VelmorantConfig>();
    }

private:
    explicit constexpr ConfigJsonContext(const ::Platform::Json::JsonProfile& profile) noexcept
        : ConfigScalarContracts(profile) {}
};

// The entries shared by the two version-2 tables, which differ only in their layout.
class ProfileConfigContracts : public ConfigScalarContracts {
public:
    ::Platform::Json::JsonTypeInfo<std::optional<bool>> NullableBoolean() const noexcept {
        return For<std::optional<bool>>();
    }
    ::Platform::Json::JsonTypeInfo<std::optional<::Velmorant::Cli::Core::Config::Profile>> Profile() const noexcept {
        return For<std::optional<::Velmorant::Cli::Core::Config::Profile>>();
    }
    ::Platform::Json::JsonTypeInfo<::Velmorant::Cli::Core::Config::ProfileConfig> ProfileConfig() const noexcept {
        return For<::Velmorant::Cli::Core::Config::ProfileConfig>();
    }
    ::Platform::Json::JsonTypeInfo<::Platform::Json::Map<std::optional<::Velmorant::Cli::Core::Config::Profile>>>
    DictionaryStringProfile() const noexcept {
        return For<::Platform::Json::Map<std::optional<::Velmorant::Cli::Core::Config::Profile>>>();
    }
    ::Platform::Json::JsonTypeInfo<::Platform::Json::Map<::Platform::Json::Text>> DictionaryStringString()
        const noexcept {
        return For<::Platform::Json::Map<::Platform::Json::Text>>();
    }

protected:
    using ConfigScalarContracts::ConfigScalarContracts;
};

// Reads a version-2 file.
class ProfileConfigJsonContext : public ProfileConfigContracts {
public:
    static const ProfileConfigJsonContext& Default() noexcept;

private:
    explicit constexpr ProfileConfigJsonContext(const ::Platform::Json::JsonProfile& profile) noexcept
        : ProfileConfigContracts(profile) {}
};

// Writes the file: two-space indentation, every character outside ASCII and the double quote as
// \uXXXX escapes.
class ProfileConfigJsonContextIndented : public ProfileConfigContracts {
public:
    static const ProfileConfigJsonContextIndented& Default() noexcept;

private:
    explicit constexpr ProfileConfigJsonContextIndented(const ::Platform::Json::JsonProfile& profile) noexcept
        : ProfileConfigContracts(profile) {}
};

}  // namespace Velmorant::Cli::Core::Config
