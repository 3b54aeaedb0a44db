/*
 * Turns a catalogue row's payload into a stream of events on a ReadSink: read_value decodes the
 * payload into an Encoded view and hands it to a Reader, which walks the row's field tree bit by
 * bit and emits keys, scalars, text, nulls, objects and lists. In strict mode the Reader first
 * checks reserved bits and the control octet, then checks each value against its code table and
 * range as it goes, and finally checks cross-field relations. Order matters: the control check
 * sets the field exempt from checks, prepare_validity must list invalidated fields before the
 * walk, and the relation pass uses raw values the walk recorded. A row of one plain item is
 * emitted as a bare value with no enclosing object. The free functions render decimals as
 * canonical text and choose the shortest decimal for a linear reading.
 */
#include "semantic/read.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <charconv>
#include <cmath>
#include <optional>
#include <string>

#include "encoding/bits.hpp"
#include "encoding/encoded.hpp"
#include "semantic/fields.hpp"
#include "semantic/items.hpp"
#include "semantic/mapping.hpp"
#include "semantic/value.hpp"
#include "semantic/z8.hpp"

namespace tavrel::semantic {

using catalog::Carrier;
using catalog::Decimal;
using catalog::DescriptorKind;
using catalog::FieldNode;
using catalog::NodeKind;
using catalog::Row;
using catalog::Scalar;
using catalog::Slice;

namespace {

using Fault = std::unexpected<ReadFault>;
using Read = std::expected<void, ReadFault>;

// A sub-octet row still occupies one whole octet; every other fixed form states its size in
// octets, which is the expected length that payload-length faults report.
std::size_t fixed_octets(const Row& row) {
    return row.form.kind == catalog::RowForm::Kind::SubOctet ? 1 : row.form.size;
}

// Faults of the bit engine cannot occur on a catalogue row, whose layout is proven when the
// payload is accepted; should one occur, the payload is not one the row reads.
Fault unreadable(const Row& row, std::span<const std::uint8_t> payload) {
    // Variable rows have no single expected length, so the fault reports 0 as the expected size
    // beside the actual one.
    bool variable = row.form.kind == catalog::RowForm::Kind::Variable;
    return Fault(ReadFault::payload_length(variable ? 0 : fixed_octets(row), payload.size()));
}

// Trailing zeros of the fraction dropped, so every reading has one text.
Decimal trimmed(Decimal d) {
    // Zero gets one form whatever its exponent. Example: {1500, -3} becomes {150, -2} then {15,
    // -1}, read as 1.5; a positive exponent is left as it is.
    if (d.mantissa == 0) return Decimal{0, 0};
    while (d.exponent < 0 && d.mantissa % 10 == 0) {
        d.mantissa /= 10;
        ++d.exponent;
    }
    return d;
}

// decimal_text writes into the caller's buffer and returns a view of it, so the text is copied
// into an owned string before the stack buffer goes away.
std::string decimal_string(Decimal d) {
    char buffer[160];
    return std::string(decimal_text(d, buffer));
}

// True when the resolution step is a whole number, found by trimming its trailing fractional
// zeros: a step of {50, -1}, that is 5.0, trims to {5, 0} and passes, while {25, -1} stays
// fractional. A scalar without a resolution counts as not integral.
bool integral_step(const Scalar& s) {
    if (s.resolution == nullptr) return false;
    Decimal step = s.resolution->step;
    while (step.exponent < 0 && step.mantissa % 10 == 0) {
        step.mantissa /= 10;
        ++step.exponent;
    }
    return step.exponent >= 0;
}

bool in_range(const Scalar& s, Decimal value) {
    // An unbounded range accepts every value; a bounded one is inclusive at both ends.
    return !s.range.bounded || (Decimal::value_cmp(value, s.range.min) >= 0 &&
                                Decimal::value_cmp(value, s.range.max) <= 0);
}

// Returns the first band whose inclusive low to high span contains raw, so where bands overlap the
// earlier one decides; nullptr when none does.
const catalog::Band* band_of(const catalog::CodeTable& table, std::uint64_t raw) {
    for (const catalog::Band& band : table.bands) {
        if (raw >= band.low && raw <= band.high) return &band;
    }
    return nullptr;
}

bool is_entry(const catalog::CodeTable& table, std::uint64_t raw) {
    for (const catalog::CodeEntry& entry : table.entries) {
        if (entry.value == raw) return true;
    }
    return false;
}

// Encodes one code point as one to four UTF-8 octets. Callers in this file pass either one octet
// value below 0x100 or U+FFFD, so only the one-, two- and three-octet branches are reached from
// here.
void append_utf8(std::string& out, std::uint32_t code_point) {
    if (code_point < 0x80) {
        out += static_cast<char>(code_point);
    } else if (code_point < 0x800) {
        out += static_cast<char>(0xC0 | (code_point >> 6));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    } else if (code_point < 0x10000) {
        out += static_cast<char>(0xE0 | (code_point >> 12));
        out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code_point >> 18));
        out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    }
}

