// Mirrored enumerations: C++ enumerations whose raw values are an engine's own
// integer values, each described by one table of (raw value, name) rows from
// which every conversion is derived.
//
//   LUMIVEX_MIRROR(Name, LIST)          at namespace scope
//   LUMIVEX_NESTED_MIRROR(Name, LIST)   inside a class (Drevant::Metric ...)
//
// LIST is a macro taking one macro argument X and expanding to X(CASE, value)
// once per case, in declaration order. The table is found by argument-dependent
// lookup (mirrorTable(E{})), so the generic functions below work for every mirror:
//
//   fromRaw<E>(v)       the case whose raw value is v, or none
//   fromString<E>(t)    the case named exactly t; throws InvalidStringInput
//   allCases<E>()       every case in declaration order
//   caseName(e)         the case's name, or none for a value without a case
//   rawValue(e)         the integer
//
// A value of an enumeration may hold a number that has no case (an engine result
// the mirror does not know): it keeps that number, and caseName reports none.
// Equality and hashing of enum class values go by the raw value already.
//
// Thread safety: the tables are constant; every function may run on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace Lumivex {

struct MirrorEntry {
    int32_t raw;
    const char* name;
};

struct MirrorTable {
    const MirrorEntry* entries;
    size_t count;
    const MirrorEntry* begin() const { return entries; }
    const MirrorEntry* end() const { return entries + count; }
};

// The failure of fromString: the text names no case.
class InvalidStringInput : public std::invalid_argument {
public:
    InvalidStringInput() : std::invalid_argument("Invalid string input.") {}
};

template <class E> int32_t rawValue(E value) { return static_cast<int32_t>(value); }

template <class E> std::optional<E> fromRaw(int64_t raw)
{
    for (const MirrorEntry& entry : mirrorTable(E{})) {
        if (entry.raw == raw) return static_cast<E>(entry.raw);
    }
    return std::nullopt;
}

template <class E> E fromString(std::string_view term)
{
    for (const MirrorEntry& entry : mirrorTable(E{})) {
        if (term == entry.name) return static_cast<E>(entry.raw);
    }
    throw InvalidStringInput();
}

template <class E> std::vector<E> allCases()
{
    std::vector<E> cases;
    for (const MirrorEntry& entry : mirrorTable(E{})) cases.push_back(static_cast<E>(entry.raw));
    return cases;
}

template <class E> std::optional<std::string> caseName(E value)
{
    for (const MirrorEntry& entry : mirrorTable(E{})) {
        if (entry.raw == static_cast<int32_t>(value)) return std::string(entry.name);
    }
    return std::nullopt;
}

template <class E> bool isKnownCase(E value) { return fromRaw<E>(static_cast<int32_t>(value)).has_value(); }

// The name of the case, or the raw number in decimal for a value without a case.
template <class E> std::string nameOrNumber(E value)
{
    std::optional<std::string> name = caseName(value);
    return name ? *name : std::to_string(static_cast<int32_t>(value));
}

}  // namespace Lumivex

#define LUMIVEX_MIRROR_CASE_(name, value) name = value,
#define LUMIVEX_MIRROR_ROW_(name, value) {value, #name},

#define LUMIVEX_MIRROR(Enum, LIST)                                                    \
    enum class Enum : int32_t { LIST(LUMIVEX_MIRROR_CASE_) };                         \
    inline ::Lumivex::MirrorTable mirrorTable(Enum)                                   \
    {                                                                                 \
        static constexpr ::Lumivex::MirrorEntry rows[] = {LIST(LUMIVEX_MIRROR_ROW_)}; \
        return {rows, sizeof(rows) / sizeof(rows[0])};                                \
    }

#define LUMIVEX_NESTED_MIRROR(Enum, LIST)                                             \
    enum class Enum : int32_t { LIST(LUMIVEX_MIRROR_CASE_) };                         \
    friend ::Lumivex::MirrorTable mirrorTable(Enum)                                   \
    {                                                                                 \
        static constexpr ::Lumivex::MirrorEntry rows[] = {LIST(LUMIVEX_MIRROR_ROW_)}; \
        return {rows, sizeof(rows) / sizeof(rows[0])};                                \
    }
