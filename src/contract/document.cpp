/*
 * Parses JSON text into a Doc tree with rapidjson's event reader and turns number texts into
 * values. Numbers are kept as their source text, object members are sorted by key with the last of
 * equal keys kept, and nesting past max_document_depth is refused. classify reports the first
 * syntax error, then a NUL octet, then the depth fault, each with a line and column where one
 * applies; read_document turns that fault into a Refusal. The number readers check JSON's number
 * grammar and yield an exact integer, a Decimal of mantissa and power-of-ten exponent, a double,
 * or a float widened to double.
 */
#include "contract/document.hpp"

#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <system_error>

namespace tavrel::contract {
namespace {

// Builds the tree from the reader's events. Past the depth limit it stops building but lets the
// reader run on, so that a syntax error anywhere in the text still wins over the depth fault.
class TreeBuilder : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, TreeBuilder> {
  public:
    // root_depth_ is the depth the root value sits at; a value's depth is that plus the number of
    // containers open around it.
    explicit TreeBuilder(unsigned root_depth) : root_depth_(root_depth) {}

    bool Null() { return scalar(Doc{}); }
    bool Bool(bool b) {
        Doc doc;
        doc.kind = Doc::Kind::Bool;
        doc.boolean = b;
        return scalar(std::move(doc));
    }
    // kParseNumbersAsStringsFlag makes the reader hand numbers over here as text, which is kept
    // verbatim so each reader below decides exactness itself.
    bool RawNumber(const char* text, rapidjson::SizeType length, bool) {
        Doc doc;
        doc.kind = Doc::Kind::Number;
        doc.text.assign(text, length);
        return scalar(std::move(doc));
    }
    bool String(const char* text, rapidjson::SizeType length, bool) {
        Doc doc;
        doc.kind = Doc::Kind::Text;
        doc.text.assign(text, length);
        return scalar(std::move(doc));
    }
    // The key waits on the innermost open object until its value is placed; once too deep, open_
    // is empty and keys are ignored.
    bool Key(const char* text, rapidjson::SizeType length, bool) {
        if (!too_deep_) open_.back().key.assign(text, length);
        return true;
    }
    bool StartArray() { return open(Doc::Kind::List); }
    bool EndArray(rapidjson::SizeType) { return close(); }
    bool StartObject() { return open(Doc::Kind::Object); }
    // stable_sort keeps source order among equal keys, so the last of a run is the last written:
    // {"b":1,"a":2,"b":3} becomes a:2, b:3. Doc::find's binary search relies on this sorted,
    // unique order.
    bool EndObject(rapidjson::SizeType) {
        if (too_deep_) return true;
        auto& members = open_.back().doc.members;
        std::stable_sort(members.begin(), members.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        // Keep the last of each run of equal keys: the later occurrence replaces the earlier.
        std::vector<Doc::Member> unique;
        unique.reserve(members.size());
        for (std::size_t i = 0; i < members.size(); ++i) {
            if (i + 1 < members.size() && members[i + 1].first == members[i].first) continue;
            unique.push_back(std::move(members[i]));
        }
        members = std::move(unique);
        return close();
    }

    bool too_deep() const { return too_deep_; }
    Doc take_root() { return std::move(root_); }

  private:
    struct Open {
        Doc doc;
        std::string key;
    };

    // With root_depth 1, the root is at depth 1 and a value inside three nested arrays is at depth
    // 4.
    unsigned depth_of_next_value() const {
        return root_depth_ + static_cast<unsigned>(open_.size());
    }

    // The first value past the limit sets too_deep_ and drops every partial container; every later
    // event is then accepted and ignored.
    bool admit() {
        if (!too_deep_ && depth_of_next_value() > max_document_depth) {
            too_deep_ = true;
            open_.clear();
        }
        return !too_deep_;
    }

    // Always true, so the reader keeps checking syntax to the end.
    bool scalar(Doc doc) {
        if (admit()) place(std::move(doc));
        return true;
    }

    bool open(Doc::Kind kind) {
        if (admit()) {
            Open entry;
            entry.doc.kind = kind;
            open_.push_back(std::move(entry));
        }
        return true;
    }

    // The finished container moves into its parent, or becomes the root when nothing is left open.
    bool close() {
        if (too_deep_) return true;
        Doc done = std::move(open_.back().doc);
        open_.pop_back();
        place(std::move(done));
        return true;
    }

    void place(Doc doc) {
        if (open_.empty()) {
            root_ = std::move(doc);
            return;
        }
        auto& parent = open_.back();
        if (parent.doc.kind == Doc::Kind::List) {
            parent.doc.items.push_back(std::move(doc));
        } else {
            // The pending key is moved out, so each key is used by exactly one member.
            parent.doc.members.emplace_back(std::move(parent.key), std::move(doc));
        }
    }

    unsigned root_depth_;
    bool too_deep_ = false;
    std::vector<Open> open_;
    Doc root_;
};

std::string position_of(std::string_view text, std::size_t offset) {
    std::size_t line = 1;
    std::size_t column = 1;
    offset = std::min(offset, text.size());
    for (std::size_t i = 0; i < offset; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\n' || (c == '\r' && (i + 1 >= text.size() || text[i + 1] != '\n'))) {
            ++line;
            column = 1;
        } else if (c != '\r' && (c & 0xC0) != 0x80) {
            // Columns count characters, not the continuation octets of UTF-8 sequences.
            ++column;
        }
    }
    return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// A trailing period of the reader's message is dropped so the position reads as part of the
// sentence.
std::string describe(std::string_view what, std::string_view text, std::size_t offset) {
    if (!what.empty() && what.back() == '.') what.remove_suffix(1);
    return std::string(what) + position_of(text, offset);
}

// The parts of a number text in JSON's number grammar (leading zeros tolerated).
struct NumberParts {
    bool negative = false;
    std::string_view integer_digits;
    std::string_view fraction_digits;
    std::int64_t exponent = 0;  // as written, saturated far beyond any useful magnitude
};

constexpr std::int64_t exponent_saturation = 1'000'000'000;

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Returns nothing for a missing integer or fraction digit, an empty exponent or any text left
// over. "-12.50e3" gives negative, "12", "50" and exponent 3.
std::optional<NumberParts> split_number(std::string_view text) {
    NumberParts parts;
    std::size_t i = 0;
    if (i < text.size() && text[i] == '-') {
        parts.negative = true;
        ++i;
    }
    const std::size_t integer_start = i;
    while (i < text.size() && is_digit(text[i])) ++i;
    if (i == integer_start) return std::nullopt;
    parts.integer_digits = text.substr(integer_start, i - integer_start);
    if (i < text.size() && text[i] == '.') {
        const std::size_t fraction_start = ++i;
        while (i < text.size() && is_digit(text[i])) ++i;
        if (i == fraction_start) return std::nullopt;
        parts.fraction_digits = text.substr(fraction_start, i - fraction_start);
    }
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        bool exponent_negative = false;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
            exponent_negative = text[i] == '-';
            ++i;
        }
        const std::size_t exponent_start = i;
        std::int64_t exponent = 0;
        for (; i < text.size() && is_digit(text[i]); ++i) {
            // The cap keeps exponent * 10 + 9 far inside int64 however many exponent digits are
            // written.
            exponent = std::min(exponent * 10 + (text[i] - '0'), exponent_saturation);
        }
        if (i == exponent_start) return std::nullopt;
        parts.exponent = exponent_negative ? -exponent : exponent;
    }
    if (i != text.size()) return std::nullopt;
    return parts;
}

// Accumulates digits into a magnitude that must stay within a signed 64-bit value of the sign.
bool accumulate(std::string_view digits, bool negative, std::uint64_t& magnitude) {
    // A negative limit of 2^63 lets the magnitude of INT64_MIN fit.
    const std::uint64_t limit =
        negative ? std::uint64_t{1} << 63 : static_cast<std::uint64_t>(INT64_MAX);
    for (char c : digits) {
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // magnitude * 10 + digit stays within limit exactly when magnitude <= (limit - digit) /
        // 10. For a positive 922337203685477580, digit 7 reaches INT64_MAX and is kept, digit 8 is
        // refused.
        if (magnitude > (limit - digit) / 10) return false;
        magnitude = magnitude * 10 + digit;
    }
    return true;
}

std::int64_t apply_sign(std::uint64_t magnitude, bool negative) {
    if (!negative) return static_cast<std::int64_t>(magnitude);
    // 2^63 has no positive int64, so INT64_MIN cannot come from negation.
    if (magnitude == std::uint64_t{1} << 63) return INT64_MIN;
    return -static_cast<std::int64_t>(magnitude);
}

// What a number text whose conversion left the type's range stands for: an infinity when its
// magnitude is above 1, a zero when below (the only two ways to leave the range).
template <class Float>
Float out_of_range_value(const NumberParts& parts) {
    // Leading zeros are counted across integer and fraction digits to find the first significant
    // digit; magnitude is that digit's decimal position. "5e400" gives 401, infinity;
    // "0.00012e-400" gives -400 + 1 - 4 = -403, zero; all zero digits give zero.
    const std::string_view all[2] = {parts.integer_digits, parts.fraction_digits};
    std::int64_t leading_zeros = 0;
    bool found = false;
    for (auto digits : all) {
        for (char c : digits) {
            if (c != '0') {
                found = true;
                break;
            }
            ++leading_zeros;
        }
        if (found) break;
    }
    const auto integer_count = static_cast<std::int64_t>(parts.integer_digits.size());
    const std::int64_t magnitude = parts.exponent + integer_count - leading_zeros;
    const Float value = found && magnitude > 0 ? std::numeric_limits<Float>::infinity() : Float{0};
    return parts.negative ? -value : value;
}

template <class Float>
std::optional<Float> read_floating(std::string_view number) {
    // The grammar check refuses texts from_chars would still take, such as inf or nan, and yields
    // the parts the out-of-range case needs.
    const auto parts = split_number(number);
    if (!parts) return std::nullopt;
    Float value{};
    const auto result = std::from_chars(number.data(), number.data() + number.size(), value,
                                        std::chars_format::general);
    if (result.ptr != number.data() + number.size()) return std::nullopt;
    // The converted value is not used here; the result is rebuilt from the digits instead.
    if (result.ec == std::errc::result_out_of_range) return out_of_range_value<Float>(*parts);
    if (result.ec != std::errc{}) return std::nullopt;
    return value;
}

}  // namespace

