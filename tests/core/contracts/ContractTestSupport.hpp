// Shortcuts shared by the contract tests: the two profiles and read-failure checks.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "Velmorant.Cli.Core/Contracts/VelmorantJsonContext.hpp"

namespace ContractTests {

using Velmorant::Cli::Core::VelmorantJsonContext;

inline const VelmorantJsonContext& Own() { return VelmorantJsonContext::Default(); }
inline const VelmorantJsonContext& Hub() { return VelmorantJsonContext::Hub(); }

// The message of the JsonException that reading json as the entry raises, or "" when it reads.
template <class Contract>
std::string ReadError(const Contract& contract, std::string_view json) {
    try {
        (void)contract.Deserialize(json);
    } catch (const Platform::Json::JsonException& e) {
        return e.what();
    }
    return {};
}

}  // namespace ContractTests
