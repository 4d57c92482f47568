// The child's environment block: which entry a change reaches, and what it refuses.
#include "platform/process/EnvironmentBlock.hpp"

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>
#include <stdexcept>
#include <string>
#include <vector>

namespace Platform::Process {
namespace {

// The block's entries of the test's own variables, in order.
std::vector<std::string> Ours(const EnvironmentBlock& block) {
    std::vector<std::string> ours;
    std::copy_if(block.Entries().begin(), block.Entries().end(), std::back_inserter(ours),
                 [](const std::string& entry) { return entry.starts_with("VELMORANT_BLOCK"); });
    return ours;
}

TEST(EnvironmentBlock, ChangesReachOnlyEntriesOfTheWholeName) {
    ::setenv("VELMORANT_BLOCK", "copied", 1);
    ::setenv("VELMORANT_BLOCK_LONGER", "kept", 1);
    struct Case {
        const char* Name;
        std::function<void(EnvironmentBlock&)> Change;
        std::vector<std::string> Expected;
    };
    const Case cases[] = {
        {"a copy of the process environment",
         [](EnvironmentBlock&) {},
         {"VELMORANT_BLOCK=copied", "VELMORANT_BLOCK_LONGER=kept"}},
        {"set replaces where it stands, not a longer name",
         [](EnvironmentBlock& b) { b.Set("VELMORANT_BLOCK", "new"); },
         {"VELMORANT_BLOCK=new", "VELMORANT_BLOCK_LONGER=kept"}},
        {"set adds a name not there",
         [](EnvironmentBlock& b) { b.Set("VELMORANT_BLOCK_ADDED", "a=b"); },
         {"VELMORANT_BLOCK=copied", "VELMORANT_BLOCK_LONGER=kept", "VELMORANT_BLOCK_ADDED=a=b"}},
        {"append leaves the earlier entry first",
         [](EnvironmentBlock& b) { b.Append("VELMORANT_BLOCK", "later"); },
         {"VELMORANT_BLOCK=copied", "VELMORANT_BLOCK_LONGER=kept", "VELMORANT_BLOCK=later"}},
        {"set replaces only the first of two",
         [](EnvironmentBlock& b) {
             b.Append("VELMORANT_BLOCK", "later");
             b.Set("VELMORANT_BLOCK", "new");
         },
         {"VELMORANT_BLOCK=new", "VELMORANT_BLOCK_LONGER=kept", "VELMORANT_BLOCK=later"}},
        {"remove drops every entry of the name and no longer one",
         [](EnvironmentBlock& b) {
             b.Append("VELMORANT_BLOCK", "later");
             b.Remove("VELMORANT_BLOCK");
         },
         {"VELMORANT_BLOCK_LONGER=kept"}},
        {"remove of a prefix drops nothing",
         [](EnvironmentBlock& b) { b.Remove("VELMORANT_BLO"); },
         {"VELMORANT_BLOCK=copied", "VELMORANT_BLOCK_LONGER=kept"}},
        {"an empty value is a value",
         [](EnvironmentBlock& b) { b.Set("VELMORANT_BLOCK", ""); },
         {"VELMORANT_BLOCK=", "VELMORANT_BLOCK_LONGER=kept"}},
    };
    for (const auto& c : cases) {
        EnvironmentBlock block;
        c.Change(block);
        EXPECT_EQ(Ours(block), c.Expected) << c.Name;
        const auto pointers = block.Pointers();
        ASSERT_EQ(pointers.size(), block.Entries().size() + 1) << c.Name;
        EXPECT_EQ(pointers.back(), nullptr) << c.Name;
    }
    ::unsetenv("VELMORANT_BLOCK");
    ::unsetenv("VELMORANT_BLOCK_LONGER");
}

TEST(EnvironmentBlock, RefusesTextThatCannotReachAProgramAndStaysUnchanged) {
    using namespace std::string_literals;
    struct Case {
        const char* Name;
        std::string Variable;
        std::string Value;
    };
    const Case cases[] = {
        {"empty name", "", "x"},
        {"equals sign in the name", "VELMORANT_BLOCK=X", "x"},
        {"NUL in the name", "VELMORANT_\0BLOCK"s, "x"},
        {"NUL in the value", "VELMORANT_BLOCK", "a\0b"s},
    };
    for (const auto& c : cases) {
        EnvironmentBlock block;
        const auto before = block.Entries();
        EXPECT_THROW(block.Set(c.Variable, c.Value), std::invalid_argument) << c.Name;
        EXPECT_THROW(block.Append(c.Variable, c.Value), std::invalid_argument) << c.Name;
        EXPECT_EQ(block.Entries(), before) << c.Name;
    }
}

}  // namespace
}  // namespace Platform::Process
