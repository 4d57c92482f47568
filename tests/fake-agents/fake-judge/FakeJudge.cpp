// A stand-in for the headless claude program: takes its command line, records what it was started
// with and answers as the real one does in print mode with JSON output. Single-threaded.
//
// Environment:
//   FAKE_JUDGE_RECORD  folder: <pid>.argv (each argument NUL-terminated, so empty ones show),
//                      <pid>.cwd, <pid>.env (the variables the runner sets or removes), <pid>.stdin
//   FAKE_JUDGE_STDOUT  file printed as the answer instead of the judge's own
//   FAKE_JUDGE_STDERR  text written to standard error
//   FAKE_JUDGE_EXIT    exit code (0 by default)
//   FAKE_JUDGE_MODE    "sleep": starts a grandchild "sleep 600" (its pid in <record>/grandchild.pid)
//                      and sleeps; "stderr-first": 1 MiB to standard error before reading input;
//                      "close-stdin": closes its input at once and answers a second later;
//                      "self-kill": answers, then ends itself with SIGTERM;
//                      "close-stdin-hang": as "sleep", with its input closed (in the grandchild too)
//   FAKE_JUDGE_RETRO   "garbage": the retrospective answer is not JSON; "fail": it exits 1;
//                      "hold": the retrospective answers once <record>/release exists (120 s at most)
// The judge's own answer reads markers from the prompt: FAKE-SCORE=<n> (4 by default),
// FAKE-FACT=<text>; FAKE-TURNS=<n>, FAKE-SLEEP-MS=<n>, FAKE-FAIL (exit 1, text on stderr).
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <chrono>
#include <vector>
#include <unistd.h>
#include <sys/wait.h>

namespace {

std::string Env(const char* name, std::string fallback = {}) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::string(value) : fallback;
}

std::string ReadAll(std::istream& in) { return {std::istreambuf_iterator<char>(in), {}}; }

std::string Escape(const std::string& text) {
    std::string out;
    for (const char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    char buffer[8];
                    std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
                    out += buffer;
                } else {
                    out += c;
                }
        }
    }
    return out;
}

// The text after `marker` up to the first of `stops`, when the marker is there.
bool Marker(const std::string& prompt, const std::string& marker, const char* stops, std::string& value) {
    const auto at = prompt.find(marker);
    if (at == std::string::npos) return false;
    const auto start = at + marker.size();
    const auto end = prompt.find_first_of(stops, start);
    value = prompt.substr(start, end == std::string::npos ? std::string::npos : end - start);
    return true;
}

std::string Envelope(const std::string& structured, int turns) {
    return "{\"type\":\"result\",\"subtype\":\"success\",\"is_error\":false,\"num_turns\":" + std::to_string(turns) +
           ",\"result\":\"\",\"session_id\":\"fake-session\",\"total_cost_usd\":0.01,\"structured_output\":" +
           structured +
           ",\"modelUsage\":{\"claude-fake\":{\"inputTokens\":100,\"outputTokens\":20,"
           "\"cacheReadInputTokens\":0,\"cacheCreationInputTokens\":0}}}";
}

