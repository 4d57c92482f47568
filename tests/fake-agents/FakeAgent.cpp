// A stand-in for the claude and codex programs in tests: records how it was started, then acts out
// one scenario on its terminal. Single-threaded; one process per run.
//
// The vendor is its program name ("codex" when the name holds it, else "claude"). The scenario is
// FAKE_AGENT_SCENARIO, else the first line of the file FAKE_AGENT_SCENARIO_FILE, else an argument
// holding "fake-scenario=<name>", else "echo". FAKE_AGENT_RECORD names the record file (a name
// ending in "/" is a folder: the file is "<pid>.txt" in it).
//
// Scenarios:
//   echo           "READY", then "ECHO:<line>" per line; "/exit" prints "BYE" and exits 0; "perm"
//                  asks the permission bridge with its vendor's hook body (FAKE_AGENT_PERMISSION_BODY
//                  replaces it); SIGWINCH prints "SIZE <rows> <cols>"
//   ignore-exit    as echo, but "/exit" is only echoed
//   ignore-term    as ignore-exit, and SIGTERM is ignored
//   error          a red error line on standard error, exit 1
//   exit:<n>       exits at once with code n, printing nothing
//   silent         no echo, no output; exits 0 on "/exit"
//   flood          2.5 MiB of numbered lines with a UTF-8 character and an escape sequence each
//                  split across two writes, then "FLOOD-END", exit 0
//   binary         raw terminal, FAKE_AGENT_BYTES pseudo-random bytes from FAKE_AGENT_SEED in writes
//                  of varying size, exit 0
//   binary-on-input as binary, but after "READY" it waits for one typed byte, so many agents can
//                  be made to flood at once
//   grandchild     starts a grandchild that ignores SIGHUP and keeps the terminal open for 600 s,
//                  prints "GRANDCHILD <pid>", exits 0
//   no-read        raw terminal, "READY", then never reads its input; "INPUT" once the first typed
//                  byte is waiting in it, so a test knows a write has reached the terminal
//   perm           asks the permission bridge at once, then as echo
//   early:<n>:<ms>[:<hold>]
//                  "HELLO" at once, then nothing for <ms> milliseconds, exit code n; with <hold>, it
//                  leaves a silent grandchild in a session of its own (out of reach of a kill of the
//                  program's group) that keeps the terminal open for <hold> milliseconds from the start
//                  ("grandchild=<pid>" in the record)
//   late:<n>:<ms>  nothing for <ms> milliseconds, then "HELLO", exit code n
//   signal:<n>     ends itself with signal n, printing nothing
//   ticker:<ms>    "TICK <n>" every <ms> milliseconds, n counting from 1, until "/exit" (then "BYE")
//   count[:<n>]    raw terminal, lines of a counter (15 digits and "\n", so the byte at any offset is
//                  known) in writes of varying size, without end or for <n> bytes; ends the count
//                  at once when input is waiting, then "COUNT-END" and waits for "/exit" or a hang-up;
//                  with FAKE_AGENT_GATE set, "READY" first and the count only once that file exists
//   spew           raw terminal, SIGTERM ignored, prints without end and never reads
//   hold           as ignore-term, with SIGHUP ignored too, after starting a grandchild that ignores
//                  both and keeps the terminal open for 600 s ("GRANDCHILD <pid>")
//   linger         as ignore-term, with SIGHUP ignored too, and it stays 600 s more once its
//                  terminal has hung up
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

volatile sig_atomic_t resized = 0;

void OnWinch(int) { resized = 1; }

