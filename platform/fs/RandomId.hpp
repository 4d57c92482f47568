// Random identifiers from the kernel's random source.
// Stateless; safe to call from any thread.
#pragma once

#include <string>

namespace Platform::Fs {

// 128 random bits written as 32 lower-case hexadecimal digits, without separators.
std::string NewRandomId();

}  // namespace Platform::Fs