// The length of the well-formed UTF-8 sequence at the start of `s`, or 0.
std::size_t utf8_sequence(std::span<const std::uint8_t> s) {
    // The caller must pass a non-empty span. Lead octets 0xC0, 0xC1 and 0xF5 upward are rejected
    // outright, since they can only start overlong or out-of-range sequences.
    std::uint8_t lead = s[0];
    if (lead < 0x80) return 1;
    std::size_t length = 0;
    std::uint32_t code_point = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        code_point = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        code_point = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        code_point = lead & 0x07;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the span is malformed.
    if (s.size() < length) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((s[i] & 0xC0) != 0x80) return 0;
        code_point = (code_point << 6) | (s[i] & 0x3F);
    }
    // Overlong three- and four-octet forms, UTF-16 surrogates and values above U+10FFFF are
    // refused: E0 80 80 decodes to 0, below 0x800, and F4 90 80 80 decodes to 0x110000.
    bool overlong = (length == 3 && code_point < 0x800) || (length == 4 && code_point < 0x10000);
    bool surrogate = code_point >= 0xD800 && code_point <= 0xDFFF;
    if (overlong || surrogate || code_point > 0x10FFFF) return 0;
    return length;
}

// `octets` of `repertoire` as UTF-8; false when an octet lies outside the repertoire, in which
// case an ASCII octet is read as Latin-1 and a malformed UTF-8 sequence as U+FFFD.
bool to_utf8(std::span<const std::uint8_t> octets, catalog::Repertoire repertoire,
             std::string& out) {
    bool within = true;
    out.clear();
    out.reserve(octets.size());
    // The index advances by the whole sequence for valid UTF-8 and by one octet otherwise, so a
    // malformed run yields one U+FFFD per octet until a valid sequence starts again.
    for (std::size_t i = 0; i < octets.size();) {
        std::uint8_t o = octets[i];
        if (repertoire == catalog::Repertoire::Utf8) {
            std::size_t n = utf8_sequence(octets.subspan(i));
            if (n == 0) {
                within = false;
                append_utf8(out, 0xFFFD);
                ++i;
                continue;
            }
            out.append(reinterpret_cast<const char*>(octets.data() + i), n);
            i += n;
            continue;
        }
        // For every repertoire other than UTF-8 each octet becomes the code point of the same
        // number; only the ASCII repertoire flags octets of 0x80 and above, so other repertoires
        // always report within.
        if (o >= 0x80 && repertoire == catalog::Repertoire::Ascii) within = false;
        append_utf8(out, o);
        ++i;
    }
    return within;
}

// A row of one scalar or text item reads as that item's bare value, as the contract takes it.
bool bare_shape(const Row& row) {
    // Items are looked up by index through item_at; a second item, a control field, a named bit or
    // a repeated group makes the row an object instead.
    auto first = item_at(row.fields, 0);
    return first && item_at(row.fields, 1) == std::nullopt && z8_field(row.fields) == nullptr &&
           first->kind != ItemKind::NamedBit && first->kind != ItemKind::RepeatedGroup;
}

// The shape of a table row, worked out once: rows are immutable statics.
bool reads_bare(const Row& row) {
    // Unknown is 0 so the zero-initialised cache starts with every row unworked.
    enum : std::uint8_t { Unknown, Bare, Object };
    // One slot per table row index. Relaxed atomics suffice because every thread computes the same
    // answer from immutable data, so a race only repeats the work.
    static constinit std::array<std::atomic<std::uint8_t>, catalog::RowProofs::kCapacity> shapes{};
    auto index = catalog::table_index(row);
    // Rows without a table index are not cached and are worked out on every read.
    if (!index) return bare_shape(row);
    std::uint8_t shape = shapes[*index].load(std::memory_order_relaxed);
    if (shape == Unknown) {
        shape = bare_shape(row) ? Bare : Object;
        shapes[*index].store(shape, std::memory_order_relaxed);
    }
    return shape == Bare;
}

