// Member types and operators shared by every contract record of the core library.
// Type aliases and using-declarations only; nothing here has state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/json/Contract.hpp"

namespace Velmorant::Cli::Core {

using Platform::Json::DateTimeOffset;
using Platform::Json::HasText;
using Platform::Json::List;
using Platform::Json::MakeList;
using Platform::Json::MakeRef;
using Platform::Json::RawJson;
using Platform::Json::Ref;
using Platform::Json::Text;

// == compares records member by member (lists and raw values by identity); << prints the text
// form, with secrets masked.
using Platform::Json::RecordOperators::operator==;
using Platform::Json::RecordOperators::operator<<;

}  // namespace Velmorant::Cli::Core
