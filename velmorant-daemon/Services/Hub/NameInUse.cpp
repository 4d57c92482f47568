// See NameInUse.hpp.
#include "velmorant-daemon/Services/Hub/NameInUse.hpp"

#include "platform/signalr/HubErrors.hpp"

namespace Velmorant::Cli::Daemon::Services {

bool IsNameInUse(const std::exception_ptr& error) noexcept {
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const Platform::SignalR::HubException& e) {
        return std::string_view(e.what()).starts_with(NameInUsePrefix);
    } catch (...) {
        return false;
    }
}

}  // namespace Velmorant::Cli::Daemon::Services