// Reads one payload: built by read_value for a single row() call. It holds references to the
// Encoded view and the sink, so both must outlive it; per-read bookkeeping such as invalidated
// names, held raw values, the excluded field and the bare flag lives in its members.
class Reader {
  public:
    Reader(const encoding::Encoded& encoded, bool strict, ReadSink& sink)
        : encoded_(encoded),
          row_(encoded.row()),
          payload_(encoded.payload()),
          strict_(strict),
          sink_(sink) {}

    Read row() {
        const Slice<FieldNode> fields = row_.fields;
        // The control check must precede the walk, since it sets excluded_, which scalar consults.
        if (strict_) {
            if (auto r = check_reserved(); !r) return r;
            if (auto r = check_control(); !r) return r;
        }
        // The walk starts at the row's first bit as the encoding layer computes it; failing that,
        // the payload cannot be read as this row.
        auto start = encoding::row_start(row_);
        if (!start) return unreadable(row_, payload_);
        // A row of one item reads as that item's bare value, as the contract takes it.
        bare_ = reads_bare(row_);
        // Validity flags are resolved before any field is emitted, so that scalar can read a
        // flagged field as null.
        if (!row_.validity_edges.empty()) {
            if (auto r = prepare_validity(fields, *start, 1); !r) return r;
        }
        // In bare mode the single value is emitted with no enclosing object and no key.
        if (!bare_) sink_.begin_object();
        std::uint32_t position = *start;
        if (auto r = nodes(fields, position, ReadScope::whole(encoded_), false, 1); !r) return r;
        if (!bare_) sink_.end_object();
        // Relations come last because check_row_relation uses the raw values the walk stored in
        // held_.
        if (strict_) return check_relations();
        return {};
    }

  private:
    void key(std::string_view name) {
        if (!bare_) sink_.key(name);
    }

    Read check_reserved() {
        // For a sub-octet row narrower than eight bits, every bit above the row's size in the
        // first octet must be zero: with size 3, an octet of 0x09 shifts to 1 and faults. The
        // fault names the first field, or nothing for a row without fields.
        if (row_.form.kind == catalog::RowForm::Kind::SubOctet && row_.form.size < 8 &&
            (payload_[0] >> row_.form.size) != 0) {
            return Fault(ReadFault::reserved_bits(row_.fields.empty() ? std::string_view{}
                                                                      : row_.fields[0].name));
        }
        // The remaining reserved-bit rules belong to the encoding layer; the field named in its
        // error is carried into the fault.
        auto r = encoded_.check_reserved();
        if (r) return {};
        const encoding::EncodingError& e = r.error();
        std::string_view field = e.field;
        return Fault(ReadFault::reserved_bits(field));
    }

    // The control octet reads as a command or as a status; either may take the main value out
    // of the checks.
    Read check_control() {
        const FieldNode* control = z8_field(row_.fields);
        // Rows without a control field skip this check.
        if (control == nullptr) return {};
        auto octet = encoded_.bits(control->name);
        if (!octet) return unreadable(row_, payload_);
        auto value = static_cast<std::uint8_t>(*octet);
        // A command that ignores the main value exempts the main field from strict checks; any
        // other command passes with nothing exempted.
        if (auto c = command(value)) {
            if (c->ignores_main) excluded_ = main_field(row_.fields);
            return {};
        }
        // Not a command, so the octet must be a valid status: a reserved status faults as reserved
        // bits, any other status error as a relation between the named fields.
        if (auto s = check_status(value); !s) {
            if (s.error().kind == SemanticErrorKind::Z8Reserved) {
                return Fault(ReadFault::reserved_bits(control->name));
            }
            return Fault(ReadFault::relation(s.error().name, value, s.error().other));
        }
        // A valid status may likewise exempt the main field.
        if (status_main_value(value)) excluded_ = main_field(row_.fields);
        return {};
    }

    // position is passed by reference and advanced by each node's encoded width, reserved nodes
    // included, so the caller sees where the list ended; node() gets a copy and never moves it.
    Read nodes(Slice<FieldNode> list, std::uint32_t& position, const ReadScope& scope,
               bool in_group, std::uint32_t depth) {
        for (const FieldNode& node : list) {
            if (auto r = this->node(node, position, scope, in_group, depth); !r) return r;
            auto width = encoding::node_bits(node, depth);
            if (!width) return unreadable(row_, payload_);
            position += *width;
        }
        return {};
    }