void WriteAll(int fd, const std::string& text) {
    std::size_t offset = 0;
    while (offset < text.size()) {
        const ssize_t n = ::write(fd, text.data() + offset, text.size() - offset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        offset += static_cast<std::size_t>(n);
    }
}

void Say(const std::string& text) { WriteAll(STDOUT_FILENO, text); }

std::string Env(const char* name, const std::string& fallback = "") {
    const char* value = std::getenv(name);
    return value != nullptr ? value : fallback;
}

std::string Vendor(const char* argv0) {
    std::string name = argv0;
    const auto slash = name.rfind('/');
    if (slash != std::string::npos) name = name.substr(slash + 1);
    return name.find("codex") != std::string::npos ? "codex" : "claude";
}

std::string Scenario(int argc, char** argv) {
    if (auto named = Env("FAKE_AGENT_SCENARIO"); !named.empty()) return named;
    if (auto file = Env("FAKE_AGENT_SCENARIO_FILE"); !file.empty()) {
        std::ifstream in(file);
        std::string line;
        if (std::getline(in, line) && !line.empty()) return line;
    }
    const std::string marker = "fake-scenario=";
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        const auto at = argument.find(marker);
        if (at == std::string::npos) continue;
        const auto begin = at + marker.size();
        const auto end = argument.find_first_of(" \t\r\n", begin);
        return argument.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    }
    return "echo";
}

std::vector<int> OpenDescriptors() {
    std::vector<int> fds;
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return fds;
    const int own = ::dirfd(dir);
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        const int fd = std::atoi(entry->d_name);
        if (fd != own) fds.push_back(fd);
    }
    ::closedir(dir);
    std::sort(fds.begin(), fds.end());
    return fds;
}

std::string RecordPath() {
    std::string path = Env("FAKE_AGENT_RECORD");
    if (!path.empty() && path.back() == '/') path += std::to_string(::getpid()) + ".txt";
    return path;
}

// Written beside the final name and renamed, so a test never reads half a record.
void AppendRecord(const std::string& lines) {
    const auto path = RecordPath();
    if (path.empty()) return;
    std::string previous;
    {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream content;
        content << in.rdbuf();
        previous = content.str();
    }
    const auto temporary = path + ".tmp-" + std::to_string(::getpid());
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << previous << lines;
    }
    std::rename(temporary.c_str(), path.c_str());
}

void Record(int argc, char** argv, const std::string& vendor, const std::string& scenario) {
    std::ostringstream out;
    out << "pid=" << ::getpid() << "\n";
    out << "vendor=" << vendor << "\n";
    out << "scenario=" << scenario << "\n";
    out << "argc=" << argc << "\n";
    for (int i = 0; i < argc; ++i) out << "argv[" << i << "]=" << argv[i] << "\n";
    char cwd[4096];
    out << "cwd=" << (::getcwd(cwd, sizeof cwd) != nullptr ? cwd : "?") << "\n";
    struct winsize size {};
    if (::ioctl(STDIN_FILENO, TIOCGWINSZ, &size) == 0) out << "winsize=" << size.ws_row << " " << size.ws_col << "\n";
    out << "isatty=" << (::isatty(STDIN_FILENO) ? 1 : 0) << (::isatty(STDOUT_FILENO) ? 1 : 0)
        << (::isatty(STDERR_FILENO) ? 1 : 0) << "\n";
    out << "sid=" << ::getsid(0) << " pgid=" << ::getpgrp() << "\n";
    out << "fds=";
    const auto fds = OpenDescriptors();
    for (std::size_t i = 0; i < fds.size(); ++i) out << (i ? "," : "") << fds[i];
    out << "\n";
    sigset_t blocked;
    ::sigprocmask(SIG_SETMASK, nullptr, &blocked);
    struct sigaction pipe {};
    ::sigaction(SIGPIPE, nullptr, &pipe);
    out << "sigpipe-ignored=" << (pipe.sa_handler == SIG_IGN ? 1 : 0)
        << " sigterm-blocked=" << sigismember(&blocked, SIGTERM) << "\n";
    for (char** entry = environ; *entry != nullptr; ++entry) out << "env " << *entry << "\n";
    AppendRecord(out.str());
}

void RawMode() {
    struct termios mode {};
    if (::tcgetattr(STDIN_FILENO, &mode) != 0) return;
    ::cfmakeraw(&mode);
    ::tcsetattr(STDIN_FILENO, TCSANOW, &mode);
}

void NoEcho() {
    struct termios mode {};
    if (::tcgetattr(STDIN_FILENO, &mode) != 0) return;
    mode.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(STDIN_FILENO, TCSANOW, &mode);
}

