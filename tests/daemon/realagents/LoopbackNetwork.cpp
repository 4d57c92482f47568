#include "daemon/realagents/LoopbackNetwork.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace Velmorant::Tests::RealAgents {

namespace {

std::optional<std::string> problem_;

std::string Failed(const std::string& what, int error) { return what + ": " + std::strerror(error); }

// A connected datagram socket sends nothing; connecting only asks the routing table. The
// documentation prefixes (192.0.2.0/24, 2001:db8::/32) stand for any address off the machine.
bool Unreachable(int family) {
    const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return true;
    int result = -1;
    if (family == AF_INET) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(9);
        ::inet_pton(AF_INET, "192.0.2.1", &to.sin_addr);
        result = ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    } else {
        sockaddr_in6 to{};
        to.sin6_family = AF_INET6;
        to.sin6_port = htons(9);
        ::inet_pton(AF_INET6, "2001:db8::1", &to.sin6_addr);
        result = ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
    const int error = errno;
    ::close(fd);
    return result != 0 && (error == ENETUNREACH || error == EHOSTUNREACH || error == EAFNOSUPPORT);
}

}  // namespace

std::optional<std::string> EnterLoopbackOnlyNetwork() {
    if (::unshare(CLONE_NEWNET) != 0)
        return Failed(
            "the real agent programs run only in a network namespace with nothing but loopback, and "
            "making one needs root (CI runs as root): unshare(CLONE_NEWNET)",
            errno);

    // A new namespace has its loopback interface down.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Failed("socket", errno);
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    if (up) {
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
        up = ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    }
    const int error = errno;
    ::close(fd);
    if (!up) return Failed("cannot bring the namespace's lo up", error);

    if (struct if_nameindex* names = ::if_nameindex()) {
        std::string others;
        for (const struct if_nameindex* name = names; name->if_index != 0; ++name)
            if (std::strcmp(name->if_name, "lo") != 0)
                others += std::string(others.empty() ? "" : ", ") + name->if_name;
        ::if_freenameindex(names);
        if (!others.empty()) return "the new network namespace has other interfaces than lo: " + others;
    }
    if (!Unreachable(AF_INET) || !Unreachable(AF_INET6))
        return std::string("the new network namespace has a route off the machine");
    return std::nullopt;
}

const std::optional<std::string>& LoopbackNetworkProblem() { return problem_; }

void SetLoopbackNetworkProblem(std::optional<std::string> problem) { problem_ = std::move(problem); }

}  // namespace Velmorant::Tests::RealAgents
