/*
 * Scans markup text for start tags, keeping each kept element's prefix-free local name and its
 * quoted attributes, and offers a case-insensitive attribute lookup. StartTags::scan walks the
 * text from one '<' to the next '>', skips end tags, comments and declarations, and lets the
 * `keep` callback drop elements before any attributes are read. All attributes go into one shared
 * vector, with each element's slice sorted and de-duplicated in place. Each element's span is
 * bound only after scanning ends, because growth of that vector would move earlier slices.
 */
#include "project/start_tags.hpp"

#include <algorithm>
#include <cstdint>

namespace tavrel::project {
namespace {

// Length of the white-space character (Unicode White_Space) starting at `p`, or 0.
std::size_t space_at(const char* p, const char* end) {
    auto at = [&](std::size_t k) { return static_cast<unsigned char>(p[k]); };
    unsigned char c = at(0);
    // ASCII space and tab through carriage return are one byte; bytes below 0xC2 cannot start a
    // multi-byte white-space character.
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
    if (c < 0xC2) return 0;
    std::size_t room = static_cast<std::size_t>(end - p);
    // Two-byte forms are U+0085 and U+00A0, both led by 0xC2; `room` keeps the second byte read
    // inside the text.
    if (c == 0xC2) return room >= 2 && (at(1) == 0x85 || at(1) == 0xA0) ? 2 : 0;
    if (room < 3) return 0;
    if (c == 0xE1) return at(1) == 0x9A && at(2) == 0x80 ? 3 : 0;  // U+1680
    if (c == 0xE2) {
        if (at(1) == 0x80) {
            unsigned char t = at(2);  // U+2000..U+200A, U+2028, U+2029, U+202F
            return (t <= 0x8A || t == 0xA8 || t == 0xA9 || t == 0xAF) ? 3 : 0;
        }
        return at(1) == 0x81 && at(2) == 0x9F ? 3 : 0;  // U+205F
    }
    if (c == 0xE3) return at(1) == 0x80 && at(2) == 0x80 ? 3 : 0;  // U+3000
    return 0;
}

// Length of the white-space character ending just before `p`, or 0.
std::size_t space_before(const char* begin, const char* p) {
    // The caller guarantees `p > begin`, so `p[-1]` is readable.
    auto c = static_cast<unsigned char>(p[-1]);
    if (c < 0x80) return (c == ' ' || (c >= 0x09 && c <= 0x0D)) ? 1 : 0;
    std::size_t room = static_cast<std::size_t>(p - begin);
    // A trailing byte of 0x80 or more may end a two- or three-byte sequence; for example, for C2
    // A0 the check at `p - 2` returns 2.
    if (room >= 2 && space_at(p - 2, p) == 2) return 2;
    if (room >= 3 && space_at(p - 3, p) == 3) return 3;
    return 0;
}

std::string_view trim_start(std::string_view text) {
    const char* p = text.data();
    const char* end = p + text.size();
    while (p < end) {
        std::size_t n = space_at(p, end);
        if (n == 0) break;
        p += n;
    }
    return {p, static_cast<std::size_t>(end - p)};
}

std::string_view trim_end(std::string_view text) {
    const char* begin = text.data();
    const char* p = begin + text.size();
    while (p > begin) {
        std::size_t n = space_before(begin, p);
        if (n == 0) break;
        p -= n;
    }
    return {begin, static_cast<std::size_t>(p - begin)};
}

std::string_view trim(std::string_view text) {
    return trim_end(trim_start(text));
}

std::string_view local_name(std::string_view name) {
    // Only the part after the last colon is kept, so "a:b:c" gives "c" and a name without a colon
    // is unchanged.
    std::size_t colon = name.rfind(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// Orders the tag's attributes [first, end) by name, a later byte-identical name replacing the
// earlier value. Sorting once per tag keeps a tag with very many attributes from costing
// quadratic time.
void order_attributes(std::vector<Attribute>& attributes, std::size_t first) {
    auto begin = attributes.begin() + static_cast<std::ptrdiff_t>(first);
    if (attributes.end() - begin < 2) return;
    std::stable_sort(begin, attributes.end(),
                     [](const Attribute& a, const Attribute& b) { return a.name < b.name; });
    auto out = begin;
    for (auto in = begin; in != attributes.end(); ++in) {
        // After the stable sort, equal names sit next to each other in document order, so the last
        // one wins: b="1" a="2" b="3" becomes a="2", b="3".
        if (out != begin && (out - 1)->name == in->name) {
            (out - 1)->value = in->value;  // stable order: `in` was written later
        } else {
            *out++ = *in;
        }
    }
    // Drops the tail left over after merging duplicates.
    attributes.erase(out, attributes.end());
}

void read_attributes(std::string_view rest, std::vector<Attribute>& attributes) {
    for (;;) {
        rest = trim_start(rest);
        std::size_t equals = rest.find('=');
        // Parsing stops at the first point where no further `name="value"` pair can be read, so
        // the rest of the tag is ignored.
        if (equals == std::string_view::npos) return;
        std::string_view name = local_name(trim(rest.substr(0, equals)));
        std::string_view after = trim_start(rest.substr(equals + 1));
        // Unquoted values also end attribute parsing for this tag.
        if (after.empty() || (after.front() != '"' && after.front() != '\'')) return;
        // The value ends at the next copy of its own opening quote, so `a='x"y'` gives `x"y`.
        std::size_t close = after.find(after.front(), 1);
        if (close == std::string_view::npos) return;
        attributes.push_back({name, after.substr(1, close - 1)});
        rest = after.substr(close + 1);
    }
}

}  // namespace

namespace {
char lower(char c) {
    // Folds only ASCII letters; other bytes, including UTF-8 sequences, must match exactly.
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
}
}  // namespace

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](char x, char y) { return lower(x) == lower(y); });
}