void ReportSize() {
    struct winsize size {};
    ::ioctl(STDIN_FILENO, TIOCGWINSZ, &size);
    Say("SIZE " + std::to_string(size.ws_row) + " " + std::to_string(size.ws_col) + "\n");
}

std::string JsonString(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// What each program's own hook posts: codex sends its turn's context and a dashed session id.
std::string PermissionBody(const std::string& vendor) {
    if (vendor != "codex")
        return R"({"session_id":"fake-session","hook_event_name":"PermissionRequest",)"
               R"("tool_name":"Bash","tool_input":{"command":"ls"}})";
    char cwd[4096];
    const std::string folder = ::getcwd(cwd, sizeof cwd) != nullptr ? cwd : "";
    return R"({"session_id":"0199a213-81c0-7800-8aa1-bbab2a035a53","transcript_path":null,"cwd":)" +
           JsonString(folder) +
           R"(,"hook_event_name":"PermissionRequest","model":"gpt-5-codex","turn_id":"turn-1",)"
           R"("tool_name":"Bash","tool_input":{"command":"ls -la","description":"list the worktree"}})";
}

// curl with the hook's JSON body; its answer goes straight to the terminal after "PERMISSION:".
void AskPermission(const std::string& vendor) {
    const std::string url = Env("VELMORANT_DAEMON_URL") + "/" + vendor + "/permission-request";
    const std::string body = Env("FAKE_AGENT_PERMISSION_BODY", PermissionBody(vendor));
    std::vector<std::string> arguments = {"curl",          "-sS", "-X", "POST", "-H", "Content-Type: application/json",
                                          "--data-binary", body,  url};
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    Say("PERMISSION:");
    pid_t pid = -1;
    if (::posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) == 0) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    Say("\n");
}

int EchoLoop(const std::string& vendor, bool exitOnCommand, bool silent) {
    struct sigaction winch {};
    winch.sa_handler = OnWinch;
    ::sigaction(SIGWINCH, &winch, nullptr);  // no SA_RESTART: a resize interrupts the read
    if (silent) NoEcho();
    if (!silent) Say("READY\n");
    std::string pending;
    char buffer[4096];
    for (;;) {
        if (resized) {
            resized = 0;
            if (!silent) ReportSize();
        }
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return 0;
        pending.append(buffer, static_cast<std::size_t>(n));
        for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
            std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line == "/exit" && exitOnCommand) {
                if (!silent) Say("BYE\n");
                return 0;
            }
            if (silent) continue;
            if (line == "perm") {
                AskPermission(vendor);
                continue;
            }
            Say("ECHO:" + line + "\n");
        }
    }
}

int Flood() {
    std::string block;
    for (int line = 0; block.size() < 64 * 1024; ++line) block += "flood line " + std::to_string(line) + " ....\n";
    std::size_t written = 0;
    while (written < 5 * 512 * 1024) {
        Say(block);
        written += block.size();
    }
    // Split across writes on purpose: the reader must not assume whole characters or sequences.
    Say("caf\xC3");
    ::usleep(20000);
    Say("\xA9 \x1B[3");
    ::usleep(20000);
    Say("1mRED\x1B[0m\n");
    Say("FLOOD-END\n");
    return 0;
}

int Binary(bool afterInput) {
    RawMode();
    const auto total = std::strtoull(Env("FAKE_AGENT_BYTES", "100000").c_str(), nullptr, 10);
    std::uint64_t state = std::strtoull(Env("FAKE_AGENT_SEED", "1").c_str(), nullptr, 10) | 1;
    auto next = [&state] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    std::string bytes;
    bytes.reserve(total);
    while (bytes.size() < total) bytes.push_back(static_cast<char>(next() & 0xFF));
    // The bytes are made before the wait, so the flood starts with the typed byte.
    if (afterInput) {
        Say("READY\r\n");
        char byte = 0;
        while (::read(STDIN_FILENO, &byte, 1) < 0 && errno == EINTR) {
        }
    }
    std::size_t offset = 0;
    std::uint64_t sizes = 7;
    while (offset < bytes.size()) {
        sizes = sizes * 6364136223846793005ULL + 1442695040888963407ULL;
        const std::size_t size = std::min<std::size_t>(1 + (sizes >> 33) % 9000, bytes.size() - offset);
        WriteAll(STDOUT_FILENO, bytes.substr(offset, size));
        offset += size;
    }
    // Raw mode stays until the terminal closes, so nothing of the data is translated.
    return 0;
}

