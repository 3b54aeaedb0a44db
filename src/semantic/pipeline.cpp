/*
 * Carries a datapoint identifier from catalogue lookup to the octets of a group telegram, and
 * formats the refusals on the way. The checks in supported decide whether a Support proof is made,
 * and the builders, group_value and group_write_text take that proof instead of searching again.
 * Every failure passes through refuse, so it carries the identifier, and encoding faults surface
 * as Semantic refusals. Codes and message templates for each refusal kind live in kEntries, the
 * one table PipelineError reads.
 */
#include "semantic/pipeline.hpp"

#include "core/message.hpp"
#include "encoding/encoded.hpp"

namespace tavrel::semantic {

using catalog::DptId;
using catalog::NodeKind;
using catalog::Row;
using Kind = PipelineError::Kind;

namespace {

std::unexpected<PipelineError> refuse(Kind kind, DptId id) {
    return std::unexpected(PipelineError::make(kind, id));
}
std::unexpected<PipelineError> refuse(DptId id, SemanticError e) {
    return std::unexpected(PipelineError::from_semantic(id, e));
}
// An encoding fault is first recast as a semantic one, so callers see only the Semantic kind for
// it.
std::unexpected<PipelineError> refuse(DptId id, const encoding::EncodingError& e) {
    return refuse(id, SemanticError::from_encoding(e));
}

// Catalogue row and the group-transport rule.
PipelineResult<const Row*> supported(const Row* row, DptId id) {
    // The order sets which refusal wins. ParametersAndDiagnostics is tested before the general
    // availability rule so it gets its own kind; any other non-Standard availability, or any
    // context requirement, is GroupTransportForbidden.
    if (row == nullptr) return refuse(Kind::NotInCatalogue, id);
    if (row->availability == catalog::Availability::ParametersAndDiagnostics) {
        return refuse(Kind::ParametersAndDiagnosticsOnly, id);
    }
    if (row->availability != catalog::Availability::Standard ||
        row->context != catalog::ContextRequirement::None) {
        return refuse(Kind::GroupTransportForbidden, id);
    }
    return row;
}

// A null result from the lookup becomes NotInCatalogue in supported.
PipelineResult<const Row*> supported_row(DptId id) {
    return supported(catalog::find(id), id);
}

// The identifier's display form in backticks, as in "`9.001`".
std::string quoted(DptId id) {
    return "`" + id.display() + "`";
}

}  // namespace

std::string_view display(Direction direction) {
    return direction == Direction::Decode ? "decode" : "encode";
}

namespace {

struct Entry {
    Kind kind;
    std::string_view code;  // empty: the semantic fault's own
    // "{dpt}" is the quoted identifier, "{direction}" the operation, "{semantic}" the semantic
    // fault's message.
    std::string_view message;
};

// NotImplemented and OperationUnsupported stay documented refusals, though every catalogued row
// is implemented in both directions today.
constexpr Entry kEntries[] = {
    {Kind::NotInCatalogue, "resolve/not-in-catalogue", "{dpt} is not a catalogued subtype"},
    {Kind::NotImplemented, "resolve/not-implemented", "{dpt} is catalogued but not implemented"},
    {Kind::OperationUnsupported, "resolve/operation-unsupported",
     "{dpt} is registered but does not support {direction}"},
    {Kind::GroupTransportForbidden, "pipeline/group-transport-forbidden",
     "{dpt} is not available for standard group communication"},
    {Kind::ParametersAndDiagnosticsOnly, "pipeline/parameters-and-diagnostics-only",
     "{dpt} is confined to parameters and diagnostic data"},
    {Kind::FormMismatch, "pipeline/form-mismatch",
     "{dpt} does not transmit in this group-value form"},
    {Kind::RowNotFromCatalogue, "pipeline/row-not-from-catalogue",
     "{dpt} is bound to a row the catalogue does not own"},
    {Kind::Semantic, "", "{dpt}: {semantic}"},
};
// Checked at compile time because core::row_of finds each kind's entry in this table.
static_assert(core::in_kind_order(kEntries));

}  // namespace

std::string_view PipelineError::code() const {
    // The Semantic entry's code is empty, so the wrapped fault supplies its own.
    if (kind == Kind::Semantic) return semantic.code();
    return core::row_of(kEntries, kind).code;
}

std::string PipelineError::message() const {
    // Every template is offered all three holes and uses only those it names; the dpt and semantic
    // holes write directly into the output.
    return core::fill_holes(
        core::row_of(kEntries, kind).message,
        core::Hole{"dpt", [this](std::string& out) { out += quoted(id); }},
        core::text_hole("direction", display(direction)),
        core::Hole{"semantic", [this](std::string& out) { out += semantic.message(); }});
}

std::optional<std::string_view> PipelineError::field() const {
    if (kind == Kind::Semantic) return semantic.field();
    return std::nullopt;
}

std::optional<std::size_t> Support::prefixed_octets(std::size_t content) const {
    return encoding::prefixed_octets(*row_, content);
}

std::optional<std::size_t> Support::text_capacity(std::size_t budget) const {
    // A row that is one variable text needs only a terminator octet: budget 14 leaves 13, and
    // budget 0 leaves nothing.
    if (row_->fields.size() == 1 && row_->fields[0].kind == NodeKind::VariableText) {
        if (budget == 0) return std::nullopt;
        return budget - 1;
    }
    // For other rows the zero-content length is the fixed overhead: an overhead of 3 with budget
    // 10 leaves 7. A row with no prefixed length gets none.
    auto fixed = encoding::prefixed_octets(*row_, 0);  // prefix octets and the terminator
    if (!fixed || budget < *fixed) return std::nullopt;
    return budget - *fixed;
}

// The direction is not used; group_support judges support the same way whichever it names.
PipelineResult<Support> group_support(DptId id, Direction) {
    auto row = supported_row(id);
    if (!row) return std::unexpected(row.error());
    return Support(**row);
}

PipelineResult<Support> group_support(const Row& row, Direction direction) {
    // A row the catalogue does not own is judged by re-resolving its identifier, so the Support
    // made always refers to a catalogue row.
    if (!catalog::table_index(row)) return group_support(row.id, direction);
    auto supported_row = supported(&row, row.id);
    if (!supported_row) return std::unexpected(supported_row.error());
    return Support(**supported_row);
}

namespace {

PipelineResult<Builder> builder_over(const Row& row, std::span<std::uint8_t> buffer) {
    auto builder = row_builder(row, buffer);
    if (!builder) return refuse(row.id, builder.error());
    return *builder;
}

}  // namespace

PipelineResult<Builder> group_builder(const Support& support, std::span<std::uint8_t> buffer) {
    const Row& row = support.row();
    // Variable rows are refused here; sub-octet and fixed rows go on to the builder.
    if (row.form.kind == catalog::RowForm::Kind::Variable) {
        return refuse(row.id, encoding::EncodingError::row_form_mismatch());
    }
    return builder_over(row, buffer);
}

PipelineResult<Builder> group_prefixed_builder(const Support& support,
                                               std::span<std::uint8_t> buffer) {
    const Row& row = support.row();
    // A row with no prefixed length at zero content has no prefix and text tail to build.
    if (!encoding::prefixed_octets(row, 0)) {
        return refuse(row.id, encoding::EncodingError::row_form_mismatch());
    }
    return builder_over(row, buffer);
}

PipelineResult<GroupValue> group_value(const Support& support, const Value& value,
                                       std::span<std::uint8_t> buffer) {
    const Row& row = support.row();
    const DptId id = value.row().id;
    // Identity, not equality: only the catalogue's own rows carry its guarantees. A mismatch
    // cannot come from the write path, which builds every value from the proof it renders with;
    // only then is the value's own row judged, to say why it does not go out.
    if (&value.row() != &row) {
        // A row outside the catalogue is reported first; a catalogue row that fails support
        // reports its own refusal; only a supported row of a different proof is FormMismatch.
        if (!catalog::table_index(value.row())) return refuse(Kind::RowNotFromCatalogue, id);
        auto own = supported_row(id);
        if (!own) return std::unexpected(own.error());
        return refuse(Kind::FormMismatch, id);
    }
    // The canonical form is written into the caller's buffer, and Octets views it, so the buffer
    // must outlive the returned GroupValue.
    auto canonical = encoding::canonicalize(value.encoded(), buffer);
    if (!canonical) return refuse(id, canonical.error());
    std::span<const std::uint8_t> octets = canonical->payload();
    GroupValue out;
    if (row.form.kind == catalog::RowForm::Kind::SubOctet) {
        // A sub-octet row must canonicalize to exactly one octet, which then travels as the
        // optimized octet.
        if (octets.size() != 1) {
            return refuse(id, encoding::EncodingError::length(1, octets.size()));
        }
        out.kind = GroupValue::Kind::Optimized;
        out.octet = octets[0];
        return out;
    }
    out.kind = GroupValue::Kind::Octets;
    out.octets = octets;
    return out;
}

PipelineResult<Value> group_write_text(const Support& support, std::span<const std::uint8_t> text,
                                       std::span<std::uint8_t> buffer) {
    const Row& row = support.row();
    const DptId id = row.id;
    auto encoded = encoding::encode_variable(row, text, buffer);
    if (!encoded) return refuse(id, encoded.error());
    // The encoded octets are read back through interpret and then validated, so the returned Value
    // is one the read side accepts. A reading that finds a disposition is refused, since an encode
    // must not produce one.
    auto read = interpret(*encoded, ServiceReading::None);
    if (!read) return refuse(id, read.error());
    if (const auto* found = std::get_if<FoundDisposition>(&*read)) {
        return refuse(id, SemanticError::disposition_on_encode(found->field, found->disposition));
    }
    auto valid = Value::validated(std::get<Value>(*read));
    if (!valid) return refuse(id, valid.error());
    return *valid;
}

}  // namespace tavrel::semantic
