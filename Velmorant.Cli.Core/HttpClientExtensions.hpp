// The core services' HTTP helpers toward the server; for now the guard against server URLs without
// an http or https scheme. Stateless; safe from any thread.
#pragma once

#include <optional>
#include <stdexcept>
#include <string_view>

namespace Velmorant::Cli::Core {

// A server URL without an http or https scheme. Library code raises it instead of ending the
// process; the program's boundary prints what() on standard error and, after a normal shutdown,
// exits with ExitCode.
class MissingUrlSchemeException : public std::runtime_error {
public:
    static constexpr int ExitCode = 2;
    MissingUrlSchemeException()
        : std::runtime_error("server_url is missing a scheme. Run: velmorant config set server_url https://<host>") {}
};

class HttpClientExtensions {
public:
    HttpClientExtensions() = delete;

    // True for an absolute URI with a host whose scheme is http or https in any letter case.
    static bool IsAcceptableUrl(std::optional<std::string_view> url);

    // Returns when IsAcceptableUrl holds; throws MissingUrlSchemeException otherwise.
    static void EnsureAbsolute(std::optional<std::string_view> url);
};

}  // namespace Velmorant::Cli::Core
