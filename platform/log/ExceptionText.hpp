// The full text of an error attached to a log entry: type and message, then each nested cause
// on its own line after " ---> ". Control characters other than line feeds are escaped, since
// error messages often carry text from the server or an agent. Thread-safe.
#pragma once

#include <exception>
#include <string>

namespace Platform::Log {

std::string DescribeException(const std::exception_ptr& error);

// Only the error's message, unescaped: what() of a standard exception, "unknown error" for any
// other thrown value, "no error" for none.
std::string ExceptionMessage(const std::exception_ptr& error);

}  // namespace Platform::Log
