/*
 * Turns a row's payload into JSON text and settles null members of an object value against the
 * row's validity flags. read_json finds the row, refusing one not in the catalogue, and runs
 * semantic::read_value with a sink that forwards each event to a JsonWriter. A read fault becomes
 * a Refusal carrying the row and, when named, the field. settle_invalidated drops a null member
 * only when a validity edge aimed at it finds its flag in the state that marks the target invalid.
 */
#include "contract/reading.hpp"

#include <algorithm>
#include <vector>

#include "catalog/schema.hpp"
#include "contract/writer.hpp"
#include "semantic/fields.hpp"
#include "semantic/pipeline.hpp"
#include "semantic/read.hpp"

namespace tavrel::contract {

namespace {

class JsonSink final : public semantic::ReadSink {
  public:
    void null() override { json.null(); }
    void boolean(bool value) override { json.boolean(value); }
    // The code table is ignored: only the integer itself is written.
    void integer(std::int64_t value, const catalog::CodeTable*) override { json.integer(value); }
    void number(std::string_view text, bool) override { json.number(text); }
    // The decimal is formatted into a stack buffer and written as number text.
    void decimal(catalog::Decimal value, bool) override {
        char buffer[160];
        json.number(semantic::decimal_text(value, buffer));
    }
    void text(std::string_view utf8) override { json.text(utf8); }
    void begin_object() override { json.begin_object(); }
    void key(std::string_view name) override { json.key(name); }
    void end_object() override { json.end_object(); }
    void begin_list() override { json.begin_list(); }
    void end_list() override { json.end_list(); }

    JsonWriter json;
};

}  // namespace

Refusal read_refusal(catalog::DptId id, const semantic::ReadFault& fault) {
    Refusal r;
    // The message is prefixed with the row's display form in backquotes.
    r.message = "`" + id.display() + "`: " + fault.message();
    r.code = fault.code();
    r.dpt = id;
    if (!fault.field.empty()) r.field = std::string(fault.field);
    return r;
}

std::expected<const catalog::Row*, Refusal> readable_row(catalog::DptId id) {
    const catalog::Row* row = catalog::find(id);
    if (row != nullptr) return row;
    auto error = semantic::PipelineError::make(semantic::PipelineError::Kind::NotInCatalogue, id);
    return std::unexpected(Refusal::from_pipeline(error, error.message()));
}

std::expected<std::string, Refusal> read_json(catalog::DptId id,
                                              std::span<const std::uint8_t> payload, bool strict) {
    auto row = readable_row(id);
    if (!row) return std::unexpected(std::move(row.error()));
    JsonSink sink;
    // On a fault the partial JSON in the sink is discarded.
    if (auto r = semantic::read_value(**row, payload, strict, sink); !r) {
        return std::unexpected(read_refusal(id, r.error()));
    }
    return sink.json.take();
}

void settle_invalidated(const catalog::Row& row, Doc& document) {
    if (!document.is_object() || row.validity_edges.empty()) return;
    if (std::ranges::none_of(document.members, [](const Doc::Member& member) {
            return member.second.kind == Doc::Kind::Null;
        })) {
        return;  // only a null is ever dropped
    }
    auto flagged = [&](std::string_view target) {
        for (const catalog::ValidityEdge& edge : row.validity_edges) {
            if (edge.target != target) continue;
            semantic::NamedBitRef flag = semantic::edge_flag(row, edge);
            if (!flag) continue;
            // An omitted flag is written as zero, which is its active state when that is 0.
            bool active = flag.bit->active_state == 0;
            if (const Doc* given = document.find(edge.flag)) {
                if (given->kind != Doc::Kind::Bool) continue;
                active = given->boolean;
            }
            if (active == edge.invalid_when_active) return true;
        }
        return false;
    };
    // Judged before anything is erased: flags are looked up in the same members.
    std::vector<bool> drop;
    for (const Doc::Member& member : document.members) {
        drop.push_back(member.second.kind == Doc::Kind::Null && flagged(member.first));
    }
    std::size_t index = 0;
    // The counter pairs each decision with its member because erase_if visits the members once
    // each, in order.
    std::erase_if(document.members, [&](const Doc::Member&) { return drop[index++]; });
}

}  // namespace tavrel::contract
