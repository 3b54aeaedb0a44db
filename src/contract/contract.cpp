/*
 * Judges a group write's address, datapoint and value JSON into a GroupWrite whose WriteForm
 * carries the row's encode support. supported_write picks a path by row form: fixed rows go
 * through fixed_write_allowing, prefixed rows through prefixed_write, and other variable rows
 * through variable_write. Values become a Composition, an ordered list of Settings that compose
 * replays later onto a semantic::Builder through apply. Every refusal carries a code and the
 * identifier, and names the item when one is at fault.
 */
#include "contract/contract.hpp"

#include <array>
#include <cmath>
#include <utility>

#include "contract/arguments.hpp"
#include "contract/text.hpp"
#include "semantic/pipeline.hpp"

namespace tavrel::contract {
namespace {

using semantic::ComposeItem;

std::string quoted(std::string_view name) {
    return "`" + std::string(name) + "`";
}

// The field is copied into an owned string, because the Refusal outlives the item names it is
// built from.
Refusal mismatch(catalog::DptId id, std::string message, std::optional<std::string_view> field) {
    return Refusal{std::move(message), code::kind_mismatch, id,
                   field ? std::optional<std::string>(std::string(*field)) : std::nullopt};
}

bool is_text(const ComposeItem& item) {
    return item.kind == semantic::ItemKind::VariableText ||
           item.kind == semantic::ItemKind::FixedText;
}

// Only a fixed text has a capacity, its item parameter. A variable text's length is left to the
// telegram budget.
std::optional<std::size_t> capacity_of(const ComposeItem& item) {
    if (item.kind == semantic::ItemKind::FixedText) return item.parameter;
    return std::nullopt;
}

// A text value for a character item: converted to the item's repertoire and, for a fixed text,
// held to its capacity.
std::expected<Setting, Refusal> text_setting(catalog::DptId id, const ComposeItem& item,
                                             const Doc& value) {
    // The text is converted to the item's repertoire, and NUL is refused where the item reserves
    // it, before the length is checked. The capacity is therefore measured in converted octets,
    // not in characters.
    if (value.kind != Doc::Kind::Text) return std::unexpected(text_expected(id, item.name));
    auto octets = text::octets(id, item.name, item.repertoire, item.reserves_nul, value.text);
    if (!octets) return std::unexpected(std::move(octets.error()));
    if (auto fits = text::within_budget(id, item.name, capacity_of(item), octets->size()); !fits) {
        return std::unexpected(std::move(fits.error()));
    }
    return Setting::text_named(item.name, std::move(*octets));
}

// The text of a variable row from an object's value under the text item's name: absent is the
// empty text.
std::expected<std::string, Refusal> text_member(catalog::DptId id, const ComposeItem& item,
                                                const Doc& object) {
    // A missing key is read as the empty string, but it still goes through the same conversion.
    const Doc* value = object.find(item.name);
    if (value == nullptr) {
        return text::octets(id, item.name, item.repertoire, item.reserves_nul, "");
    }
    if (value->kind != Doc::Kind::Text) return std::unexpected(text_expected(id, item.name));
    return text::octets(id, item.name, item.repertoire, item.reserves_nul, value->text);
}

std::expected<WriteForm, Refusal> prefixed_write(const semantic::Support& support,
                                                 std::span<const ComposeItem> items,
                                                 const Doc& document) {
    const catalog::DptId id = support.row().id;
    std::optional<std::size_t> text_index;
    // text_index ends at the last unscoped variable text item. Text items inside a repeated group
    // have a scope and are not considered.
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (items[i].kind == semantic::ItemKind::VariableText && !items[i].scope) text_index = i;
    }
    if (!text_index) {
        return std::unexpected(mismatch(
            id, "a prefixed-variable row declares exactly one variable text item", std::nullopt));
    }
    const ComposeItem& text_item = items[*text_index];
    if (!document.is_object()) return std::unexpected(text_expected(id, text_item.name));
    // The text is judged before any prefix item or unknown key.
    auto text = text_member(id, text_item, document);
    if (!text) return std::unexpected(std::move(text.error()));

    std::vector<ComposeItem> prefix;
    prefix.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i != *text_index) prefix.push_back(items[i]);
    }
    // The text item's name is passed as an extra allowed key. It is left out of the prefix items
    // but is still a legitimate key of the object.
    const std::string_view extra[] = {text_item.name};
    auto composition = fixed_write_allowing(id, prefix, document, extra);
    if (!composition) return std::unexpected(std::move(composition.error()));
    return WriteForm{WriteForm::Kind::SettingsAndText, std::move(*composition), std::move(*text),
                     support};
}

