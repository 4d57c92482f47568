// Compile-time JSON contracts for plain record structs: one description per record (members in
// order, wire names, required/secret/omit-if-null/computed flags) and one generic reader, writer,
// equality and text form that apply it under a runtime profile. Everything here is immutable
// (types, constants, pure functions): safe from any thread; a reader or writer belongs to one thread.
#pragma once

#include "platform/text/Ascii.hpp"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/json/ContractNaming.hpp"
#include "platform/json/DateTimeOffset.hpp"
#include "platform/json/JsonException.hpp"
#include "platform/json/JsonNode.hpp"
#include "platform/json/JsonReader.hpp"
#include "platform/json/JsonWriter.hpp"
#include "platform/json/RawJson.hpp"

namespace Platform::Json {

// Member types of records.
using Text = std::optional<std::string>;  // UTF-8; null is no value
inline bool HasText(const Text& text) noexcept { return text.has_value() && !text->empty(); }
template <class T>
using List = std::shared_ptr<const std::vector<T>>;  // null = absent list
template <class R>
using Ref = std::shared_ptr<const R>;  // a reference record, or absent

template <class T>
List<T> MakeList(std::vector<T> items = {}) {
    return std::make_shared<const std::vector<T>>(std::move(items));
}
template <class R>
Ref<R> MakeRef(R value) {
    return std::make_shared<const R>(std::move(value));
}

enum class NameMatching : std::uint8_t { Exact, IgnoreAsciiCase };

// The settings under which contracts read and write; nested values inherit them.
struct JsonProfile {
    NameMatching Names = NameMatching::Exact;
    Escaping Escape = Escaping::Default;
    bool Indented = false;

    WriterOptions ToWriterOptions() const noexcept {
        WriterOptions options;
        options.Escape = Escape;
        options.Indented = Indented;
        return options;
    }
};

// What a nested read needs besides the reader: the profile's member matching.
struct ReadContext {
    JsonReader& Reader;
    const JsonProfile& Profile;
};

enum class FieldFlags : unsigned {
    None = 0,
    Required = 1u << 0,     // must occur when read (null counts as occurring)
    Secret = 1u << 1,       // shown as *** in the text form
    OmitIfNull = 1u << 2,   // left out of the object when null, instead of written as null
    Renamed = 1u << 3,      // fixed wire name that deliberately differs from the naming rule
    KeepInitial = 1u << 4,  // when it does not occur, keeps the record's in-code initial value
};
constexpr FieldFlags operator|(FieldFlags a, FieldFlags b) noexcept {
    return static_cast<FieldFlags>(static_cast<unsigned>(a) | static_cast<unsigned>(b));
}
constexpr bool HasFlag(FieldFlags set, FieldFlags flag) noexcept {
    return (static_cast<unsigned>(set) & static_cast<unsigned>(flag)) != 0;
}
inline constexpr FieldFlags Required = FieldFlags::Required;
inline constexpr FieldFlags Secret = FieldFlags::Secret;
inline constexpr FieldFlags OmitIfNull = FieldFlags::OmitIfNull;
inline constexpr FieldFlags Renamed = FieldFlags::Renamed;
inline constexpr FieldFlags KeepInitial = FieldFlags::KeepInitial;

enum class RecordKind : std::uint8_t { Value, Reference };

namespace Detail {
template <class P>
struct MemberPointer;
template <class C, class V>
struct MemberPointer<V C::*> {
    using Owner = C;
    using Value = V;
};
template <class P>
struct GetterPointer;
template <class C, class V>
struct GetterPointer<V (C::*)() const> {
    using Owner = C;
    using Value = std::remove_cvref_t<V>;
};
template <class C, class V>
struct GetterPointer<V (C::*)() const noexcept> {
    using Owner = C;
    using Value = std::remove_cvref_t<V>;
};
}  // namespace Detail

// A stored member: Field<&Record::AgentId, "AgentId"> takes the naming rule's wire name;
// Field<&Record::Path, "Path", "path", Required> gives a fixed one.
template <auto Member, FixedString MemberName, FixedString FixedName = "", FieldFlags Flags = FieldFlags::None>
struct Field {
    using Owner = typename Detail::MemberPointer<decltype(Member)>::Owner;
    using Value = typename Detail::MemberPointer<decltype(Member)>::Value;
    static constexpr std::string_view Name = MemberName.View();
    static constexpr std::string_view RuleName = SnakeCaseOf<MemberName>::Value;
    static constexpr bool HasFixedName = !FixedName.View().empty();
    static constexpr std::string_view Wire = HasFixedName ? FixedName.View() : RuleName;
    static constexpr bool IsComputed = false;
    static constexpr bool IsRequired = HasFlag(Flags, FieldFlags::Required);
    static constexpr bool IsSecret = HasFlag(Flags, FieldFlags::Secret);
    static constexpr bool IsOmittedWhenNull = HasFlag(Flags, FieldFlags::OmitIfNull);
    static constexpr bool IsRenamed = HasFlag(Flags, FieldFlags::Renamed);
    static constexpr bool KeepsInitial = HasFlag(Flags, FieldFlags::KeepInitial);
    // Both parsers' names and the writers' names must agree, so a fixed name may differ from the
    // rule only where the record says so on purpose.
    static_assert(!HasFixedName || IsRenamed || FixedName.View() == RuleName,
                  "fixed wire name differs from the naming rule without Renamed");
    static_assert(!IsRenamed || (HasFixedName && FixedName.View() != RuleName),
                  "Renamed member whose fixed name equals the naming rule");
    static_assert(!Wire.empty());

