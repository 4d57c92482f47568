// An ordered list of HTTP header fields with case-insensitive names.
// A plain value type: not synchronised, copy it to share.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Platform::Http {

class HttpHeaders {
public:
    using Field = std::pair<std::string, std::string>;

    // Replaces every field of that name with one field.
    void Set(std::string_view name, std::string_view value);
    // Adds a field, keeping any of the same name.
    void Add(std::string_view name, std::string_view value);
    void Remove(std::string_view name);
    [[nodiscard]] std::optional<std::string> TryGet(std::string_view name) const;
    [[nodiscard]] bool Contains(std::string_view name) const;
    [[nodiscard]] const std::vector<Field>& Fields() const { return fields_; }
    [[nodiscard]] bool Empty() const { return fields_.empty(); }

    static bool NameEquals(std::string_view a, std::string_view b);

private:
    std::vector<Field> fields_;
};

}  // namespace Platform::Http