std::expected<WriteForm, Refusal> variable_write(const semantic::Support& support,
                                                 std::span<const ComposeItem> items,
                                                 const Doc& document) {
    const catalog::DptId id = support.row().id;
    // The row must declare exactly one text item, fixed or variable. Anything else is refused
    // before the document is looked at.
    if (items.size() != 1 || !is_text(items.front())) {
        return std::unexpected(mismatch(
            id, "a variable-length row declares exactly one character item", std::nullopt));
    }
    const ComposeItem& item = items.front();
    // No capacity check: the transport clips or refuses the text against the telegram budget.
    std::expected<std::string, Refusal> text;
    // The value may be a bare string, or an object whose only permitted key is the item's name.
    if (document.kind == Doc::Kind::Text) {
        text = text::octets(id, item.name, item.repertoire, item.reserves_nul, document.text);
    } else if (document.is_object()) {
        const std::string_view allowed[] = {item.name};
        if (auto known = reject_unknown_keys(id, document, allowed); !known) {
            return std::unexpected(std::move(known.error()));
        }
        text = text_member(id, item, document);
    } else {
        return std::unexpected(text_expected(id, item.name));
    }
    if (!text) return std::unexpected(std::move(text.error()));
    // A text form carries no settings; its whole content is the text.
    return WriteForm{WriteForm::Kind::Text, {}, std::move(*text), support};
}

}  // namespace

// Each factory sets only the members its kind reads; the other members keep their defaults.
Setting Setting::named(std::string_view name, semantic::ScalarValue value) {
    Setting s;
    s.kind = Kind::Named;
    s.name = name;
    s.value = value;
    return s;
}

Setting Setting::named_at(std::string_view group, std::uint16_t index, std::string_view name,
                          semantic::ScalarValue value) {
    Setting s;
    s.kind = Kind::NamedAt;
    s.group = group;
    s.index = index;
    s.name = name;
    s.value = value;
    return s;
}

Setting Setting::invalid_named(std::string_view name) {
    Setting s;
    s.kind = Kind::InvalidNamed;
    s.name = name;
    return s;
}

Setting Setting::flag_named(std::string_view name, bool on) {
    Setting s;
    s.kind = Kind::FlagNamed;
    s.name = name;
    s.on = on;
    return s;
}

Setting Setting::flag_named_at(std::string_view group, std::uint16_t index, std::string_view name,
                               bool on) {
    Setting s;
    s.kind = Kind::FlagNamedAt;
    s.group = group;
    s.index = index;
    s.name = name;
    s.on = on;
    return s;
}

Setting Setting::text_named(std::string_view name, std::string octets) {
    Setting s;
    s.kind = Kind::TextNamed;
    s.name = name;
    s.octets = std::move(octets);
    return s;
}

// Replays one setting onto the builder. A TextNamed setting views its stored string's characters
// as octets, so the setting must live until the call returns.
semantic::Result<void> Setting::apply(semantic::Builder& builder) const {
    switch (kind) {
        case Kind::Named:
            return builder.set_named(name, value);
        case Kind::NamedAt:
            return builder.set_named_at(group, index, name, value);
        case Kind::InvalidNamed:
            return builder.set_invalid_named(name);
        case Kind::FlagNamed:
            return builder.set_flag_named(name, on);
        case Kind::FlagNamedAt:
            return builder.set_flag_named_at(group, index, name, on);
        case Kind::TextNamed:
            return builder.set_text_named(
                name,
                std::span(reinterpret_cast<const std::uint8_t*>(octets.data()), octets.size()));
    }
    // Reached only for a kind value outside the enum.
    return {};
}

// Settings are applied in order, and the first failure is returned at once. Later settings are not
// applied, and earlier ones stay in the builder.
semantic::Result<void> Composition::apply(semantic::Builder& builder) const {
    for (const Setting& setting : settings) {
        if (auto done = setting.apply(builder); !done) return done;
    }
    return {};
}

// For example, item "mode" with expected "a boolean" gives "`mode` takes a boolean", with the
// field "mode".
Refusal kind_mismatch(catalog::DptId id, std::string_view item, std::string_view expected) {
    return mismatch(id, quoted(item) + " takes " + std::string(expected), item);
}

Refusal text_expected(catalog::DptId id, std::string_view item) {
    return mismatch(id, quoted(item) + " is a character item and takes a string", item);
}