    Read node(const FieldNode& node, std::uint32_t position, const ReadScope& scope, bool in_group,
              std::uint32_t depth) {
        switch (node.kind) {
            case NodeKind::Scalar:
                key(node.name);
                return scalar(node, position, scope, in_group);
            case NodeKind::Reserved:
                return {};
            // Each named bit becomes a boolean keyed by the bit's own name, true when the bit
            // equals its active state; a group without named bits is still read, which checks its
            // bounds, but emits nothing.
            case NodeKind::BitGroup: {
                auto raw = bits(position, node.bits, node.name);
                if (!raw) return Fault(raw.error());
                if (node.group == nullptr) return {};
                for (const catalog::NamedBit& bit : node.group->bits) {
                    key(bit.name);
                    sink_.boolean(((*raw >> bit.position) & 1u) == bit.active_state);
                }
                return {};
            }
            case NodeKind::ControlOctet: {
                auto raw = bits(position, 8, node.name);
                if (!raw) return Fault(raw.error());
                key(node.name);
                // The control octet is emitted as a plain integer with no code table.
                sink_.integer(static_cast<std::int64_t>(*raw), nullptr);
                return {};
            }
            case NodeKind::Chars:
            case NodeKind::TerminatedText:
            case NodeKind::VariableText:
                key(node.name);
                return text(node, position);
            case NodeKind::Record: {
                // A record's children are walked from a copy of position; the outer list then
                // steps past the record by the record's own width.
                std::uint32_t inner = position;
                return nodes(node.children, inner, scope, in_group, depth + 1);
            }
            case NodeKind::RepeatedGroup: {
                auto repeat = encoded_.repeat(node.name);
                if (!repeat) return unreadable(row_, payload_);
                key(node.name);
                sink_.begin_list();
                for (std::uint16_t i = 0; i < repeat->count(); ++i) {
                    sink_.begin_object();
                    // Instance i starts at base plus i times width: with base 16 and width 24,
                    // instance 2 starts at bit 64.
                    std::uint32_t at = repeat->base() + i * repeat->width();
                    bool was_bare = bare_;
                    // bare_ is cleared inside each instance, so even a row that reads bare keys
                    // its instance members, and it is restored before any fault is returned.
                    bare_ = false;
                    auto r =
                        nodes(node.children, at, ReadScope::instance(*repeat, i), true, depth + 1);
                    bare_ = was_bare;
                    if (!r) return r;
                    sink_.end_object();
                }
                sink_.end_list();
                return {};
            }
        }
        return {};
    }

    std::expected<std::uint64_t, ReadFault> bits(std::uint32_t position, std::uint32_t width,
                                                 std::string_view name) {
        // Any bit-engine error becomes the payload-length fault of unreadable, whatever the field.
        auto raw = encoding::read_bits(payload_, position, width, name);
        if (!raw) return unreadable(row_, payload_);
        return *raw;
    }

