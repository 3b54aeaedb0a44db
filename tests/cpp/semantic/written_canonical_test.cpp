// A property over every row of the catalogue: the payload a Builder finishes is already in its
// canonical form, so copying it as it stands (what canonicalize does for a written payload) gives
// the octets of the full canonical walk over the same octets read from outside.
//
// The values are those of the round-trip properties (declaration_model): every candidate raw value
// of every scalar over the row's baseline, every named bit in both states, and texts of several
// lengths. Buffers start dirty, so a Writer that failed to clear one shows up too.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "catalog/schema.hpp"
#include "declaration_model.hpp"
#include "encoding/encoded.hpp"
#include "semantic/builder.hpp"
#include "semantic/items.hpp"
#include "semantic/value.hpp"

namespace tavrel::semantic {
namespace {

using catalog::Row;
using namespace model;

using Step = std::function<Result<void>(Builder&)>;

Step scalar_step(const Assignment& a) {
    return [a](Builder& b) { return assign(b, a); };
}

// The payload length for a text of `text` octets: fixed rows ignore it.
std::size_t buffer_size(const Row& row, std::size_t text) {
    if (row.form.kind == catalog::RowForm::Kind::Variable) {
        return encoding::prefixed_octets(row, text).value_or(0);
    }
    return payload_size(row);
}

struct Checked {
    std::size_t values = 0;
};

// Builds one composition into a dirty buffer and, when it finishes, compares the two ways to the
// canonical octets.
void check_one(const Row& row, const std::vector<Step>& steps, std::size_t text_octets,
               const std::string& where, Findings& findings, Checked& checked) {
    const std::size_t size = buffer_size(row, text_octets);
    if (size == 0) return;
    Octets buffer(size, 0xA5);
    auto builder = row_builder(row, buffer);
    if (!builder) return;
    for (const Step& step : steps) {
        if (!step(*builder)) return;  // a composition the row refuses builds nothing
    }
    std::vector<ComposeItem> scratch;
    for (const ComposeItem& item : row_items(row, scratch)) {
        if (item.scope) continue;
        if (item.kind != ItemKind::FixedText && item.kind != ItemKind::VariableText) continue;
        std::size_t n = item.kind == ItemKind::FixedText
                            ? std::min<std::size_t>(text_octets, item.parameter)
                            : text_octets;
        Octets text(n, 'a');
        if (!builder->set_text_named(item.name, text)) return;
    }
    auto value = builder->finish();
    if (!value) return;
    ++checked.values;
    const Octets payload(value->payload().begin(), value->payload().end());
    if (!value->encoded().written()) findings.add(where + ": a finished payload is not marked");

    Octets copied(size, 0x5A);
    auto fast = encoding::canonicalize(value->encoded(), copied);
    auto outside = encoding::Encoded::decode(row, payload);
    if (!outside) {
        findings.add(where + ": its own payload does not decode: " + outside.error().message());
        return;
    }
    if (outside->written()) findings.add(where + ": octets from outside are marked as written");
    Octets walked(size, 0x5A);
    auto slow = encoding::canonicalize(*outside, walked);
    if (!fast || !slow) {
        findings.add(where + ": canonical form refused: " +
                     (fast ? std::string("copy ok") : fast.error().message()) + " / " +
                     (slow ? std::string("walk ok") : slow.error().message()));
        return;
    }
    if (copied != walked || walked != payload) {
        findings.add(where + ": the copy differs from the canonical walk");
    }

    // A destination of another length is not a copy: both ways refuse it alike.
    Octets longer(size + 1, 0);
    auto fast_long = encoding::canonicalize(value->encoded(), longer);
    auto slow_long = encoding::canonicalize(*outside, longer);
    if (fast_long.has_value() != slow_long.has_value() ||
        (!fast_long && fast_long.error().message() != slow_long.error().message())) {
        findings.add(where + ": a longer destination is judged differently");
    }
}

TEST(WrittenCanonicalProperty, AFinishedPayloadIsItsOwnCanonicalForm) {
    Findings findings;
    Checked checked;
    for (const Row& row : catalog::rows()) {
        if (row.fields.size() == 1 && row.fields[0].kind == catalog::NodeKind::VariableText) {
            continue;  // built by encode_variable, never by a Writer
        }
        std::vector<Slot> slots;
        collect(row.fields, {}, 1, slots);
        std::string why;
        const auto base = baseline(row, slots, why);
        if (!base) continue;  // reported by the round-trip property
        std::vector<Step> base_steps;
        for (const Assignment& a : *base) base_steps.push_back(scalar_step(a));

        std::vector<std::pair<std::string, std::vector<Step>>> compositions;
        compositions.emplace_back(row.id.display() + " baseline", base_steps);
        for (const Slot& slot : slots) {
            if (slot.index != 0 && slot.index + 1 != slot.count) continue;
            for (std::uint64_t raw : candidates(slot.node->scalar)) {
                if (!slot.group.empty() && invalid_data(slot.node->scalar, raw)) continue;
                std::vector<Step> steps = base_steps;
                steps.push_back(scalar_step({slot, raw}));
                compositions.emplace_back(describe(row, slot, raw), std::move(steps));
            }
        }
        std::vector<ComposeItem> scratch;
        for (const ComposeItem& item : row_items(row, scratch)) {
            if (item.kind != ItemKind::NamedBit) continue;
            for (bool on : {true, false}) {
                std::vector<Step> steps = base_steps;
                const std::string_view name = item.name;
                if (item.scope) {
                    const std::string_view group = *item.scope;
                    steps.push_back(
                        [=](Builder& b) { return b.set_flag_named_at(group, 0, name, on); });
                } else {
                    steps.push_back([=](Builder& b) { return b.set_flag_named(name, on); });
                }
                compositions.emplace_back(
                    row.id.display() + " " + std::string(name) + (on ? " on" : " off"),
                    std::move(steps));
            }
        }
        bool texts = false;
        for (const ComposeItem& item : row_items(row, scratch)) {
            texts =
                texts || item.kind == ItemKind::FixedText || item.kind == ItemKind::VariableText;
        }
        const std::vector<std::size_t> lengths =
            texts ? std::vector<std::size_t>{0, 1, 5, 14} : std::vector<std::size_t>{0};
        for (const auto& [where, steps] : compositions) {
            for (std::size_t text : lengths) {
                check_one(row, steps, text, where + " text " + std::to_string(text), findings,
                          checked);
            }
        }
    }
    EXPECT_GT(checked.values, 0u);
    findings.report("finished payloads are not their own canonical form");
}

}  // namespace
}  // namespace tavrel::semantic
