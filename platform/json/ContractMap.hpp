// String-keyed maps as contract members: a JSON object read into entries that keep the file's
// order, and written back in that order. Immutable once built (held through a shared pointer to
// const): safe to share between threads.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json/Contract.hpp"

namespace Platform::Json {

// Keys compare exactly (case-sensitive). A key that occurs twice keeps its first place and its
// last value, as a map filled member by member would.
template <class V>
class OrderedMap {
public:
    using Entry = std::pair<std::string, V>;

    OrderedMap() = default;
    explicit OrderedMap(std::vector<Entry> entries) {
        for (auto& [key, value] : entries) Set(std::move(key), std::move(value));
    }

    const V* Find(std::string_view key) const noexcept {
        for (const auto& entry : entries_) {
            if (entry.first == key) return &entry.second;
        }
        return nullptr;
    }
    bool Contains(std::string_view key) const noexcept { return Find(key) != nullptr; }

    void Set(std::string key, V value) {
        for (auto& entry : entries_) {
            if (entry.first == key) {
                entry.second = std::move(value);
                return;
            }
        }
        entries_.emplace_back(std::move(key), std::move(value));
    }

    std::size_t size() const noexcept { return entries_.size(); }
    bool empty() const noexcept { return entries_.empty(); }
    auto begin() const noexcept { return entries_.begin(); }
    auto end() const noexcept { return entries_.end(); }

private:
    std::vector<Entry> entries_;
};

// A map member: null is an absent map, as with List.
template <class V>
using Map = std::shared_ptr<const OrderedMap<V>>;

template <class V>
Map<V> MakeMap(std::vector<typename OrderedMap<V>::Entry> entries = {}) {
    return std::make_shared<const OrderedMap<V>>(std::move(entries));
}

template <class V>
struct Converter<std::shared_ptr<const OrderedMap<V>>> {
    using MapType = std::shared_ptr<const OrderedMap<V>>;
    static std::string_view TypeName() {
        static const std::string name = "Dictionary<String, " + std::string(Converter<V>::TypeName()) + ">";
        return name;
    }
    static void Write(JsonWriter& writer, const MapType& map) {
        if (!map) {
            writer.Null();
            return;
        }
        writer.StartObject();
        for (const auto& [key, value] : *map) {
            writer.PropertyName(key);
            Converter<V>::Write(writer, value);
        }
        writer.EndObject();
    }
    static MapType Read(ReadContext& context) {
        JsonReader& reader = context.Reader;
        if (reader.Token() == TokenType::Null) return nullptr;
        if (reader.Token() != TokenType::StartObject) reader.ThrowConversionError(TypeName());
        auto map = std::make_shared<OrderedMap<V>>();
        while (true) {
            reader.Read();
            if (reader.Token() == TokenType::EndObject) break;
            std::string key = reader.GetString();
            reader.Read();
            map->Set(std::move(key), Converter<V>::Read(context));
        }
        return map;
    }
    static bool Equal(const MapType& a, const MapType& b) { return a == b; }  // identity, as lists
    static bool IsNull(const MapType& map) { return map == nullptr; }
    static void AppendText(std::string& out, const MapType& map) {
        if (map) out += TypeName();
    }
};

}  // namespace Platform::Json
