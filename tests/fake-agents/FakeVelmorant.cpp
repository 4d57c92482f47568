// A stand-in for the velmorant companion in tests: records its arguments, VELMORANT_URL and what
// its standard streams are into "<folder of argv[0]>/velmorant-<pid>.txt", then writes to its
// standard output and error as the real one would. Single-threaded; one process per run.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace {

std::string Describe(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return "closed";
    if (S_ISCHR(info.st_mode)) return "char";
    if (S_ISFIFO(info.st_mode)) return "pipe";
    return "other";
}

}  // namespace

int main(int argc, char** argv) {
    std::string self = argv[0];
    const auto slash = self.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : self.substr(0, slash);
    const std::string path = folder + "/velmorant-" + std::to_string(::getpid()) + ".txt";
    std::string text;
    for (int i = 1; i < argc; ++i) text += "arg=" + std::string(argv[i]) + "\n";
    const char* url = std::getenv("VELMORANT_URL");
    text += "url=" + std::string(url != nullptr ? url : "(unset)") + "\n";
    text += "stdin=" + Describe(0) + " stdout=" + Describe(1) + " stderr=" + Describe(2) + "\n";
    {
        std::ofstream out(path + ".tmp", std::ios::binary | std::ios::trunc);
        out << text;
    }
    std::rename((path + ".tmp").c_str(), path.c_str());
    // A closed pipe here would end the program with SIGPIPE before its work.
    const std::string line = "generating what's done\n";
    if (::write(1, line.data(), line.size()) < 0 || ::write(2, line.data(), line.size()) < 0) return 3;
    return 0;
}