    static const Value& Get(const Owner& owner) noexcept { return owner.*Member; }
    static Value& Slot(Owner& owner) noexcept { return owner.*Member; }
};

// A member computed from others: written from its getter, skipped on read, left out of equality.
template <auto Getter, FixedString MemberName, FieldFlags Flags = FieldFlags::None>
struct Computed {
    using Owner = typename Detail::GetterPointer<decltype(Getter)>::Owner;
    using Value = typename Detail::GetterPointer<decltype(Getter)>::Value;
    static constexpr std::string_view Name = MemberName.View();
    static constexpr std::string_view RuleName = SnakeCaseOf<MemberName>::Value;
    static constexpr bool HasFixedName = false;
    static constexpr std::string_view Wire = RuleName;
    static constexpr bool IsComputed = true;
    static constexpr bool IsRequired = false;
    static constexpr bool IsSecret = HasFlag(Flags, FieldFlags::Secret);
    static constexpr bool IsOmittedWhenNull = false;
    static constexpr bool IsRenamed = false;
    static constexpr bool KeepsInitial = false;

    static Value Get(const Owner& owner) { return (owner.*Getter)(); }
};

// Run-time view of one member, for tools and tests that list contracts.
struct FieldInfo {
    std::string_view MemberName;
    std::string_view WireName;
    std::string_view RuleName;
    bool HasFixedName;
    bool IsRenamed;
    bool IsRequired;
    bool IsComputed;
    bool IsSecret;
    bool IsOmittedWhenNull;
};

// Converter<T>: how one member type is written, read, compared and shown. Specialised below for
// the primitives, optional, lists, reference records and records; a type with rules of its own
// declares `SomeConverter JsonConverterOf(const T*);` beside itself (found by argument lookup).
template <class T, class Enable = void>
struct Converter;

template <class T>
concept HasCustomConverter = requires {
    JsonConverterOf(static_cast<const T*>(nullptr));
};
template <class T>
concept HasRecordContract = requires {
    JsonContractOf(static_cast<const T*>(nullptr));
};
template <class T>
using ContractOf = decltype(JsonContractOf(static_cast<const T*>(nullptr)));

namespace Detail {

template <class I>
I ReadInteger(JsonReader& reader, std::string_view typeName) {
    if (reader.Token() != TokenType::Number || !reader.NumberIsInteger()) {
        reader.ThrowConversionError(typeName);
    }
    const std::string_view digits = reader.NumberText();
    I value{};
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc{} || end != digits.data() + digits.size()) {
        reader.ThrowConversionError(typeName);
    }
    return value;
}

[[noreturn]] inline void ThrowMissingRequired(const JsonReader& reader, std::string_view typeName,
                                              const std::vector<std::string_view>& missing) {
    // Names are added until the list reaches 60 characters, so a long list is cut short.
    std::string list;
    for (const auto name : missing) {
        if (!list.empty()) list += ", ";
        list += '\'';
        list += name;
        list += '\'';
        if (list.size() >= 60) break;
    }
    std::string message = "JSON deserialization for type '";
    message += typeName;
    message += "' was missing required properties including: ";
    message += list;
    message += '.';
    throw JsonException(message, reader.Path(), reader.LineNumber(), reader.BytePositionInLine());
}

}  // namespace Detail

