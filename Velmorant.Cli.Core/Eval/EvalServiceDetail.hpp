// Helpers shared by the evaluation engine's source files; not part of its interface.
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "platform/async/CancelToken.hpp"
#include "platform/async/OperationCancelledException.hpp"

namespace Velmorant::Cli::Core::Eval::Detail {

// Every occurrence, left to right; the inserted value is not searched again.
void ReplaceAll(std::string& text, std::string_view placeholder, std::string_view value);

}  // namespace Velmorant::Cli::Core::Eval::Detail