std::string describe_syntax_error(std::string_view what, std::string_view text,
                                  std::size_t offset) {
    return describe(what, text, offset);
}

const Doc* Doc::find(std::string_view key) const {
    // A handful of members is scanned: most names differ in length, which settles them at once.
    if (members.size() <= 8) {
        for (const Member& member : members) {
            if (member.first == key) return &member.second;
        }
        return nullptr;
    }
    // Past eight members the lookup depends on members being sorted and unique, as EndObject
    // leaves them; a Doc built any other way must keep that order or lookups may miss.
    auto it = std::lower_bound(members.begin(), members.end(), key,
                               [](const Member& m, std::string_view k) { return m.first < k; });
    if (it == members.end() || it->first != key) return nullptr;
    return &it->second;
}

std::expected<Doc, DocumentFault> classify(std::string_view text, unsigned depth) {
    // The reader treats a NUL octet as the end of its input, so it only ever sees the text up to
    // the first one; a NUL octet is never valid JSON text and is reported where it stands.
    const std::size_t nul = std::min(text.find('\0'), text.size());
    rapidjson::MemoryStream stream(text.data(), nul);
    rapidjson::Reader reader;
    TreeBuilder builder(depth);
    // kParseIterativeFlag parses without recursion, so deep text cannot exhaust the stack before
    // the depth check; kParseValidateEncodingFlag refuses invalid UTF-8.
    constexpr unsigned flags = rapidjson::kParseNumbersAsStringsFlag |
                               rapidjson::kParseValidateEncodingFlag |
                               rapidjson::kParseIterativeFlag;
    const rapidjson::ParseResult result = reader.Parse<flags>(stream, builder);
    if (result.IsError() && result.Offset() < nul) {
        return std::unexpected(DocumentFault{
            DocumentFault::Kind::NotJson,
            describe(rapidjson::GetParseError_En(result.Code()), text, result.Offset())});
    }
    if (nul < text.size()) {
        return std::unexpected(
            DocumentFault{DocumentFault::Kind::NotJson, describe("Invalid NUL octet", text, nul)});
    }
    if (result.IsError()) {
        return std::unexpected(DocumentFault{
            DocumentFault::Kind::NotJson,
            describe(rapidjson::GetParseError_En(result.Code()), text, result.Offset())});
    }
    // Depth is reported only for text that is otherwise valid JSON.
    if (builder.too_deep()) {
        return std::unexpected(DocumentFault{DocumentFault::Kind::TooDeep, {}, max_document_depth});
    }
    return builder.take_root();
}