// The description of one record: RecordContract<RepoEntry, "Velmorant.Cli.Core.RepoEntry",
// RecordKind::Reference, Field<...>...>, declared beside the record as the return type of
// `JsonContractOf(const RepoEntry*)`. It holds the one generic implementation for every record.
template <class T, FixedString FullName, RecordKind Kind, class... Fields>
struct RecordContract {
    using Type = T;
    static constexpr std::string_view TypeName = FullName.View();
    static constexpr std::string_view ShortName = TypeName.substr(TypeName.rfind('.') + 1);
    static constexpr RecordKind Kind_ = Kind;
    static constexpr std::size_t Count = sizeof...(Fields);
    static_assert(Count <= 64, "the read keeps one bit per member");
    static_assert((std::is_same_v<typename Fields::Owner, T> && ...), "member of another record");

    static constexpr std::array<std::string_view, Count> WireNames{Fields::Wire...};
    static constexpr std::uint64_t RequiredMask = [] {
        std::uint64_t mask = 0;
        std::size_t index = 0;
        ((mask |= (Fields::IsRequired ? std::uint64_t{1} << index : 0), ++index), ...);
        return mask;
    }();

    static constexpr std::array<FieldInfo, Count> Fields_{
        FieldInfo{Fields::Name, Fields::Wire, Fields::RuleName, Fields::HasFixedName, Fields::IsRenamed,
                  Fields::IsRequired, Fields::IsComputed, Fields::IsSecret, Fields::IsOmittedWhenNull}...};

    static void Write(JsonWriter& writer, const T& value) {
        writer.StartObject();
        (WriteField<Fields>(writer, value), ...);
        writer.EndObject();
    }

    // The reader is on the object's first token; on return it is on the closing brace.
    static T Read(ReadContext& context) {
        JsonReader& reader = context.Reader;
        if (reader.Token() != TokenType::StartObject) reader.ThrowConversionError(TypeName);
        T value{};
        // A member that does not occur takes its type's empty value, never the in-code initial value,
        // unless the member is marked KeepInitial.
        (ResetField<Fields>(value), ...);
        const bool ignoreCase = context.Profile.Names == NameMatching::IgnoreAsciiCase;
        std::uint64_t seen = 0;
        std::size_t expected = 0;
        while (true) {
            reader.Read();
            if (reader.Token() == TokenType::EndObject) break;
            const std::size_t index = Find(reader, ignoreCase, expected);
            if (index == Count) {
                reader.Skip();
                continue;
            }
            reader.Read();
            Readers[index](value, context);
            seen |= std::uint64_t{1} << index;
            expected = index + 1;
        }
        if ((seen & RequiredMask) != RequiredMask) {
            std::vector<std::string_view> missing;
            for (std::size_t i = 0; i < Count; ++i) {
                if ((RequiredMask >> i & 1) != 0 && (seen >> i & 1) == 0) missing.push_back(WireNames[i]);
            }
            Detail::ThrowMissingRequired(reader, TypeName, missing);
        }
        return value;
    }

    static bool Equal(const T& a, const T& b) { return (EqualField<Fields>(a, b) && ...); }

    // "Name { A = x, B = y }"
    static void AppendText(std::string& out, const T& value) {
        out += ShortName;
        out += " { ";
        bool first = true;
        (AppendField<Fields>(out, value, first), ...);
        out += first ? "}" : " }";
    }

private:
    using ReaderFn = void (*)(T&, ReadContext&);

    template <class F>
    static void WriteField(JsonWriter& writer, const T& value) {
        using V = typename F::Value;
        if constexpr (F::IsOmittedWhenNull) {
            if (Converter<V>::IsNull(F::Get(value))) return;
        }
        writer.PropertyNameVerbatim(F::Wire);
        Converter<V>::Write(writer, F::Get(value));
    }

    template <class F>
    static void ResetField(T& value) {
        if constexpr (!F::IsComputed && !F::KeepsInitial) F::Slot(value) = typename F::Value{};
    }

    template <class F>
    static void ReadField(T& value, ReadContext& context) {
        if constexpr (F::IsComputed) {
            context.Reader.Skip();
        } else {
            F::Slot(value) = Converter<typename F::Value>::Read(context);
        }
    }
    static constexpr std::array<ReaderFn, Count> Readers{&ReadField<Fields>...};