    Read scalar(const FieldNode& node, std::uint32_t position, const ReadScope& scope,
                bool in_group) {
        // Emits one scalar: nulls for invalidated fields and invalid-data markers, then the strict
        // code-table check, then a rendering chosen first by carrier and, for plain integers, by
        // descriptor.
        const Scalar& s = node.scalar;
        auto raw = bits(position, s.bits, node.name);
        if (!raw) return Fault(raw.error());
        // A group member has no per-instance null: it reads as it stands, flag or marker.
        if (!in_group) {
            // Raw values of row-level scalars are kept for check_row_relation before the null
            // tests, so an invalidated field is held too; past 64 entries nothing more is kept,
            // and check_row_relation then rereads the field through its scope.
            if (held_count_ < held_.size()) held_[held_count_++] = Held{Name::of(node.name), *raw};
            if (row_invalid(node.name)) {
                sink_.null();
                return {};
            }
            for (const catalog::SpecialValue& special : s.special_values) {
                if (special.meaning == catalog::SpecialMeaning::InvalidData &&
                    special.raw == *raw) {
                    sink_.null();
                    return {};
                }
            }
        }
        // Strict checks skip the field exempted by the control octet and, within a group, a member
        // that is flagged invalid or holds its invalid-data marker.
        const bool checked =
            strict_ && &node != excluded_ && !(in_group && invalid_in_group(node, scope, *raw));
        // Floating-point carriers skip the code-table check. A raw value listed as an entry
        // passes; otherwise it must fall in a band not marked to ignore the message, and an
        // enumeration accepts only a no-effect band, so an enumeration raw inside a band of any
        // other kind faults as an unknown code.
        if (checked && s.code_table != nullptr && s.carrier != Carrier::Float16 &&
            s.carrier != Carrier::Float32) {
            const catalog::CodeTable& table = *s.code_table;
            if (!is_entry(table, *raw)) {
                const catalog::Band* band = band_of(table, *raw);
                bool passes = band != nullptr && band->kind != catalog::BandKind::IgnoreMessage &&
                              (s.carrier != Carrier::Enumeration ||
                               band->kind == catalog::BandKind::NoEffect);
                if (!passes) return Fault(ReadFault::unknown_code(node.name, *raw));
            }
        }
        switch (s.carrier) {
            case Carrier::Boolean:
                // Any non-zero raw value reads as true.
                sink_.boolean(*raw != 0);
                return {};
            case Carrier::Enumeration:
                sink_.integer(static_cast<std::int64_t>(*raw), s.code_table);
                return {};
            case Carrier::Float16: {
                // A failure of read_quantity means the payload is not one this row reads; the
                // result is range-checked only when checked and is emitted trimmed, never marked
                // integral.
                auto q = read_quantity(s, node.name, *raw, s.bits);
                if (!q) return unreadable(row_, payload_);
                if (checked && !in_range(s, *q)) {
                    return Fault(
                        ReadFault::range(node.name, decimal_string(*q), s.range.min, s.range.max));
                }
                sink_.decimal(trimmed(*q), false);
                return {};
            }
            case Carrier::Float32:
                return single(node, *raw, checked);
            case Carrier::Unsigned:
            case Carrier::Signed:
                break;
        }
        switch (s.descriptor.kind) {
            case DescriptorKind::Linear:
                // A linear reading is emitted as the shortest decimal that maps back to the same
                // raw value, with no range check.
                sink_.decimal(linear_reading(s, *raw, s.bits), false);
                return {};
            case DescriptorKind::Quantity: {
                auto q = read_quantity(s, node.name, *raw, s.bits);
                if (!q) return unreadable(row_, payload_);
                if (checked && !in_range(s, *q)) {
                    return Fault(
                        ReadFault::range(node.name, decimal_string(*q), s.range.min, s.range.max));
                }
                // A quantity is marked integral only when its resolution step is a whole number.
                sink_.decimal(trimmed(*q), integral_step(s));
                return {};
            }
            default:
                break;
        }
        // Signed carriers are sign-extended from the field's width before the range test.
        std::int64_t n = s.carrier == Carrier::Signed ? sign_extend(*raw, s.bits)
                                                      : static_cast<std::int64_t>(*raw);
        // Offsets and two-digit years state their range on the raw number.
        if (checked && !in_range(s, Decimal{n, 0})) {
            return Fault(ReadFault::range(node.name, std::to_string(n), s.range.min, s.range.max));
        }
        std::int64_t value = n;
        if (s.descriptor.kind == DescriptorKind::Offset) {
            // The offset argument is added after the range test: raw 5 with argument -40 is tested
            // as 5 and emitted as -35.
            value = n + s.descriptor.argument;
        } else if (s.descriptor.kind == DescriptorKind::TwoDigitYear) {
            // Two-digit years pivot at 90: 89 reads as 2089 and 90 as 1990.
            value = n < 90 ? 2000 + n : 1900 + n;
        }
        sink_.integer(value, s.code_table);
        return {};
    }

    // Inside a group, a member flagged invalid or holding its invalid-data marker is not judged.
    bool invalid_in_group(const FieldNode& node, const ReadScope& scope, std::uint64_t raw) {
        for (const catalog::SpecialValue& special : node.scalar.special_values) {
            if (special.meaning == catalog::SpecialMeaning::InvalidData && special.raw == raw) {
                return true;
            }
        }
        // Only a successful lookup holding a value counts as invalid; a failed lookup leaves the
        // member judged.
        auto gone = invalidated(scope, row_, node.name);
        return gone && gone->has_value();
    }