// Used when a Float32 item's reading is not finite. The refusal has its own code and quotes the
// number text exactly as given.
Refusal off_grid(catalog::DptId id, std::string_view item, std::string_view number) {
    return Refusal{quoted(item) + " takes a number the binary32 carrier represents; " +
                       quoted(number) + " overflows it",
                   code::off_grid, id, std::string(item)};
}

// The first member not named in `allowed` refuses the whole object, in the object's member order.
// An empty object always passes.
std::expected<void, Refusal> reject_unknown_keys(catalog::DptId id, const Doc& object,
                                                 std::span<const std::string_view> allowed) {
    for (const auto& [key, value] : object.members) {
        bool known = false;
        for (std::string_view name : allowed) {
            if (name == key) {
                known = true;
                break;
            }
        }
        if (!known) {
            return std::unexpected(
                Refusal{quoted(id.display()) + " declares no item named " + quoted(key),
                        code::unknown_field, id, key});
        }
    }
    return {};
}

std::expected<void, Refusal> push_scalar(catalog::DptId id, std::string_view name,
                                         semantic::InputKind input_kind, const Doc& value,
                                         std::optional<InstanceScope> scope,
                                         Composition& composition) {
    // JSON null means the field's invalid-data marker, and only a top-level item can take it.
    if (value.kind == Doc::Kind::Null) {
        if (scope) {
            return std::unexpected(
                mismatch(id, quoted(name) + " has no per-instance invalid-marker setting", name));
        }
        // The field's invalid-data code is looked up when the setting is replayed; a field
        // without one is refused there.
        composition.settings.push_back(Setting::invalid_named(name));
        return {};
    }

    semantic::ScalarValue scalar;
    // A boolean item takes only a JSON boolean, and every other input kind takes only a JSON
    // number. The number is read from its source text, so each kind applies its own exactness
    // rule.
    if (input_kind == semantic::InputKind::Boolean) {
        if (value.kind != Doc::Kind::Bool) {
            return std::unexpected(kind_mismatch(id, name, "a boolean"));
        }
        scalar = semantic::ScalarValue::of_boolean(value.boolean);
    } else {
        if (value.kind != Doc::Kind::Number) {
            return std::unexpected(kind_mismatch(id, name, "a number"));
        }
        switch (input_kind) {
            case semantic::InputKind::Enumeration:
            // An enumeration is read the same way as an integer, so a fractional or inexact number
            // is refused for both.
            case semantic::InputKind::Integer: {
                auto integer = read_exact_integer(value.text);
                if (!integer) return std::unexpected(kind_mismatch(id, name, "an exact integer"));
                scalar = semantic::ScalarValue::of_integer(*integer);
                break;
            }
            case semantic::InputKind::Decimal: {
                auto decimal = read_exact_decimal(value.text);
                if (!decimal) {
                    return std::unexpected(kind_mismatch(id, name, "an exact decimal quantity"));
                }
                scalar = semantic::ScalarValue::of_decimal(*decimal);
                break;
            }
            case semantic::InputKind::Linear: {
                auto real = read_real(value.text);
                if (!real) return std::unexpected(kind_mismatch(id, name, "a number"));
                scalar = semantic::ScalarValue::of_real(*real);
                break;
            }
            case semantic::InputKind::Float32: {
                auto single = read_single(value.text);
                if (!single) return std::unexpected(kind_mismatch(id, name, "a number"));
                if (!std::isfinite(*single)) return std::unexpected(off_grid(id, name, value.text));
                scalar = semantic::ScalarValue::of_real(*single);
                break;
            }
            default:
                // No row yields another input kind; refusing keeps an unknown one from being
                // guessed at.
                return std::unexpected(kind_mismatch(id, name, "a number"));
        }
    }
    // A scoped value records its group and instance index, and the builder places it in that
    // instance.
    if (scope) {
        composition.settings.push_back(Setting::named_at(scope->group, scope->index, name, scalar));
    } else {
        composition.settings.push_back(Setting::named(name, scalar));
    }
    return {};
}

