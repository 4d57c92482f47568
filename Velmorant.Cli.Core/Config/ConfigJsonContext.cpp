// The three tables' profiles: exact member names and the default escaping; only the writer table
// indents. Constants only.
#include "Velmorant.Cli.Core/Config/ConfigJsonContext.hpp"

namespace Velmorant::Cli::Core::Config {

namespace {

constexpr Platform::Json::JsonProfile CompactProfile{Platform::Json::NameMatching::Exact,
                                                     Platform::Json::Escaping::Default, false};
constexpr Platform::Json::JsonProfile IndentedProfile{Platform::Json::NameMatching::Exact,
                                                      Platform::Json::Escaping::Default, true};

}  // namespace

const ConfigJsonContext& ConfigJsonContext::Default() noexcept {
    static const ConfigJsonContext context(CompactProfile);
    return context;
}

const ProfileConfigJsonContext& ProfileConfigJsonContext::Default() noexcept {
    static const ProfileConfigJsonContext context(CompactProfile);
    return context;
}

const ProfileConfigJsonContextIndented& ProfileConfigJsonContextIndented::Default() noexcept {
    static const ProfileConfigJsonContextIndented context(IndentedProfile);
    return context;
}

}  // namespace Velmorant::Cli::Core::Config
