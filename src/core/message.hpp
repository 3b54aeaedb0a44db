// Messages from constant tables. Every layer keeps its error texts as data, one {kind, code,
// message} row per kind, and a message is a template whose "{name}" holes the layer fills from
// the error at hand. Nothing here allocates except the returned text.
#pragma once

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

namespace tavrel::core {

inline void append_decimal(std::string& out, std::uint64_t number) {
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
    out.append(digits, end);
}

// At least `width` digits, zero-padded.
inline void append_hex(std::string& out, std::uint64_t number, int width, bool upper) {
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, number, 16).ptr;
    for (int n = static_cast<int>(end - digits); n < width; ++n) out.push_back('0');
    for (char* c = digits; c != end; ++c) {
        out.push_back(upper && *c >= 'a' && *c <= 'f' ? static_cast<char>(*c - 'a' + 'A') : *c);
    }
}

// `pattern` with each "{name}" replaced by what `hole(name, out)` appends to `out`. A hole the
// callback does not know (it returns false) stays as written, braces and all.
template <class Hole>
std::string fill_message(std::string_view pattern, Hole&& hole) {
    std::string out;
    out.reserve(pattern.size() + 16);
    std::size_t at = 0;
    while (at < pattern.size()) {
        const std::size_t open = pattern.find('{', at);
        if (open == std::string_view::npos) break;
        const std::size_t close = pattern.find('}', open + 1);
        if (close == std::string_view::npos) break;
        out.append(pattern.substr(at, open - at));
        const std::size_t mark = out.size();
        if (!hole(pattern.substr(open + 1, close - open - 1), out)) {
            out.resize(mark);
            out.append(pattern.substr(open, close - open + 1));
        }
        at = close + 1;
    }
    out.append(pattern.substr(at));
    return out;
}

// One "{name}" of a message and what fills it: `append(out)` adds its text to `out`. The helpers
// below make the usual ones; a hole whose text must be computed passes its own `append`, which is
// called only when the message has that hole.
template <class Append>
struct Hole {
    std::string_view name;
    Append append;
};
template <class Append>
Hole(std::string_view, Append) -> Hole<Append>;

inline auto text_hole(std::string_view name, std::string_view text) {
    return Hole{name, [text](std::string& out) { out += text; }};
}
inline auto decimal_hole(std::string_view name, std::uint64_t number) {
    return Hole{name, [number](std::string& out) { append_decimal(out, number); }};
}
inline auto hex_hole(std::string_view name, std::uint64_t number, int width, bool upper) {
    return Hole{name, [=](std::string& out) { append_hex(out, number, width, upper); }};
}
// The display text of `value` (an identifier, a decimal, a fault of a lower layer).
template <class Shown>
auto shown_hole(std::string_view name, const Shown& value) {
    return Hole{name, [&value](std::string& out) { out += value.display(); }};
}

// `pattern` with each "{name}" filled by the hole of that name; one no hole names stays as written.
template <class... Append>
std::string fill_holes(std::string_view pattern, const Hole<Append>&... holes) {
    return fill_message(pattern, [&](std::string_view name, std::string& out) {
        return ((name == holes.name && (holes.append(out), true)) || ...);
    });
}

// A message row: the kind it belongs to and its text with "{name}" holes. Layers whose rows carry
// more (a code, a field) declare rows of their own.
template <class Kind>
struct MessageRow {
    Kind kind;
    std::string_view message;
};

// The row of `table` for `kind`; tables list their kinds in declaration order, which each layer
// checks at compile time with `in_kind_order`.
template <class Table, class Kind>
constexpr const auto& row_of(const Table& table, Kind kind) {
    return table[static_cast<std::size_t>(kind)];
}

template <class Table>
constexpr bool in_kind_order(const Table& table) {
    std::size_t index = 0;
    for (const auto& row : table) {
        if (static_cast<std::size_t>(row.kind) != index++) return false;
    }
    return true;
}

}  // namespace tavrel::core