    static std::size_t Find(const JsonReader& reader, bool ignoreCase, std::size_t start) {
        const std::string_view raw = reader.RawString();
        const bool escaped = reader.StringHasEscapes();
        if (start >= Count) start = 0;
        // Members mostly arrive in declaration order: try the one after the last match first.
        for (std::size_t k = 0; k < Count; ++k) {
            std::size_t i = start + k;
            if (i >= Count) i -= Count;
            const std::string_view wire = WireNames[i];
            bool match;
            if (escaped) {
                match = reader.ValueEquals(wire, ignoreCase);
            } else {
                match = ignoreCase ? ::Platform::Text::EqualsIgnoreCase(raw, wire) : raw == wire;
            }
            if (match) return i;
        }
        return Count;
    }

    template <class F>
    static bool EqualField(const T& a, const T& b) {
        if constexpr (F::IsComputed) {
            return true;
        } else {
            return Converter<typename F::Value>::Equal(F::Get(a), F::Get(b));
        }
    }

    template <class F>
    static void AppendField(std::string& out, const T& value, bool& first) {
        using V = typename F::Value;
        if (!first) out += ", ";
        first = false;
        out += F::Name;
        out += " = ";
        decltype(auto) member = F::Get(value);
        if constexpr (F::IsSecret) {
            if (!Converter<V>::IsNull(member)) out += "***";
        } else {
            Converter<V>::AppendText(out, member);
        }
    }
};

// ---- Converters -------------------------------------------------------------------------------

template <class T>
struct ScalarConverterBase {
    static bool Equal(const T& a, const T& b) { return a == b; }
    static bool IsNull(const T&) { return false; }
};

template <>
struct Converter<bool> : ScalarConverterBase<bool> {
    static std::string_view TypeName() { return "Boolean"; }
    static void Write(JsonWriter& writer, bool value) { writer.Bool(value); }
    static bool Read(ReadContext& context) {
        switch (context.Reader.Token()) {
            case TokenType::True:
                return true;
            case TokenType::False:
                return false;
            default:
                context.Reader.ThrowConversionError(TypeName());
        }
    }
    static void AppendText(std::string& out, bool value) { out += value ? "True" : "False"; }
};

// The integer widths differ only in their range and their name.
template <class T>
struct IntegerConverterBase : ScalarConverterBase<T> {
    static void Write(JsonWriter& writer, T value) { writer.Int64(value); }
    static T Read(ReadContext& context) { return Detail::ReadInteger<T>(context.Reader, Converter<T>::TypeName()); }
    static void AppendText(std::string& out, T value) { out += std::to_string(value); }
};

template <>
struct Converter<std::int32_t> : IntegerConverterBase<std::int32_t> {
    static std::string_view TypeName() { return "Int32"; }
};

template <>
struct Converter<std::int64_t> : IntegerConverterBase<std::int64_t> {
    static std::string_view TypeName() { return "Int64"; }
};

template <>
struct Converter<std::string> : ScalarConverterBase<std::string> {
    static std::string_view TypeName() { return "String"; }
    static void Write(JsonWriter& writer, const std::string& value) { writer.String(value); }
    static std::string Read(ReadContext& context) {
        if (context.Reader.Token() != TokenType::String) context.Reader.ThrowConversionError(TypeName());
        return context.Reader.GetString();
    }
    static void AppendText(std::string& out, const std::string& value) { out += value; }
};

template <>
struct Converter<DateTimeOffset> : ScalarConverterBase<DateTimeOffset> {
    static std::string_view TypeName() { return "DateTimeOffset"; }
    // Digits and "-:T.+" only: written as they are, like every JSON writer's timestamp, never with
    // the default escaping's \u002B for the offset's plus sign.
    static void Write(JsonWriter& writer, const DateTimeOffset& value) {
        std::string quoted = "\"";
        quoted += value.ToString();
        quoted += '"';
        writer.NumberVerbatim(quoted);  // the writer's one verbatim-token path
    }
    static DateTimeOffset Read(ReadContext& context) {
        JsonReader& reader = context.Reader;
        if (reader.Token() != TokenType::String) reader.ThrowConversionError(TypeName());
        std::optional<DateTimeOffset> parsed;
        if (reader.StringHasEscapes()) {
            parsed = DateTimeOffset::TryParse(reader.GetString());
        } else {
            parsed = DateTimeOffset::TryParse(reader.RawString());
        }
        if (!parsed) reader.ThrowConversionError(TypeName());
        return *parsed;
    }
    static void AppendText(std::string& out, const DateTimeOffset& value) { out += value.ToString(); }
};