    Read single(const FieldNode& node, std::uint64_t raw, bool checked) {
        // The low 32 raw bits are reinterpreted as a float.
        float f = std::bit_cast<float>(static_cast<std::uint32_t>(raw));
        // No document can carry an infinity or a NaN: strictly one is out of range, leniently
        // it reads as null.
        if (!std::isfinite(f)) {
            if (checked) {
                return Fault(ReadFault::range(node.name, std::isnan(f) ? "NaN"
                                                         : f > 0       ? "Infinity"
                                                                       : "-Infinity"));
            }
            sink_.null();
            return {};
        }
        char buffer[32];
        // std::to_chars without a format writes the shortest text that reads back as the same
        // float, so 0.1f is written as 0.1 rather than its full binary expansion.
        auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, f);
        std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
        const Scalar& s = node.scalar;
        // The range test is made in double against bounds converted by decimal_to_f64, inclusive
        // at both ends; a fault quotes the float's own text.
        if (checked && s.range.bounded) {
            double v = static_cast<double>(f);
            if (v < decimal_to_f64(s.range.min) || v > decimal_to_f64(s.range.max)) {
                return Fault(
                    ReadFault::range(node.name, std::string(text), s.range.min, s.range.max));
            }
        }
        // The value is emitted as number text rather than a Decimal, with the integral flag
        // cleared.
        sink_.number(text, false);
        return {};
    }

    Read text(const FieldNode& node, std::uint32_t position) {
        // The first octet is position / 8; any bit offset within that octet is discarded.
        std::size_t first = position / 8;
        std::span<const std::uint8_t> field;
        switch (node.kind) {
            case NodeKind::Chars:
                field = payload_.subspan(first, node.count);
                if (node.padded) {
                    // A padded field ends at its first pad octet.
                    std::size_t end = until(field, node.pad);
                    // Padding runs to the end: a character after it was never written.
                    for (std::size_t i = end; strict_ && i < field.size(); ++i) {
                        if (field[i] != node.pad) {
                            return Fault(ReadFault::reserved_bits(node.name));
                        }
                    }
                    field = field.first(end);
                }
                break;
            case NodeKind::TerminatedText:
                // Terminated text ends at the first terminator within its octet span, or fills the
                // span when none appears.
                field = payload_.subspan(first, node.octets);
                field = field.first(until(field, node.terminator));
                break;
            default:
                // Variable text runs from its first octet to the payload's end, less the final
                // octet: a 10-octet payload with text at octet 3 reads octets 3 to 8.
                field = payload_.subspan(first, payload_.size() - 1 - first);
                break;
        }
        // scratch_ is reused across text fields, so the next text field overwrites what this one
        // put there.
        bool within = to_utf8(field, node.repertoire, scratch_);
        if (strict_ && !within) {
            return Fault(ReadFault::range(node.name, "a character outside the repertoire"));
        }
        sink_.text(scratch_);
        return {};
    }

    // The index of the first stop octet, or the field's size when none appears.
    static std::size_t until(std::span<const std::uint8_t> field, std::uint8_t stop) {
        std::size_t i = 0;
        while (i < field.size() && field[i] != stop) ++i;
        return i;
    }

    Read check_relations() {
        // Each relation is judged once at row level, or once per instance when its field lies
        // inside a repeated group; the first failure ends the check.
        for (const catalog::CrossFieldRelation& relation : row_.relations) {
            const FieldNode* group = enclosing_repeat(row_.fields, relation.field);
            if (group == nullptr) {
                if (auto r = check_row_relation(relation); !r) return r;
                continue;
            }
            auto repeat = encoded_.repeat(group->name);
            if (!repeat) return unreadable(row_, payload_);
            for (std::uint16_t i = 0; i < repeat->count(); ++i) {
                auto r = check_relation(relation, ReadScope::instance(*repeat, i));
                if (!r) return r;
            }
        }
        return {};
    }

    // A relation between row-level fields, judged on the values the walk read.
    Read check_row_relation(const catalog::CrossFieldRelation& relation) {
        // The rule: when the field holds the relation's value, every operand not flagged invalid
        // must be zero; a field holding anything else passes at once.
        if (row_invalid(relation.field)) return {};
        const Held* value = held(relation.field);
        // A field the walk did not hold, such as one past the held_ capacity, is judged by
        // rereading bits through the whole-payload scope.
        if (value == nullptr) return check_relation(relation, ReadScope::whole(encoded_));
        if (value->raw != relation.value) return {};
        for (std::string_view operand : relation.operands) {
            if (row_invalid(operand)) continue;
            const Held* other = held(operand);
            // An unheld operand sends the whole relation down the rereading path, which judges it
            // afresh from the start.
            if (other == nullptr) return check_relation(relation, ReadScope::whole(encoded_));
            if (other->raw != 0) {
                return Fault(ReadFault::relation(relation.field, value->raw, operand));
            }
        }
        return {};
    }

    Read check_relation(const catalog::CrossFieldRelation& relation, const ReadScope& scope) {
        // Same rule as check_row_relation, but flags and values come from the scope: an
        // invalidated field or operand is skipped, and any failed lookup reads as an unreadable
        // payload.
        auto gone = invalidated(scope, row_, relation.field);
        if (!gone) return unreadable(row_, payload_);
        if (gone->has_value()) return {};
        auto value = scope.bits(relation.field);
        if (!value) return unreadable(row_, payload_);
        if (*value != relation.value) return {};
        for (std::string_view operand : relation.operands) {
            auto off = invalidated(scope, row_, operand);
            if (!off) return unreadable(row_, payload_);
            if (off->has_value()) continue;
            auto held = scope.bits(operand);
            if (!held) return unreadable(row_, payload_);
            // Example: with relation value 1, a field reading 1 and an operand reading 2 faults
            // naming that operand; a field reading 0 passes whatever the operands hold.
            if (*held != 0) return Fault(ReadFault::relation(relation.field, *value, operand));
        }
        return {};
    }

    // The row-level fields a validity flag of this payload marks invalid, found in one walk over
    // the row's bit groups rather than by looking each flag up by name for every field.
    Read prepare_validity(Slice<FieldNode> nodes, std::uint32_t position, std::uint32_t depth) {
        // Walks records and bit groups at the same positions nodes will use, advancing by
        // node_bits with the same depth rule; scalars, text and repeated groups are only stepped
        // over.
        for (const FieldNode& node : nodes) {
            if (node.kind == NodeKind::Record) {
                if (auto r = prepare_validity(node.children, position, depth + 1); !r) return r;
            } else if (node.kind == NodeKind::BitGroup && node.group != nullptr) {
                auto raw = bits(position, node.bits, node.name);
                if (!raw) return Fault(raw.error());
                for (const catalog::NamedBit& bit : node.group->bits) {
                    // An edge fires when the flag's state matches invalid_when_active: an edge for
                    // an active flag marks its target when the bit equals its active state, an
                    // edge for an inactive flag when it does not.
                    bool active = ((*raw >> bit.position) & 1u) == bit.active_state;
                    for (const catalog::ValidityEdge& edge : row_.validity_edges) {
                        if (edge.flag != bit.name || active != edge.invalid_when_active) continue;
                        // Each target is listed once; beyond 32 names no more are recorded.
                        if (invalid_count_ < invalid_.size() && !row_invalid(edge.target)) {
                            invalid_[invalid_count_++] = Name::of(edge.target);
                        }
                    }
                }
            }
            auto width = encoding::node_bits(node, depth);
            if (!width) return unreadable(row_, payload_);
            position += *width;
        }
        return {};
    }

    bool row_invalid(std::string_view name) const {
        for (std::size_t i = 0; i < invalid_count_; ++i) {
            if (invalid_[i].view() == name) return true;
        }
        return false;
    }

    // Trivial, so that the arrays below cost nothing until an entry is written: a reading is
    // too short for clearing 2 KiB of bookkeeping to go unnoticed.
    struct Name {
        const char* data;
        std::size_t size;
        // Only the pointer and length are kept, so the text must outlive the Reader; the names
        // stored here come from the row's catalogue data.
        static Name of(std::string_view text) { return Name{text.data(), text.size()}; }
        std::string_view view() const { return {data, size}; }
    };
    struct Held {
        Name name;
        std::uint64_t raw;
    };
    // Returns the first entry with that name, so when a name is held twice the earlier reading
    // wins.
    const Held* held(std::string_view name) const {
        for (std::size_t i = 0; i < held_count_; ++i) {
            if (held_[i].name.view() == name) return &held_[i];
        }
        return nullptr;
    }

    // These arrays are left uninitialised; only the first invalid_count_ and held_count_ entries
    // are ever read.
    std::array<Name, 32> invalid_;
    std::size_t invalid_count_ = 0;
    std::array<Held, 64> held_;
    std::size_t held_count_ = 0;

    const encoding::Encoded& encoded_;
    const Row& row_;
    std::span<const std::uint8_t> payload_;
    bool strict_;
    ReadSink& sink_;
    bool bare_ = false;
    // Set by check_control to the main field when the control octet takes it out of the checks;
    // scalar compares nodes against it by address.
    const FieldNode* excluded_ = nullptr;
    std::string scratch_;
};

}  // namespace