// Checks a repeated group value: it must be an array whose length equals the group's parameter
// exactly, with every instance an object. Each instance's members are pushed with the instance
// index as their scope.
std::expected<void, Refusal> push_group(catalog::DptId id, const ComposeItem& group,
                                        std::span<const ComposeItem> items, const Doc& value,
                                        Composition& composition) {
    if (value.kind != Doc::Kind::List) {
        return std::unexpected(
            mismatch(id, quoted(group.name) + " is a repeated group and takes an array of objects",
                     group.name));
    }
    // For example, a group declaring 3 instances refuses a two-element array with "declares 3
    // instances, the value carries 2".
    if (value.items.size() != group.parameter) {
        return std::unexpected(
            Refusal{quoted(group.name) + " declares " + std::to_string(group.parameter) +
                        " instances, the value carries " + std::to_string(value.items.size()),
                    code::group_count, id, std::string(group.name)});
    }
    std::vector<const ComposeItem*> members;
    std::vector<std::string_view> member_names;
    // The group's members are the items whose scope is this group's name, kept in declared order.
    for (const ComposeItem& item : items) {
        if (item.scope && *item.scope == group.name) {
            members.push_back(&item);
            member_names.push_back(item.name);
        }
    }
    for (std::size_t position = 0; position < value.items.size(); ++position) {
        const Doc& instance = value.items[position];
        if (!instance.is_object()) {
            return std::unexpected(mismatch(
                id,
                "each instance of " + quoted(group.name) + " is an object of its declared items",
                group.name));
        }
        // Each instance may carry only its own members. A top-level item name inside an instance
        // is an unknown key.
        if (auto known = reject_unknown_keys(id, instance, member_names); !known) {
            return std::unexpected(std::move(known.error()));
        }
        // The instance index is stored as 16 bits, so a position past UINT16_MAX is refused rather
        // than wrapped.
        if (position > UINT16_MAX) {
            return std::unexpected(Refusal{
                quoted(group.name) + " has no instance at position " + std::to_string(position),
                code::group_count, id, std::string(group.name)});
        }
        const InstanceScope scope{group.name, static_cast<std::uint16_t>(position)};
        for (const ComposeItem* member : members) {
            const Doc* member_value = instance.find(member->name);
            // A member the instance leaves out adds no setting.
            if (member_value == nullptr) continue;
            if (member->kind == semantic::ItemKind::Scalar) {
                if (auto pushed = push_scalar(id, member->name, member->input, *member_value, scope,
                                              composition);
                    !pushed) {
                    return pushed;
                }
            } else if (member->kind == semantic::ItemKind::NamedBit) {
                if (member_value->kind != Doc::Kind::Bool) {
                    return std::unexpected(kind_mismatch(id, member->name, "a boolean"));
                }
                composition.settings.push_back(Setting::flag_named_at(
                    scope.group, scope.index, member->name, member_value->boolean));
            } else {
                return std::unexpected(mismatch(
                    id, quoted(member->name) + " is not settable inside " + quoted(group.name),
                    member->name));
            }
        }
    }
    return {};
}

// Composes a fixed row, or a prefixed row's prefix, from an object of item names. A single-item
// row may instead take the bare value. `extra_keys` are names accepted without being composed.
std::expected<Composition, Refusal> fixed_write_allowing(
    catalog::DptId id, std::span<const ComposeItem> items, const Doc& document,
    std::span<const std::string_view> extra_keys) {
    Composition composition;
    composition.settings.reserve(items.size());
    if (document.is_object()) {
        // Rows declare a few dozen items at most; a longer list goes to the heap.
        constexpr std::size_t kInline = 48;
        std::array<std::string_view, kInline> inline_names;
        std::vector<std::string_view> heap_names;
        // The count includes scoped items and so overestimates the space needed. Only unscoped
        // names and the extras are actually written, and `used` counts them.
        const std::size_t count = items.size() + extra_keys.size();
        if (count > kInline) heap_names.resize(count);
        const std::span<std::string_view> names = count > kInline
                                                      ? std::span<std::string_view>(heap_names)
                                                      : std::span<std::string_view>(inline_names);
        std::size_t used = 0;
        for (const ComposeItem& item : items) {
            if (!item.scope) names[used++] = item.name;
        }
        for (std::string_view extra : extra_keys) names[used++] = extra;
        // Unknown keys are rejected before any value is judged, so an unknown key is reported
        // ahead of a bad value.
        if (auto known = reject_unknown_keys(id, document, names.first(used)); !known) {
            return std::unexpected(std::move(known.error()));
        }
        // Settings follow the row's declared item order, not the order of the document's keys.
        // Absent items add nothing.
        for (const ComposeItem& item : items) {
            if (item.scope) continue;
            const Doc* value = document.find(item.name);
            if (value == nullptr) continue;
            if (item.kind == semantic::ItemKind::Scalar) {
                if (auto pushed =
                        push_scalar(id, item.name, item.input, *value, std::nullopt, composition);
                    !pushed) {
                    return std::unexpected(std::move(pushed.error()));
                }
            } else if (is_text(item)) {
                auto setting = text_setting(id, item, *value);
                if (!setting) return std::unexpected(std::move(setting.error()));
                composition.settings.push_back(std::move(*setting));
            } else if (item.kind == semantic::ItemKind::NamedBit) {
                if (value->kind != Doc::Kind::Bool) {
                    return std::unexpected(kind_mismatch(id, item.name, "a boolean"));
                }
                composition.settings.push_back(Setting::flag_named(item.name, value->boolean));
            } else if (item.kind == semantic::ItemKind::RepeatedGroup) {
                if (auto pushed = push_group(id, item, items, *value, composition); !pushed) {
                    return std::unexpected(std::move(pushed.error()));
                }
            } else {
                return std::unexpected(mismatch(
                    id,
                    quoted(id.display()) + " composes from an object of its declared item names",
                    std::nullopt));
            }
        }
        return composition;
    }

    // A non-object document is accepted only for a row of one item, either one scalar or one text.
    // The bare value is judged exactly as the object's member would be.
    if (items.size() == 1 && items.front().kind == semantic::ItemKind::Scalar) {
        const ComposeItem& item = items.front();
        if (auto pushed =
                push_scalar(id, item.name, item.input, document, std::nullopt, composition);
            !pushed) {
            return std::unexpected(std::move(pushed.error()));
        }
        return composition;
    }
    if (items.size() == 1 && is_text(items.front())) {
        auto setting = text_setting(id, items.front(), document);
        if (!setting) return std::unexpected(std::move(setting.error()));
        composition.settings.push_back(std::move(*setting));
        return composition;
    }
    return std::unexpected(
        mismatch(id, quoted(id.display()) + " composes from an object of its declared item names",
                 std::nullopt));
}

