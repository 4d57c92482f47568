// What the token store's three sources share: the per-profile gates of the saves (TokenFiles.cpp)
// and of the refreshes (TokenRefresh.cpp), and the warnings about withheld credentials
// (CredentialScope.cpp), and the discovered login provider. Private to Auth/. Thread-safe as each
// member says.
#pragma once

#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "Velmorant.Cli.Core/Auth/AuthContracts.hpp"
#include "platform/async/AsyncSemaphore.hpp"
#include "platform/async/KeyedLocks.hpp"
#include "platform/log/Logger.hpp"

namespace Velmorant::Cli::Core::Auth {

// One profile's refreshes. `generation` counts finished refreshes, so a caller that waited on
// the gate can tell that a refresh ran meanwhile and take its outcome instead of spending the
// refresh token a second time (identity providers that rotate it revoke the login on reuse).
struct RefreshGate {
    Platform::Async::AsyncSemaphore refresh{1};
    std::mutex mutex;  // guards the three below
    std::uint64_t generation = 0;
    std::optional<StoredTokens> lastResult;
    std::exception_ptr lastError;
};

struct TokenStoreState {
    // The temporary name is fixed, so two saves of one profile must not overlap.
    Platform::Async::KeyedLocks<std::mutex> saveLocks;
    // An entry lives while a caller of that profile holds it, so the generation a waiter saw is
    // still the one it compares against.
    Platform::Async::KeyedLocks<RefreshGate> refreshGates;

    std::mutex warningsMutex;  // guards the two below
    std::set<std::string, std::less<>> warnedOrigins;
    Platform::Log::Logger logger;

    std::mutex providerMutex;  // guards the one below
    std::optional<std::string> discoveredProvider;
};

}  // namespace Velmorant::Cli::Core::Auth