// Renders raw as the decimal with the fewest fractional digits, from 0 to 17, that scale.raw maps
// back to the same raw value; within one digit count the candidate closest to the exact value
// wins. Example: an exact 3.7 first tries 4, 3 and 5, then 37, 36 and 38 tenths, stopping at the
// first count with a match.
Decimal linear_reading(const Scalar& scalar, std::uint64_t raw, std::uint32_t width) {
    constexpr double kPowers[] = {1e0, 1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,
                                  1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15, 1e16, 1e17};
    const LinearScale scale = LinearScale::of(scalar, width);
    const double lo = scale.lo;
    const double hi = scale.hi;
    const double steps = scale.steps;
    // The exact reading of the linear scale from lo to hi, divided into steps intervals.
    double exact = lo + static_cast<double>(raw) * (hi - lo) / steps;
    for (int digits = 0; digits <= 17; ++digits) {
        const double power = kPowers[digits];
        auto nearest = static_cast<std::int64_t>(std::llround(exact * power));
        std::optional<std::int64_t> best;
        double best_distance = 0.0;
        for (std::int64_t n : {nearest, nearest - 1, nearest + 1}) {
            // One correctly rounded division: the double the decimal's text reads as.
            double value = static_cast<double>(n) / power;
            auto back = scale.raw(value);
            if (!back || *back != raw) continue;
            double distance = std::fabs(value - exact);
            if (!best || distance < best_distance) {
                best = n;
                best_distance = distance;
            }
        }
        // The first digit count with any match is returned, trimmed, with exponent -digits.
        if (best) return trimmed(Decimal{*best, static_cast<std::int8_t>(-digits)});
    }
    // When no decimal up to 17 places maps back, the raw value itself is emitted as an integer.
    return Decimal{static_cast<std::int64_t>(raw), 0};
}

