// Error text for log entries.
#include "platform/log/ExceptionText.hpp"

#include "platform/log/LogValue.hpp"

#include <cxxabi.h>
#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace Platform::Log {

namespace {

std::string TypeName(const std::type_info& type) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                     std::free);
    std::string name = status == 0 && demangled ? std::string(demangled.get()) : std::string(type.name());
    // std::throw_with_nested wraps the thrown type in a library-internal template: show the type
    // that was thrown.
    constexpr std::string_view Wrapper = "std::_Nested_exception<";
    if (name.starts_with(Wrapper) && name.ends_with('>')) {
        name = name.substr(Wrapper.size(), name.size() - Wrapper.size() - 1);
    }
    return name;
}

void AppendMultiline(std::string& out, std::string_view text) {
    std::size_t start = 0;
    for (;;) {
        auto end = text.find('\n', start);
        AppendEscaped(out, text.substr(start, end == std::string_view::npos ? end : end - start));
        if (end == std::string_view::npos) {
            return;
        }
        out += '\n';
        start = end + 1;
    }
}

void Describe(std::string& out, const std::exception_ptr& error, int depth) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        out += TypeName(typeid(e));
        out += ": ";
        AppendMultiline(out, e.what());
        if (depth < 16) {
            if (auto nested = dynamic_cast<const std::nested_exception*>(&e); nested && nested->nested_ptr()) {
                out += "\n ---> ";
                Describe(out, nested->nested_ptr(), depth + 1);
            }
        }
    } catch (...) {
        out += "unknown error";
    }
}

}  // namespace

std::string DescribeException(const std::exception_ptr& error) {
    std::string out;
    if (error) {
        Describe(out, error, 0);
    }
    return out;
}

std::string ExceptionMessage(const std::exception_ptr& error) {
    if (!error) {
        return "no error";
    }
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

}  // namespace Platform::Log