Refusal document_refusal(catalog::DptId id, const DocumentFault& fault) {
    if (fault.kind == DocumentFault::Kind::TooDeep) {
        return Refusal{"the value nests deeper than " + std::to_string(fault.limit) + " levels",
                       code::document_too_deep, id, std::nullopt};
    }
    return Refusal{"the value is not JSON: " + fault.description, code::invalid_json, id,
                   std::nullopt};
}

std::expected<Doc, Refusal> read_document(catalog::DptId id, std::string_view text) {
    // The root of a whole value sits at depth 1.
    auto doc = classify(text, 1);
    if (!doc) return std::unexpected(document_refusal(id, doc.error()));
    return std::move(*doc);
}

// No leading plus is accepted; leading zeros are: "007" gives 7, "-0" gives 0,
// "-9223372036854775808" gives INT64_MIN, and "1.0" or "1e2" give nothing.
std::optional<std::int64_t> read_exact_integer(std::string_view number) {
    // Of the number forms only a sign and digits name an exact integer: no fraction, no exponent.
    const bool negative = !number.empty() && number.front() == '-';
    const std::string_view digits = number.substr(negative ? 1 : 0);
    if (digits.empty() || !std::ranges::all_of(digits, is_digit)) return std::nullopt;
    std::uint64_t magnitude = 0;
    if (!accumulate(digits, negative, magnitude)) return std::nullopt;
    return apply_sign(magnitude, negative);
}