int Judge(const std::string& prompt) {
    if (prompt.find("# Per-question verdicts") != std::string::npos) {
        const std::string retro = Env("FAKE_JUDGE_RETRO");
        if (retro == "fail") {
            std::cerr << "retrospective refused";
            return 1;
        }
        if (retro == "garbage") {
            std::cout << "{\"type\":\"result\",\"result\":\"not json at all\",\"num_turns\":1}";
            return 0;
        }
        if (retro == "hold") {
            const std::string release = Env("FAKE_JUDGE_RECORD") + "/release";
            for (int i = 0; i < 6000 && ::access(release.c_str(), F_OK) != 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        std::cout << Envelope(
            "{\"overall\":\"A tidy session.\",\"strengths\":[\"Ran the tests.\"],\"issues\":[],"
            "\"suggestions\":[\"Run the tests before reporting done.\"]}",
            3);
        return 0;
    }
    std::string value;
    if (Marker(prompt, "FAKE-SLEEP-MS=", " ;\n\"", value))
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(value.c_str())));
    if (prompt.find("FAKE-FAIL") != std::string::npos) {
        std::cerr << "judge failed on purpose";
        std::cout << "plain failure text";
        return 1;
    }
    std::string category;
    std::string id;
    Marker(prompt, "Category: `", "`", category);
    Marker(prompt, "Question id: `", "`", id);
    int score = 4;
    if (Marker(prompt, "FAKE-SCORE=", " ;\n\"", value)) score = std::atoi(value.c_str());
    int turns = 1;
    if (Marker(prompt, "FAKE-TURNS=", " ;\n\"", value)) turns = std::atoi(value.c_str());
    std::string fact = "null";
    if (Marker(prompt, "FAKE-FACT=", ";\n\"", value)) fact = "\"" + Escape(value) + "\"";
    const std::string recommendation = score < 4 ? "\"Ask for the tests to be run.\"" : "null";
    std::cout << Envelope("{\"category\":\"" + Escape(category) + "\",\"question_id\":\"" + Escape(id) +
                              "\",\"score\":" + std::to_string(score) +
                              ",\"verdict\":\"pass\",\"finding\":\"Looked fine.\",\"evidence\":null,"
                              "\"recommendation\":" +
                              recommendation + ",\"retain_fact\":" + fact + "}",
                          turns);
    return 0;
}

void Record(const std::string& folder, int argc, char** argv, const std::string& input) {
    const std::string base = folder + "/" + std::to_string(::getpid());
    {
        std::ofstream out(base + ".argv", std::ios::binary);
        for (int i = 0; i < argc; ++i) out << argv[i] << '\0';
    }
    {
        char cwd[4096];
        std::ofstream out(base + ".cwd", std::ios::binary);
        if (::getcwd(cwd, sizeof cwd) != nullptr) out << cwd;
    }
    {
        std::ofstream out(base + ".env", std::ios::binary);
        for (const char* name : {"VELMORANT_SKIP", "CLAUDECODE", "CLAUDE_CODE_ENTRYPOINT"}) {
            const char* value = std::getenv(name);
            out << name << '=' << (value != nullptr ? value : "<unset>") << '\n';
        }
    }
    std::ofstream(base + ".stdin", std::ios::binary) << input;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = Env("FAKE_JUDGE_MODE");
    const std::string record = Env("FAKE_JUDGE_RECORD");
    // The prompt comes as the argument after -p unless an option follows it there.
    const bool promptInArgs = argc > 2 && std::string(argv[1]) == "-p" && std::strncmp(argv[2], "--", 2) != 0;

    if (mode == "sleep" || mode == "close-stdin-hang") {
        const bool closeInput = mode == "close-stdin-hang";
        const pid_t grandchild = ::fork();
        if (grandchild == 0) {
            if (closeInput) ::close(STDIN_FILENO);
            ::execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        if (!record.empty()) std::ofstream(record + "/grandchild.pid") << grandchild;
        if (!record.empty()) Record(record, argc, argv, "");
        // Only once the records are written: the runner's write fails as soon as no reader is left.
        if (closeInput) ::close(STDIN_FILENO);
        ::sleep(600);
        return 0;
    }
    if (mode == "stderr-first") {
        const std::string flood(1 << 20, 'e');
        std::cerr << flood << std::flush;
    }
    std::string input;
    if (mode == "close-stdin") {
        ::close(STDIN_FILENO);
        std::this_thread::sleep_for(std::chrono::seconds(1));
    } else if (!promptInArgs) {
        input = ReadAll(std::cin);
    }
    if (!record.empty()) Record(record, argc, argv, input);

    const std::string stderrText = Env("FAKE_JUDGE_STDERR");
    if (!stderrText.empty()) std::cerr << stderrText;
    int code = std::atoi(Env("FAKE_JUDGE_EXIT", "0").c_str());
    const std::string stdoutFile = Env("FAKE_JUDGE_STDOUT");
    if (!stdoutFile.empty()) {
        std::ifstream file(stdoutFile, std::ios::binary);
        std::cout << ReadAll(file);
    } else {
        code = Judge(promptInArgs ? std::string(argv[2]) : input);
    }
    std::cout.flush();
    std::cerr.flush();
    if (mode == "self-kill") ::raise(SIGTERM);
    return code;
}