int Grandchild() {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::signal(SIGHUP, SIG_IGN);
        for (int i = 0; i < 600; ++i) ::sleep(1);
        ::_exit(0);
    }
    AppendRecord("grandchild=" + std::to_string(pid) + "\n");
    Say("GRANDCHILD " + std::to_string(pid) + "\n");
    return 0;
}

int Ticker(int millis) {
    NoEcho();
    std::string pending;
    for (long tick = 1;; ++tick) {
        Say("TICK " + std::to_string(tick) + "\n");
        struct pollfd input {
            STDIN_FILENO, POLLIN, 0
        };
        if (::poll(&input, 1, millis) <= 0) continue;
        char buffer[256];
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n <= 0) return 0;
        pending.append(buffer, static_cast<std::size_t>(n));
        if (pending.find("/exit") != std::string::npos) {
            Say("BYE\n");
            return 0;
        }
    }
}

int NoRead() {
    RawMode();
    Say("READY\r\n");
    for (;;) {
        int waiting = 0;
        if (::ioctl(STDIN_FILENO, FIONREAD, &waiting) == 0 && waiting > 0) break;
        ::usleep(2000);
    }
    Say("INPUT\r\n");
    for (;;) ::pause();
}

// False once the terminal is gone, so an orphaned writer ends instead of spinning.
bool WriteOrEnd(const std::string& text) {
    std::size_t offset = 0;
    while (offset < text.size()) {
        const ssize_t n = ::write(STDOUT_FILENO, text.data() + offset, text.size() - offset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        offset += static_cast<std::size_t>(n);
    }
    return true;
}

// Line k of the count sits at offset 16 * k; a test checks what it saw against that alone.
int Count(const std::string& limit) {
    RawMode();
    if (const auto gate = Env("FAKE_AGENT_GATE"); !gate.empty()) {
        Say("READY\n");
        while (::access(gate.c_str(), F_OK) != 0) ::usleep(10000);
    }
    const auto total = limit.empty() ? ~std::uint64_t{0} : std::strtoull(limit.c_str(), nullptr, 10);
    std::uint64_t written = 0;
    std::uint64_t line = 0;
    std::uint64_t sizes = 11;
    std::string block;
    while (written < total) {
        int waiting = 0;
        if (::ioctl(STDIN_FILENO, FIONREAD, &waiting) == 0 && waiting > 0) break;
        sizes = sizes * 6364136223846793005ULL + 1442695040888963407ULL;
        const std::uint64_t size = std::min<std::uint64_t>(1 + (sizes >> 33) % 12000, total - written);
        block.clear();
        while (block.size() < size + 16) {
            char text[17];
            std::snprintf(text, sizeof text, "%015llu\n", static_cast<unsigned long long>(line++));
            block += text;
        }
        // Whole lines are made, then cut to the write's size; the cut-off tail starts the next write.
        const auto offsetInLine = written % 16;
        if (!WriteOrEnd(block.substr(offsetInLine, size))) return 0;
        written += size;
        line = written / 16;
    }
    Say("COUNT-END\n");
    AppendRecord("count-end=" + std::to_string(written) + "\n");
    std::string typed;
    char buffer[256];
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return 0;
        typed.append(buffer, static_cast<std::size_t>(n));
        if (typed.find("/exit") != std::string::npos) return 0;
    }
}

int Spew() {
    RawMode();
    ::signal(SIGTERM, SIG_IGN);
    const std::string line = "spew spew spew spew spew spew spew spew spew spew spew spew spew\r\n";
    while (WriteOrEnd(line)) {
    }
    return 0;
}

