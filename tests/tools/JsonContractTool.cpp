// json-contract ENTRY [--hub]: reads one JSON document from standard input as the named entry of
// the contract table and writes it back compactly under the same profile; on a read failure it
// prints the error and exits 1. Single-threaded.
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>

#include "Velmorant.Cli.Core/Contracts/VelmorantJsonContext.hpp"

namespace {

using Velmorant::Cli::Core::VelmorantJsonContext;

int Usage() {
    std::cerr << "usage: json-contract ENTRY [--hub] < document.json\nentries:";
    for (const auto& entry : VelmorantJsonContext::Entries()) std::cerr << ' ' << entry.Name;
    std::cerr << '\n';
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string_view name;
    bool hub = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--hub") {
            hub = true;
        } else if (name.empty() && !arg.starts_with("-")) {
            name = arg;
        } else {
            return Usage();
        }
    }
    if (name.empty()) return Usage();
    const auto* entry = VelmorantJsonContext::FindEntry(name);
    if (entry == nullptr) {
        std::cerr << "json-contract: no entry named '" << name << "'\n";
        return Usage();
    }
    const std::string input{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
    const auto& profile = hub ? VelmorantJsonContext::HubProfile() : VelmorantJsonContext::OwnProfile();
    try {
        std::cout << entry->RoundTrip(profile, input) << '\n';
    } catch (const Platform::Json::JsonException& e) {
        std::cerr << e.what() << '\n';
        return 1;
    }
    return 0;
}
