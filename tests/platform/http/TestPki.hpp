// A certificate authority made with openssl in a temporary folder for the TLS tests, trusted
// through SSL_CERT_FILE. Created once per test process; read-only after that.
#pragma once

#include <string>

namespace Platform::Http::Testing {

struct TestPki {
    std::string Folder;
    std::string CaFile;          // the trusted authority
    std::string ServerCert;      // localhost and 127.0.0.1, signed by the trusted authority
    std::string ServerKey;
    std::string UntrustedCert;   // localhost and 127.0.0.1, signed by another authority
    std::string UntrustedKey;
    std::string WrongHostCert;   // other.example only, signed by the trusted authority
    std::string WrongHostKey;

    // Makes the files on first use and sets SSL_CERT_FILE; call before any client context exists.
    static const TestPki& Get();
};

} // namespace Platform::Http::Testing