// A raw value; JSON null is a raw null value here (the "or null" form is std::optional<RawJson>).
template <>
struct Converter<RawJson> {
    static std::string_view TypeName() { return "RawJson"; }
    static void Write(JsonWriter& writer, const RawJson& value) { value.WriteTo(writer); }
    static RawJson Read(ReadContext& context) { return RawJson::ReadFrom(context.Reader); }
    static bool Equal(const RawJson& a, const RawJson& b) { return a == b; }  // identity
    static bool IsNull(const RawJson& value) { return !value.HasValue(); }
    static void AppendText(std::string& out, const RawJson& value) {
        if (value.HasValue()) out += value.Text();
    }
};

template <class T>
struct Converter<std::optional<T>> {
    static std::string_view TypeName() { return Converter<T>::TypeName(); }
    static void Write(JsonWriter& writer, const std::optional<T>& value) {
        if (value) {
            Converter<T>::Write(writer, *value);
        } else {
            writer.Null();
        }
    }
    static std::optional<T> Read(ReadContext& context) {
        if (context.Reader.Token() == TokenType::Null) return std::nullopt;
        return Converter<T>::Read(context);
    }
    static bool Equal(const std::optional<T>& a, const std::optional<T>& b) {
        if (a.has_value() != b.has_value()) return false;
        return !a || Converter<T>::Equal(*a, *b);
    }
    static bool IsNull(const std::optional<T>& value) { return !value.has_value(); }
    static void AppendText(std::string& out, const std::optional<T>& value) {
        if (value) Converter<T>::AppendText(out, *value);
    }
};

template <class T>
struct Converter<std::shared_ptr<const std::vector<T>>> {
    using ListType = std::shared_ptr<const std::vector<T>>;
    static std::string_view TypeName() {
        static const std::string name = "List<" + std::string(Converter<T>::TypeName()) + ">";
        return name;
    }
    static void Write(JsonWriter& writer, const ListType& list) {
        if (!list) {
            writer.Null();
            return;
        }
        writer.StartArray();
        for (const auto& item : *list) Converter<T>::Write(writer, item);
        writer.EndArray();
    }
    static ListType Read(ReadContext& context) {
        JsonReader& reader = context.Reader;
        if (reader.Token() == TokenType::Null) return nullptr;
        if (reader.Token() != TokenType::StartArray) reader.ThrowConversionError(TypeName());
        auto items = std::make_shared<std::vector<T>>();
        while (true) {
            reader.Read();
            if (reader.Token() == TokenType::EndArray) break;
            items->push_back(Converter<T>::Read(context));
        }
        return items;
    }
    static bool Equal(const ListType& a, const ListType& b) { return a == b; }  // identity
    static bool IsNull(const ListType& list) { return list == nullptr; }
    // A fixed label, never the elements: lists may be long and may hold anything.
    static void AppendText(std::string& out, const ListType& list) {
        if (list) out += TypeName();
    }
};

template <class R>
requires HasRecordContract<R>
struct Converter<std::shared_ptr<const R>> {
    using C = ContractOf<R>;
    static_assert(C::Kind_ == RecordKind::Reference, "a value record is held by value, not by pointer");
    static std::string_view TypeName() { return C::TypeName; }
    static void Write(JsonWriter& writer, const std::shared_ptr<const R>& value) {
        if (value) {
            C::Write(writer, *value);
        } else {
            writer.Null();
        }
    }
    static std::shared_ptr<const R> Read(ReadContext& context) {
        if (context.Reader.Token() == TokenType::Null) return nullptr;
        return std::make_shared<const R>(C::Read(context));
    }
    static bool Equal(const std::shared_ptr<const R>& a, const std::shared_ptr<const R>& b) {
        if (a == b) return true;
        return a && b && C::Equal(*a, *b);
    }
    static bool IsNull(const std::shared_ptr<const R>& value) { return value == nullptr; }
    static void AppendText(std::string& out, const std::shared_ptr<const R>& value) {
        if (value) C::AppendText(out, *value);
    }
};

// A record held by value: JSON null cannot be read into it.
template <class R>
requires HasRecordContract<R>
struct Converter<R> {
    using C = ContractOf<R>;
    static_assert(C::Kind_ == RecordKind::Value, "a reference record is held through Ref<R>");
    static std::string_view TypeName() { return C::TypeName; }
    static void Write(JsonWriter& writer, const R& value) { C::Write(writer, value); }
    static R Read(ReadContext& context) { return C::Read(context); }
    static bool Equal(const R& a, const R& b) { return C::Equal(a, b); }
    static bool IsNull(const R&) { return false; }
    static void AppendText(std::string& out, const R& value) { C::AppendText(out, value); }
};

