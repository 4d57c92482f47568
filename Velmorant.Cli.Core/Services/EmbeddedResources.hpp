// Text resources compiled into the core library (prompt templates and the companion's help texts),
// looked up by file name. Read-only data; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace Velmorant::Cli::Core {

class EmbeddedResources {
public:
    EmbeddedResources() = delete;

    // The whole text of a resource such as "prompt-review.txt" (exact, case-sensitive name), without
    // a leading byte-order mark. Throws std::logic_error
    // "Embedded resource 'Velmorant.Cli.Core.Resources.<name>' not found" for any other name.
    static std::string Load(std::string_view fileName);
};

}  // namespace Velmorant::Cli::Core
