/*
 * Composes a judged WriteForm into the octets of a group telegram. compose_payload_into picks a
 * path by the form's kind: text_payload for a whole-row text, prefixed_payload for settings plus a
 * trailing text, settings_payload for a declared-width row. Each path sizes the payload from the
 * row's support, refuses anything past kTelegramBudget, fills a builder in scratch storage,
 * finishes it and renders it into the caller's buffer. compose_payload runs the same path into a
 * local buffer and copies the result into an owned GroupPayload.
 */
#include "compose/payload.hpp"

#include <array>
#include <span>
#include <vector>

#include "compose/refusal.hpp"
#include "semantic/items.hpp"

namespace tavrel::compose {
namespace {

using catalog::RowForm;
using contract::Refusal;
using Payload = std::expected<semantic::GroupValue, Refusal>;

// A pipeline error keeps its own message text; Refusal::from_pipeline carries its code over.
std::unexpected<Refusal> refuse(const semantic::PipelineError& error) {
    return std::unexpected(Refusal::from_pipeline(error, error.message()));
}

// A builder or finish failure has no row attached, so it is wrapped with the identifier being
// composed before it becomes a Refusal.
std::unexpected<Refusal> refuse_semantic(catalog::DptId dpt, semantic::SemanticError error) {
    return refuse(semantic::PipelineError::from_semantic(dpt, error));
}

std::unexpected<Refusal> refuse(Refused kind, catalog::DptId dpt) {
    return std::unexpected(refusal(kind, dpt));
}

// The refusal always quotes the full telegram budget. For example, a 300-octet row refuses with
// needed 300 against budget 253.
std::unexpected<Refusal> over_budget(catalog::DptId dpt, std::size_t needed) {
    return std::unexpected(payload_budget(dpt, needed, kTelegramBudget));
}

// Views the string's characters as octets without copying them, so the span is valid only while
// `text` lives and is unchanged.
std::span<const std::uint8_t> octets_of(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A whole-row text row declares exactly one field, and that field is a variable text.
bool is_whole_row_text(const catalog::Row& row) {
    return row.fields.size() == 1 && row.fields[0].kind == catalog::NodeKind::VariableText;
}

// The result must outlive `out`. An optimized value is its single octet; any other value's octets
// are copied out of the buffer into a vector the payload owns.
core::GroupPayload owned_payload(const semantic::GroupValue& value) {
    if (value.kind == semantic::GroupValue::Kind::Optimized) {
        return core::GroupPayload::optimized(value.octet);
    }
    return core::GroupPayload::octets(
        std::vector<std::uint8_t>(value.octets.begin(), value.octets.end()));
}

// Renders the finished value into the first `length` octets of `out`, which the rendering writes
// whole. No payload is longer than the telegram budget, so the working buffers live on the stack.
Payload render(const semantic::Support& support, const semantic::Value& value, std::size_t length,
               PayloadBuffer& out) {
    // `out` is sized for the largest payload, so only its first `length` octets are offered to the
    // rendering.
    auto rendered = semantic::group_value(support, value, std::span(out).first(length));
    if (!rendered) return refuse(rendered.error());
    return *rendered;
}

// Only rows with a declared width reach here. A variable row is refused, and an octet row is
// refused when its width exceeds the budget. A sub-octet row still takes one whole octet.
Payload settings_payload(const contract::WriteForm& form, PayloadBuffer& out) {
    const semantic::Support& support = form.support;
    const catalog::DptId dpt = form.dpt();
    const RowForm& shape = support.row().form;
    std::size_t width = 1;
    switch (shape.kind) {
        case RowForm::Kind::Variable:
            return refuse(Refused::VariableRow, dpt);
        case RowForm::Kind::Octets:
            width = shape.size;
            if (width > kTelegramBudget) return over_budget(dpt, width);
            break;
        case RowForm::Kind::SubOctet:
            width = 1;
            break;
    }
    // Left unset: creating the builder zeroes the part it is given.
    std::array<std::uint8_t, kTelegramBudget> storage;
    // The builder sees only the row's width, never the whole array.
    auto builder = semantic::group_builder(support, std::span(storage).first(width));
    if (!builder) return refuse(builder.error());
    // Settings are replayed in the order the contract recorded them, and the first failing setting
    // is the one reported.
    if (auto filled = form.composition.apply(*builder); !filled) {
        return refuse_semantic(dpt, filled.error());
    }
    auto value = builder->finish();
    if (!value) return refuse_semantic(dpt, value.error());
    return render(support, *value, width, out);
}

// Takes the prefix settings and the trailing text. The text is clipped first, so under Truncate
// the size is computed from what will actually be sent.
Payload prefixed_payload(const contract::WriteForm& form, TextOverflow overflow,
                         PayloadBuffer& out) {
    const semantic::Support& support = form.support;
    const catalog::DptId dpt = form.dpt();
    auto text = clip_text(support, octets_of(form.text), overflow);
    // prefixed_octets gives the total payload size for a text of this length. When it has no value
    // the row is not prefixed, and the refusal names whether the row is a plain variable row or a
    // fixed row.
    auto size = support.prefixed_octets(text.size());
    if (!size) {
        if (support.row().form.kind == RowForm::Kind::Variable) {
            return refuse(Refused::VariableRow, dpt);
        }
        return refuse(Refused::FixedRow, dpt);
    }
    if (*size > kTelegramBudget) return over_budget(dpt, *size);
    PayloadBuffer storage{};
    // This storage is value-initialised, unlike settings_payload's, so it starts all zero.
    auto builder = semantic::group_prefixed_builder(support, std::span(storage).first(*size));
    if (!builder) return refuse(builder.error());
    if (auto filled = form.composition.apply(*builder); !filled) {
        return refuse_semantic(dpt, filled.error());
    }
    // The text is written under the row's trailing variable text name. The prefix settings are
    // applied first, so the text goes in after them.
    auto tail = tail_name(support);
    if (!tail) return refuse(Refused::VariableRow, dpt);
    if (auto set = builder->set_text_named(*tail, text); !set) {
        return refuse_semantic(dpt, set.error());
    }
    auto value = builder->finish();
    if (!value) return refuse_semantic(dpt, value.error());
    return render(support, *value, *size, out);
}

// A whole-row text takes one octet more than the text itself.
Payload text_payload(const contract::WriteForm& form, TextOverflow overflow, PayloadBuffer& out) {
    const semantic::Support& support = form.support;
    const catalog::DptId dpt = form.dpt();
    auto text = clip_text(support, octets_of(form.text), overflow);
    // Rows that are not whole-row text are refused. A row that has a prefixed size for this text
    // points the caller at the prefixed form; any other row is a fixed row.
    if (!is_whole_row_text(support.row())) {
        if (support.prefixed_octets(text.size())) return refuse(Refused::PrefixedRow, dpt);
        return refuse(Refused::FixedRow, dpt);
    }
    // The extra octet counts against the budget. A 252-octet text needs 253 and passes; a
    // 253-octet text is refused with needed 254.
    if (text.size() > kTelegramBudget - 1) return over_budget(dpt, text.size() + 1);
    PayloadBuffer storage{};
    auto value =
        semantic::group_write_text(support, text, std::span(storage).first(text.size() + 1));
    if (!value) return refuse(value.error());
    return render(support, *value, text.size() + 1, out);
}

}  // namespace

// Walks the row's items in order and returns the first one that is an unscoped variable text with
// a name. Text inside a repeated group has a scope and is skipped.
std::optional<std::string_view> tail_name(const semantic::Support& support) {
    semantic::ComposeItems items(support.row().fields);
    while (auto item = items.next()) {
        if (item->kind == semantic::ItemKind::VariableText && !item->scope && !item->name.empty()) {
            return item->name;
        }
    }
    return std::nullopt;
}

// Under Refuse the text is returned whole, and the caller's budget check refuses it. Under
// Truncate it is cut to the row's text capacity when it exceeds that capacity.
std::span<const std::uint8_t> clip_text(const semantic::Support& support,
                                        std::span<const std::uint8_t> text, TextOverflow overflow) {
    if (overflow == TextOverflow::Refuse) return text;
    auto capacity = support.text_capacity(kTelegramBudget);
    // When the row reports no capacity, or the text already fits, it passes through unchanged.
    if (!capacity || text.size() <= *capacity) return text;
    std::size_t cut = *capacity;
    // The repertoire of the row's first text item decides how the cut is made. A non-UTF-8
    // repertoire cuts at exactly the capacity.
    semantic::ComposeItems items(support.row().fields);
    while (auto item = items.next()) {
        if (item->kind != semantic::ItemKind::VariableText &&
            item->kind != semantic::ItemKind::FixedText) {
            continue;
        }
        if (item->repertoire == catalog::Repertoire::Utf8) {
            while (cut > 0 && (text[cut] & 0xC0) == 0x80) --cut;
        }
        // The first text item settles the matter, so the loop stops here whether or not the cut
        // was moved. For example, with a capacity of 5, if text[5] is a continuation octet
        // (10xxxxxx), the cut steps back to the lead octet of that character.
        break;
    }
    return text.first(cut);
}

std::expected<semantic::GroupValue, contract::Refusal> compose_payload_into(
    const contract::WriteForm& form, TextOverflow overflow, PayloadBuffer& out) {
    // Settings is also the path taken after the switch, so any kind the switch does not name falls
    // through to settings_payload.
    switch (form.kind) {
        case contract::WriteForm::Kind::Text:
            return text_payload(form, overflow, out);
        case contract::WriteForm::Kind::SettingsAndText:
            return prefixed_payload(form, overflow, out);
        case contract::WriteForm::Kind::Settings:
            break;
    }
    return settings_payload(form, out);
}

std::expected<core::GroupPayload, contract::Refusal> compose_payload(
    const contract::WriteForm& form, TextOverflow overflow) {
    // The buffer is left uninitialised; each path writes the octets it returns.
    PayloadBuffer out;
    auto composed = compose_payload_into(form, overflow, out);
    if (!composed) return std::unexpected(std::move(composed.error()));
    return owned_payload(*composed);
}

}  // namespace tavrel::compose