template <class T>
requires HasCustomConverter<T>
struct Converter<T> : decltype(JsonConverterOf(static_cast<const T*>(nullptr))) {
};

template <class T>
concept HasConverter = requires {
    Converter<T>::TypeName();
};

// ---- Typed handle ---------------------------------------------------------------------------

namespace Detail {
template <class T>
struct RefTarget {
    struct NotARecordPointer {};
    using Type = NotARecordPointer;
};
template <class R>
struct RefTarget<std::shared_ptr<const R>> {
    using Type = R;
};
}  // namespace Detail

// One contract under one profile: what the users of the contract table hold. A small value; the
// profile it points to must outlive it (the table's profiles are static).
template <class T>
class JsonTypeInfo {
public:
    using ValueType = T;

    explicit constexpr JsonTypeInfo(const JsonProfile& profile) noexcept : profile_(&profile) {}

    const JsonProfile& Profile() const noexcept { return *profile_; }
    static std::string_view TypeName() { return Converter<T>::TypeName(); }

    std::string Serialize(const T& value) const {
        std::string out;
        JsonWriter writer(out, profile_->ToWriterOptions());
        Converter<T>::Write(writer, value);
        return out;
    }
    // Reference records: write the record itself without wrapping it in a pointer first.
    std::string Serialize(const typename Detail::RefTarget<T>::Type& record) const requires
        HasRecordContract<typename Detail::RefTarget<T>::Type> {
        std::string out;
        JsonWriter writer(out, profile_->ToWriterOptions());
        ContractOf<typename Detail::RefTarget<T>::Type>::Write(writer, record);
        return out;
    }
    void Write(JsonWriter& writer, const T& value) const { Converter<T>::Write(writer, value); }
    // The same JSON as Serialize, as a tree (for envelopes built around a record).
    JsonNode SerializeToNode(const T& value) const { return JsonNode::Parse(Serialize(value)); }

    // Exactly one JSON value; throws JsonException.
    T Deserialize(std::string_view json) const { return ReadDocument(json, false); }
    // The same, skipping a UTF-8 byte order signature at the start, as HTTP bodies may carry one.
    T DeserializeHttpBody(std::string_view body) const { return ReadDocument(body, true); }
    // The reader is on the value's first token; on return it is on the value's last token.
    T Read(JsonReader& reader) const {
        ReadContext context{reader, *profile_};
        return Converter<T>::Read(context);
    }

private:
    T ReadDocument(std::string_view json, bool skipByteOrderMark) const {
        ReaderOptions options;
        options.SkipByteOrderMark = skipByteOrderMark;
        JsonReader reader(json, options);
        reader.Read();
        T value = Read(reader);
        if (reader.Read()) {
            // The reader refuses text after the value itself; this only guards against a change there.
            throw JsonException("Unexpected data after the JSON value.", reader.Path(), reader.LineNumber(),
                                reader.BytePositionInLine());
        }
        return value;
    }

    const JsonProfile* profile_;
};

// ---- Value semantics ----------------------------------------------------------------------------

template <class T>
bool ContractEquals(const T& a, const T& b) {
    if constexpr (HasRecordContract<T>) {
        return ContractOf<T>::Equal(a, b);
    } else {
        return Converter<T>::Equal(a, b);
    }
}

// The diagnostic text form of a record (or of any member value).
template <class T>
std::string ToText(const T& value) {
    std::string out;
    if constexpr (HasRecordContract<T>) {
        ContractOf<T>::AppendText(out, value);
    } else {
        Converter<T>::AppendText(out, value);
    }
    return out;
}

// Record namespaces import these (using-declarations) so that == and << on records follow the
// contract: member records by value, lists and raw values by identity, secrets masked.
namespace RecordOperators {
template <class T>
requires HasRecordContract<T>
bool operator==(const T& a, const T& b) { return ContractOf<T>::Equal(a, b); }
template <class T>
requires HasRecordContract<T> std::ostream& operator<<(std::ostream& out, const T& value) {
    return out << ToText(value);
}
}  // namespace RecordOperators

template <class T>
requires HasRecordContract<T>
constexpr const auto& FieldsOf() { return ContractOf<T>::Fields_; }

}  // namespace Platform::Json
