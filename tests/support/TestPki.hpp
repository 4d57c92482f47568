// The process-wide certificates of the HTTP client tests, made by two test certificate authorities
// on first use: the trusted one (SSL_CERT_FILE points at it) and another. Read-only once made.
#pragma once

#include <string>

namespace Velmorant::Tests::Support {

struct TestPki {
    std::string CaFile;      // the trusted authority
    std::string ServerCert;  // localhost and 127.0.0.1, signed by the trusted authority
    std::string ServerKey;
    std::string UntrustedCert;  // localhost and 127.0.0.1, signed by another authority
    std::string UntrustedKey;
    std::string WrongHostCert;  // other.example only, signed by the trusted authority
    std::string WrongHostKey;

    // Makes the files on first use and trusts the authority; call before any client context exists.
    static const TestPki& Get();
};

}  // namespace Velmorant::Tests::Support