int Hold(const std::string& vendor) {
    ::signal(SIGTERM, SIG_IGN);
    ::signal(SIGHUP, SIG_IGN);
    const pid_t pid = ::fork();
    if (pid == 0) {
        for (int i = 0; i < 600; ++i) ::sleep(1);
        ::_exit(0);
    }
    AppendRecord("grandchild=" + std::to_string(pid) + "\n");
    Say("GRANDCHILD " + std::to_string(pid) + "\n");
    return EchoLoop(vendor, false, false);
}

// An agent that outlives its terminal: only a signal it cannot ignore ends it.
int Linger(const std::string& vendor) {
    ::signal(SIGTERM, SIG_IGN);
    ::signal(SIGHUP, SIG_IGN);
    EchoLoop(vendor, false, false);
    for (int i = 0; i < 600; ++i) ::sleep(1);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string vendor = Vendor(argv[0]);
    const std::string scenario = Scenario(argc, argv);
    Record(argc, argv, vendor, scenario);

    if (scenario == "echo") return EchoLoop(vendor, true, false);
    if (scenario == "ignore-exit") return EchoLoop(vendor, false, false);
    if (scenario == "ignore-term") {
        ::signal(SIGTERM, SIG_IGN);
        return EchoLoop(vendor, false, false);
    }
    if (scenario == "perm") {
        AskPermission(vendor);
        return EchoLoop(vendor, true, false);
    }
    if (scenario == "silent") return EchoLoop(vendor, true, true);
    if (scenario == "error") {
        WriteAll(STDERR_FILENO, "\x1B[31mError: the fake agent failed on purpose\x1B[0m\n");
        return 1;
    }
    if (scenario.rfind("exit:", 0) == 0) return std::atoi(scenario.c_str() + 5);
    if (scenario == "flood") return Flood();
    if (scenario == "binary") return Binary(false);
    if (scenario == "binary-on-input") return Binary(true);
    if (scenario == "grandchild") return Grandchild();
    if (scenario == "no-read") return NoRead();
    if (scenario.rfind("early:", 0) == 0 || scenario.rfind("late:", 0) == 0) {
        const bool early = scenario[0] == 'e';
        const auto rest = scenario.substr(scenario.find(':') + 1);
        const int code = std::atoi(rest.c_str());
        const auto colon = rest.find(':');
        const long millis = colon == std::string::npos ? 0 : std::atol(rest.c_str() + colon + 1);
        const auto holdColon = colon == std::string::npos ? std::string::npos : rest.find(':', colon + 1);
        if (early) Say("HELLO\n");
        if (early && holdColon != std::string::npos) {
            // The program exits only once the grandchild has left its group, or the group's kill at
            // the exit could still reach it.
            int left[2];
            if (::pipe(left) != 0) return 99;
            const pid_t pid = ::fork();
            if (pid == 0) {
                ::close(left[0]);
                ::setsid();
                (void)!::write(left[1], "x", 1);
                ::close(left[1]);
                ::usleep(static_cast<useconds_t>(std::atol(rest.c_str() + holdColon + 1)) * 1000);
                ::_exit(0);
            }
            ::close(left[1]);
            char byte = 0;
            while (::read(left[0], &byte, 1) < 0 && errno == EINTR) {
            }
            ::close(left[0]);
            AppendRecord("grandchild=" + std::to_string(pid) + "\n");
        }
        ::usleep(static_cast<useconds_t>(millis) * 1000);
        if (!early) Say("HELLO\n");
        return code;
    }
    if (scenario.rfind("ticker:", 0) == 0) return Ticker(std::atoi(scenario.c_str() + 7));
    if (scenario == "spew") return Spew();
    if (scenario == "hold") return Hold(vendor);
    if (scenario == "linger") return Linger(vendor);
    if (scenario == "count" || scenario.rfind("count:", 0) == 0)
        return Count(scenario.size() > 6 ? scenario.substr(6) : std::string());
    if (scenario.rfind("signal:", 0) == 0) {
        const int number = std::atoi(scenario.c_str() + 7);
        ::signal(number, SIG_DFL);
        ::raise(number);
        return 0;
    }
    WriteAll(STDERR_FILENO, "fake agent: unknown scenario '" + scenario + "'\n");
    return 2;
}
