// A throw-away certificate authority for TLS tests: openssl makes a CA and a server certificate for
// localhost and 127.0.0.1 in a temporary folder, removed with the object; more certificates on
// demand. Issue is not thread-safe (it writes into the folder); the rest is read-only once made.
#pragma once

#include <filesystem>
#include <string>

namespace Velmorant::Tests::Support {

struct IssuedCertificate {
    std::string CertificateFile;  // PEM
    std::string KeyFile;
};

class TestCertificateAuthority {
public:
    // Runs openssl (blocking, a few hundred milliseconds); throws std::runtime_error on failure.
    TestCertificateAuthority();
    ~TestCertificateAuthority();
    TestCertificateAuthority(const TestCertificateAuthority&) = delete;
    TestCertificateAuthority& operator=(const TestCertificateAuthority&) = delete;

    [[nodiscard]] const std::filesystem::path& Folder() const { return folder_; }
    [[nodiscard]] std::string CaFile() const { return (folder_ / "ca.pem").string(); }
    [[nodiscard]] std::string ServerCertificateFile() const { return (folder_ / "server.pem").string(); }
    [[nodiscard]] std::string ServerKeyFile() const { return (folder_ / "server.key").string(); }

    // A server certificate signed by this authority for `subjectAltName` (such as
    // "DNS:other.example"), as "<name>.pem" and "<name>.key" in the folder.
    IssuedCertificate Issue(const std::string& name, const std::string& subjectAltName) const;

    // Makes this process's OpenSSL default verify paths trust the authority (SSL_CERT_FILE,
    // SSL_CERT_DIR); call before any TLS context exists. Not thread-safe (setenv).
    void TrustInThisProcess() const;

private:
    std::filesystem::path folder_;
};

}  // namespace Velmorant::Tests::Support