// Writes the trimmed decimal into out, which the caller must size for the longest text, and
// returns a view of it. Examples: {15, -1} gives 1.5, {5, -3} gives 0.005, {12, 2} gives 1200 and
// {-7, 0} gives -7.
std::string_view decimal_text(Decimal value, char* out) {
    Decimal d = trimmed(value);
    char digits[24];
    // The magnitude is taken in unsigned arithmetic so the most negative mantissa has one too.
    std::uint64_t magnitude = d.mantissa < 0 ? 0 - static_cast<std::uint64_t>(d.mantissa)
                                             : static_cast<std::uint64_t>(d.mantissa);
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, magnitude);
    std::size_t count = static_cast<std::size_t>(end - digits);
    char* at = out;
    if (d.mantissa < 0) *at++ = '-';
    if (d.exponent >= 0) {
        at = std::copy(digits, end, at);
        // Zero is printed as a single 0 with no trailing zeros.
        if (d.mantissa != 0) at = std::fill_n(at, d.exponent, '0');
        return {out, static_cast<std::size_t>(at - out)};
    }
    std::size_t places = static_cast<std::size_t>(-static_cast<int>(d.exponent));
    // With more digits than places the point falls inside the digits; otherwise a leading 0. and
    // places minus count zeros come first.
    if (count > places) {
        at = std::copy(digits, digits + (count - places), at);
        *at++ = '.';
        at = std::copy(digits + (count - places), end, at);
    } else {
        *at++ = '0';
        *at++ = '.';
        at = std::fill_n(at, places - count, '0');
        at = std::copy(digits, end, at);
    }
    return {out, static_cast<std::size_t>(at - out)};
}

std::expected<void, ReadFault> read_value(const Row& row, std::span<const std::uint8_t> payload,
                                          bool strict, ReadSink& sink) {
    // A payload that does not decode against the row is reported as a length fault, with 0
    // expected for variable rows, just as unreadable does inside the Reader.
    auto encoded = encoding::Encoded::decode(row, payload);
    if (!encoded) {
        bool variable = row.form.kind == catalog::RowForm::Kind::Variable;
        return Fault(ReadFault::payload_length(variable ? 0 : fixed_octets(row), payload.size()));
    }
    // The Reader is a temporary that reads the whole row and reports through the sink.
    return Reader(*encoded, strict, sink).row();
}

}  // namespace tavrel::semantic