// Parses the value text into a document and composes from it. A JSON parse failure is refused
// under the identifier.
std::expected<WriteForm, Refusal> group_write(catalog::DptId id, std::string_view value_text) {
    auto document = read_document(id, value_text);
    if (!document) return std::unexpected(std::move(document.error()));
    return group_write(id, *document);
}

namespace {

std::expected<WriteForm, Refusal> supported_write(
    const semantic::PipelineResult<semantic::Support>& support, const Doc& document) {
    if (!support) {
        return std::unexpected(Refusal::from_pipeline(support.error(), support.error().message()));
    }
    const catalog::Row& row = support->row();
    const catalog::DptId id = row.id;

    // `scratch` lives in this frame, so whatever row_items places in it outlives every use of
    // `items`.
    std::vector<ComposeItem> scratch;
    std::span<const ComposeItem> items = semantic::row_items(row, scratch);

    if (row.form.kind == catalog::RowForm::Kind::Variable) {
        // A variable row that has a prefixed size even for an empty text is a prefixed row. Any
        // other variable row is whole-row text.
        if (support->prefixed_octets(0)) return prefixed_write(*support, items, document);
        return variable_write(*support, items, document);
    }
    auto composition = fixed_write_allowing(id, items, document, {});
    if (!composition) return std::unexpected(std::move(composition.error()));
    return WriteForm{WriteForm::Kind::Settings, std::move(*composition), {}, *support};
}

}  // namespace

// Both overloads look up the row's encode support and share one composition path. This one finds
// the row from its identifier; the next takes the row directly.
std::expected<WriteForm, Refusal> group_write(catalog::DptId id, const Doc& document) {
    return supported_write(semantic::group_support(id, semantic::Direction::Encode), document);
}

std::expected<WriteForm, Refusal> group_write(const catalog::Row& row, const Doc& document) {
    return supported_write(semantic::group_support(row, semantic::Direction::Encode), document);
}

// The address is judged first, then the identifier, then the value, and the first refusal is
// returned. The value is never parsed for a bad address or identifier.
std::expected<GroupWrite, Refusal> judge_group_write(std::string_view group_text,
                                                     std::string_view dpt_text,
                                                     std::string_view value_text) {
    auto group = group_address(group_text);
    if (!group) return std::unexpected(std::move(group.error()));
    auto dpt = datapoint(dpt_text);
    if (!dpt) return std::unexpected(std::move(dpt.error()));
    auto form = group_write(*dpt, value_text);
    if (!form) return std::unexpected(std::move(form.error()));
    return GroupWrite{*group, std::move(*form)};
}

}  // namespace tavrel::contract
