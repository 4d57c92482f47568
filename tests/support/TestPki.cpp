// See TestPki.hpp. The authorities live until the process ends.
#include "support/TestPki.hpp"

#include "support/TestCertificateAuthority.hpp"

namespace Velmorant::Tests::Support {

const TestPki& TestPki::Get() {
    static const TestCertificateAuthority trusted;
    static const TestCertificateAuthority other;
    static const TestPki pki = [] {
        auto wrongHost = trusted.Issue("wronghost", "DNS:other.example");
        trusted.TrustInThisProcess();
        return TestPki{trusted.CaFile(),        trusted.ServerCertificateFile(),
                       trusted.ServerKeyFile(), other.ServerCertificateFile(),
                       other.ServerKeyFile(),   wrongHost.CertificateFile,
                       wrongHost.KeyFile};
    }();
    return pki;
}

}  // namespace Velmorant::Tests::Support
