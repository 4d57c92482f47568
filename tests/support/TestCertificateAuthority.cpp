// openssl runs with argument lists through the process layer, never through a shell. The keys are
// P-256: quick to make, and accepted wherever TLS 1.2 and 1.3 are.
#include "support/TestCertificateAuthority.hpp"

#include "platform/async/SystemClock.hpp"
#include "platform/process/RunAsync.hpp"
#include "support/Await.hpp"

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <vector>

namespace Velmorant::Tests::Support {
namespace {

constexpr auto OpensslTimeLimit = std::chrono::seconds(60);

void RunOpenssl(const std::filesystem::path& folder, std::vector<std::string> arguments) {
    Platform::Process::ProcessStartInfo info;
    info.Program = "openssl";
    info.Arguments = std::move(arguments);
    info.WorkingDirectory = folder;
    // Past the run's own limit, so a hanging openssl ends in the run's own time-out.
    const auto outcome = Await(
        Platform::Process::RunAsync(info, std::nullopt, OpensslTimeLimit, Platform::Async::SystemClock::Instance()),
        Platform::Async::SharedExecutor(), 2 * OpensslTimeLimit);
    if (outcome.Exit.ExitCode != 0) {
        std::string command = "openssl";
        for (const auto& a : info.Arguments) {
            command += " " + a;
        }
        throw std::runtime_error("test certificate authority: " + command + " failed: " + outcome.StandardError);
    }
}

}  // namespace

TestCertificateAuthority::TestCertificateAuthority() {
    auto pattern = (std::filesystem::temp_directory_path() / "velmorant-test-ca-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("test certificate authority: mkdtemp failed");
    }
    folder_ = pattern;
    try {
        RunOpenssl(folder_,
                   {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2",
                    "-subj", "/CN=Velmorant Test CA", "-keyout", "ca.key", "-out", "ca.pem", "-addext",
                    "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
        Issue("server", "DNS:localhost,IP:127.0.0.1");
    } catch (...) {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
        throw;
    }
}

TestCertificateAuthority::~TestCertificateAuthority() {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
}

IssuedCertificate TestCertificateAuthority::Issue(const std::string& name, const std::string& subjectAltName) const {
    std::ofstream(folder_ / (name + ".ext"))
        << "subjectAltName=" << subjectAltName << "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
    RunOpenssl(folder_, {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-subj",
                         "/CN=" + name, "-keyout", name + ".key", "-out", name + ".csr"});
    RunOpenssl(folder_,
               {"x509", "-req", "-days", "2", "-in", name + ".csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAserial",
                name + ".srl", "-CAcreateserial", "-extfile", name + ".ext", "-out", name + ".pem"});
    return {(folder_ / (name + ".pem")).string(), (folder_ / (name + ".key")).string()};
}

void TestCertificateAuthority::TrustInThisProcess() const {
    setenv("SSL_CERT_FILE", CaFile().c_str(), 1);
    setenv("SSL_CERT_DIR", folder_.c_str(), 1);
}

}  // namespace Velmorant::Tests::Support