// Integer and fraction digits form one mantissa and the exponent drops by the fraction's length,
// without normalising: "-12.50e3" gives -1250 and exponent 1. A mantissa past int64 or an exponent
// outside int8 gives nothing.
std::optional<catalog::Decimal> read_exact_decimal(std::string_view number) {
    const auto parts = split_number(number);
    if (!parts) return std::nullopt;
    std::uint64_t magnitude = 0;
    if (!accumulate(parts->integer_digits, parts->negative, magnitude) ||
        !accumulate(parts->fraction_digits, parts->negative, magnitude)) {
        return std::nullopt;
    }
    const auto fraction_count = static_cast<std::int64_t>(
        std::min<std::size_t>(parts->fraction_digits.size(), exponent_saturation));
    const std::int64_t exponent = parts->exponent - fraction_count;
    if (exponent < -128 || exponent > 127) return std::nullopt;
    return catalog::Decimal{apply_sign(magnitude, parts->negative),
                            static_cast<std::int8_t>(exponent)};
}

std::optional<double> read_real(std::string_view number) {
    return read_floating<double>(number);
}

// Converting as float rounds to single precision and sends values past float's range to infinity
// or zero before widening.
std::optional<double> read_single(std::string_view number) {
    const auto value = read_floating<float>(number);
    if (!value) return std::nullopt;
    return static_cast<double>(*value);
}

}  // namespace tavrel::contract