std::expected<StartTags, ProjectImportError> StartTags::scan(std::string_view content,
                                                             KeepElement keep) {
    StartTags tags;
    std::vector<std::uint32_t> counts;
    std::size_t position = 0;
    for (;;) {
        std::size_t open = content.find('<', position);
        if (open == std::string_view::npos) break;
        std::size_t close = content.find('>', open + 1);
        // A '<' with no later '>' fails the whole scan rather than returning a partial result.
        if (close == std::string_view::npos) {
            return std::unexpected(ProjectImportError::xml("unterminated XML tag"));
        }
        position = close + 1;
        std::string_view tag = trim(content.substr(open + 1, close - open - 1));
        // End tags, comments, declarations and processing instructions add no element.
        if (tag.empty() || tag.front() == '!' || tag.front() == '/' || tag.front() == '?') continue;
        while (!tag.empty() && tag.back() == '/') tag.remove_suffix(1);
        tag = trim(tag);

        const char* p = tag.data();
        const char* end = p + tag.size();
        while (p < end && space_at(p, end) == 0) ++p;
        const auto name_length = static_cast<std::size_t>(p - tag.data());

        std::string_view name = local_name(tag.substr(0, name_length));
        // A rejected element adds nothing to either vector, so `counts` stays parallel to
        // `elements_`.
        if (keep != nullptr && !keep(name)) continue;
        const std::size_t first = tags.attributes_.size();
        read_attributes(tag.substr(name_length), tags.attributes_);
        order_attributes(tags.attributes_, first);
        tags.elements_.push_back({name, {}});
        counts.push_back(static_cast<std::uint32_t>(tags.attributes_.size() - first));
    }
    // The attribute storage has stopped growing: the spans can point into it now.
    const Attribute* next = tags.attributes_.data();
    for (std::size_t i = 0; i < tags.elements_.size(); ++i) {
        // Consecutive elements own consecutive slices, so adding each count in order moves `next`
        // to the start of the next slice.
        tags.elements_[i].attributes = {next, counts[i]};
        next += counts[i];
    }
    return tags;
}

std::optional<std::string_view> attr_any(const Element& element,
                                         std::span<const std::string_view> names) {
    // Candidates are tried in the order given, so an earlier candidate wins over a later one even
    // if the later one appears first in the tag.
    for (std::string_view candidate : names) {
        for (const Attribute& attribute : element.attributes) {
            if (equals_ignoring_case(attribute.name, candidate)) return attribute.value;
        }
    }
    return std::nullopt;
}

}  // namespace tavrel::project
