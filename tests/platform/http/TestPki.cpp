// Test certificate authority: openssl run as a child of the test, files in a temporary folder.
#include "platform/http/TestPki.hpp"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <fstream>

namespace Platform::Http::Testing {
namespace {

void Run(const std::string& command) {
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) {
        throw std::runtime_error("openssl failed: " + command);
    }
}

void MakeCa(const std::string& dir, const std::string& name) {
    Run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=" + name + " -keyout " + dir + "/" + name +
        ".key -out " + dir + "/" + name + ".pem -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign");
}

void MakeLeaf(const std::string& dir, const std::string& name, const std::string& ca, const std::string& san) {
    const auto ext = dir + "/" + name + ".ext";
    std::ofstream(ext) << "subjectAltName=" << san << "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
    Run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=" + name + " -keyout " + dir + "/" + name + ".key -out " +
        dir + "/" + name + ".csr");
    Run("openssl x509 -req -days 2 -in " + dir + "/" + name + ".csr -CA " + dir + "/" + ca + ".pem -CAkey " + dir +
        "/" + ca + ".key -CAcreateserial -extfile " + ext + " -out " + dir + "/" + name + ".pem");
}

} // namespace

const TestPki& TestPki::Get() {
    static const TestPki pki = [] {
        TestPki p;
        auto base = std::filesystem::temp_directory_path() / "velmorant-http-pki-XXXXXX";
        std::string pattern = base.string();
        if (mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        p.Folder = pattern;
        MakeCa(p.Folder, "ca");
        MakeCa(p.Folder, "otherca");
        MakeLeaf(p.Folder, "server", "ca", "DNS:localhost,IP:127.0.0.1");
        MakeLeaf(p.Folder, "untrusted", "otherca", "DNS:localhost,IP:127.0.0.1");
        MakeLeaf(p.Folder, "wronghost", "ca", "DNS:other.example");
        p.CaFile = p.Folder + "/ca.pem";
        p.ServerCert = p.Folder + "/server.pem";
        p.ServerKey = p.Folder + "/server.key";
        p.UntrustedCert = p.Folder + "/untrusted.pem";
        p.UntrustedKey = p.Folder + "/untrusted.key";
        p.WrongHostCert = p.Folder + "/wronghost.pem";
        p.WrongHostKey = p.Folder + "/wronghost.key";
        setenv("SSL_CERT_FILE", p.CaFile.c_str(), 1);
        setenv("SSL_CERT_DIR", p.Folder.c_str(), 1);
        static const std::string* folder = new std::string(p.Folder);
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(*folder, ignored);
        });
        return p;
    }();
    return pki;
}

} // namespace Platform::Http::Testing
