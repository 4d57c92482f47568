// The computed expiry of stored credentials. Stateless; safe from any thread.
#include "Velmorant.Cli.Core/Auth/AuthContracts.hpp"

namespace Velmorant::Cli::Core::Auth {

bool StoredTokens::IsExpired() const { return IsExpiredAt(DateTimeOffset::UtcNow()); }

bool StoredTokens::IsExpiredAt(DateTimeOffset now) const noexcept {
    // Instants as UTC ticks: no overflow is possible within the representable years, and near the
    // earliest timestamp the margin simply reaches before it (the token reads as expired).
    return now.UtcTicks() >= ExpiresAt.UtcTicks() - ExpiryMarginTicks;
}

}  // namespace Velmorant::Cli::Core::Auth
