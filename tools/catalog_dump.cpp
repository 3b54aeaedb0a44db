// catalog-dump [ID ...]: prints catalogue rows as one JSON array (every row when no identifier is
// given), so a reviewer can hold any row against the standard's definition of its type. The
// output is the compiled table itself, not the data file it was generated from, so it shows what
// the library will actually judge values by.
#include <cstddef>
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "catalog/schema.hpp"
#include "contract/writer.hpp"

namespace tavrel::catalog {
namespace {

using Writer = contract::JsonWriter;

// The name a kind is dumped under.
template <class Kind>
struct Named {
    Kind kind;
    std::string_view name;
};

// Looks a kind up by a linear scan, so the order of a table does not matter. A kind with no entry
// in its table is dumped as "?" instead of stopping the dump.
template <class Kind, std::size_t N>
std::string_view name_of(const Named<Kind> (&names)[N], Kind kind) {
    for (const Named<Kind>& named : names) {
        if (named.kind == kind) return named.name;
    }
    return "?";
}

constexpr Named<Carrier> kCarriers[] = {
    {Carrier::Boolean, "boolean"},   {Carrier::Enumeration, "enumeration"},
    {Carrier::Unsigned, "unsigned"}, {Carrier::Signed, "signed"},
    {Carrier::Float16, "float16"},   {Carrier::Float32, "float32"},
};

constexpr Named<DescriptorKind> kDescriptors[] = {
    {DescriptorKind::Int, "int"},
    {DescriptorKind::Linear, "linear"},
    {DescriptorKind::Quantity, "quantity"},
    {DescriptorKind::Offset, "offset"},
    {DescriptorKind::TwoDigitYear, "two_digit_year"},
    {DescriptorKind::StepCode, "step_code"},
    {DescriptorKind::Natural, "natural"},
};

constexpr Named<Repertoire> kRepertoires[] = {
    {Repertoire::Ascii, "ascii"},
    {Repertoire::Latin1, "latin1"},
    {Repertoire::Utf8, "utf8"},
};

constexpr Named<NodeKind> kNodeKinds[] = {
    {NodeKind::Scalar, "scalar"},
    {NodeKind::Reserved, "reserved"},
    {NodeKind::BitGroup, "bit_group"},
    {NodeKind::Chars, "chars"},
    {NodeKind::TerminatedText, "terminated_text"},
    {NodeKind::VariableText, "variable_text"},
    {NodeKind::ControlOctet, "control_octet"},
    {NodeKind::Record, "record"},
    {NodeKind::RepeatedGroup, "repeated_group"},
};

// Writes exactly one JSON value, whichever kind the link has: null for no link, the full
// identifier for an exact link, or only the main number with ".xxx" appended, so a main-only link
// with main 9 prints "9.xxx".
void linked_type(Writer& out, const LinkedType& linked) {
    switch (linked.kind) {
        case LinkedType::Kind::None:
            out.null();
            return;
        case LinkedType::Kind::Exact:
            out.text(linked.id.display());
            return;
        case LinkedType::Kind::MainOnly:
            out.text(std::to_string(linked.main) + ".xxx");
            return;
    }
}

// Writes the table as one object holding two arrays, entries and then bands. A band's kind goes
// out as its underlying integer, not as a name.
void code_table(Writer& out, const CodeTable& table) {
    out.begin_object();
    out.key("entries");
    out.list(table.entries, [](Writer& out, const CodeEntry& entry) {
        out.begin_object();
        out.key("value");
        out.natural(entry.value);
        out.key("text");
        out.text(entry.text);
        out.end_object();
    });
    out.key("bands");
    out.list(table.bands, [](Writer& out, const Band& band) {
        out.begin_object();
        out.key("low");
        out.natural(band.low);
        out.key("high");
        out.natural(band.high);
        out.key("text");
        out.text(band.text);
        out.key("kind");
        out.natural(std::to_underlying(band.kind));
        out.end_object();
    });
    out.end_object();
}

// Writes keys only, into the object that field has already opened, so it must not open or close an
// object of its own. The optional parts (range, resolution, code table, unit) keep their keys and
// are written as null when absent, but descriptor_argument is left out entirely when the
// descriptor has no argument.
void scalar(Writer& out, const Scalar& s) {
    out.key("carrier");
    out.text(name_of(kCarriers, s.carrier));
    out.key("bits");
    out.natural(s.bits);
    out.key("range");
    // An unbounded range has no min or max to show, so the whole range is null. Bounds are written
    // as display text rather than JSON numbers.
    if (s.range.bounded) {
        out.begin_object();
        out.key("min");
        out.text(s.range.min.display());
        out.key("max");
        out.text(s.range.max.display());
        out.end_object();
    } else {
        out.null();
    }
    out.key("descriptor");
    out.text(name_of(kDescriptors, s.descriptor.kind));
    if (s.descriptor.has_argument) {
        out.key("descriptor_argument");
        out.integer(s.descriptor.argument);
    }
    out.key("resolution");
    // Resolution and code table are pointers here, and a null pointer becomes a JSON null rather
    // than an empty object.
    if (s.resolution != nullptr) {
        out.begin_object();
        out.key("step");
        out.text(s.resolution->step.display());
        out.key("approximate");
        out.boolean(s.resolution->approximate);
        out.end_object();
    } else {
        out.null();
    }
    out.key("special_values");
    out.list(s.special_values, [](Writer& out, const SpecialValue& special) {
        out.begin_object();
        out.key("raw");
        out.natural(special.raw);
        out.key("meaning");
        // Like a band's kind, a special value's meaning is dumped as its underlying integer.
        out.natural(std::to_underlying(special.meaning));
        out.end_object();
    });
    out.key("code_table");
    if (s.code_table != nullptr) {
        code_table(out, *s.code_table);
    } else {
        out.null();
    }
    out.key("main");
    out.boolean(s.main);
    out.key("linked_type");
    linked_type(out, s.linked_type);
    out.key("unit");
    // An empty unit is written as null, so a reader never sees an empty string for it.
    if (s.unit.empty()) {
        out.null();
    } else {
        out.text(s.unit);
    }
}

// Declared ahead because field recurses through it for the children of records and repeated
// groups.
void fields(Writer& out, Slice<FieldNode> nodes);

// Each node becomes one object that starts with name and kind, followed by the keys that belong to
// that kind alone.
void field(Writer& out, const FieldNode& node) {
    out.begin_object();
    out.key("name");
    out.text(node.name);
    out.key("kind");
    out.text(name_of(kNodeKinds, node.kind));
    switch (node.kind) {
        case NodeKind::Scalar:
            scalar(out, node.scalar);
            break;
        case NodeKind::Reserved:
            out.key("bits");
            out.natural(node.bits);
            out.key("unchecked");
            out.boolean(node.unchecked);
            break;
        // Reads through node.group without a check, so every bit-group node must carry a group.
        // Each named bit also writes its link through linked_type.
        case NodeKind::BitGroup:
            out.key("bits");
            out.natural(node.bits);
            out.key("reserved_mask");
            out.natural(node.group->reserved_mask);
            out.key("unchecked");
            out.boolean(node.group->unchecked);
            out.key("named_bits");
            out.list(node.group->bits, [](Writer& out, const NamedBit& bit) {
                out.begin_object();
                out.key("name");
                out.text(bit.name);
                out.key("position");
                out.natural(bit.position);
                out.key("active_state");
                out.natural(bit.active_state);
                out.key("linked_type");
                linked_type(out, bit.linked_type);
                out.end_object();
            });
            break;
        case NodeKind::Chars:
            out.key("count");
            out.natural(node.count);
            out.key("padded");
            out.boolean(node.padded);
            out.key("pad");
            out.natural(node.pad);
            out.key("repertoire");
            out.text(name_of(kRepertoires, node.repertoire));
            break;
        case NodeKind::TerminatedText:
            out.key("octets");
            out.natural(node.octets);
            out.key("terminator");
            out.natural(node.terminator);
            out.key("repertoire");
            out.text(name_of(kRepertoires, node.repertoire));
            break;
        case NodeKind::VariableText:
            out.key("terminator");
            out.natural(node.terminator);
            out.key("repertoire");
            out.text(name_of(kRepertoires, node.repertoire));
            break;
        // A control octet has nothing beyond its name and kind.
        case NodeKind::ControlOctet:
            break;
        // Records and repeated groups share one case, and only a repeated group adds a count
        // before its embedded type and children.
        case NodeKind::Record:
        case NodeKind::RepeatedGroup:
            if (node.kind == NodeKind::RepeatedGroup) {
                out.key("count");
                out.natural(node.count);
            }
            out.key("embedded");
            // A main number of 0 is taken to mean that the node embeds no type, which is written
            // as null.
            if (node.embedded.main != 0) {
                out.text(node.embedded.display());
            } else {
                out.null();
            }
            out.key("children");
            fields(out, node.children);
            break;
    }
    out.end_object();
}

void fields(Writer& out, Slice<FieldNode> nodes) {
    // Passes field as the per-element writer, so nested children recurse to any depth through this
    // pair.
    out.list(nodes, field);
}

constexpr Named<RowForm::Kind> kForms[] = {
    {RowForm::Kind::SubOctet, "sub_octet"},
    {RowForm::Kind::Octets, "octets"},
    {RowForm::Kind::Variable, "variable"},
};

constexpr Named<Availability> kAvailabilities[] = {
    {Availability::Standard, "standard"},
    {Availability::NotForGroupCommunication, "not_for_group_communication"},
    {Availability::ParametersAndDiagnostics, "parameters_and_diagnostics"},
};

// Writes one row as an object whose keys always come in the same order: identity, form,
// availability, context, fields, validity edges and relations.
void row_json(Writer& out, const Row& row) {
    out.begin_object();
    out.key("id");
    out.text(row.id.display());
    out.key("name");
    out.text(row.name);
    out.key("form");
    out.begin_object();
    out.key("kind");
    out.text(name_of(kForms, row.form.kind));
    // A variable row has no fixed size, so its form object holds only the kind. Otherwise the size
    // key is named after its unit: "bits" for a sub-octet row, "octets" for the rest.
    if (row.form.kind != RowForm::Kind::Variable) {
        out.key(row.form.kind == RowForm::Kind::SubOctet ? "bits" : "octets");
        out.natural(row.form.size);
    }
    out.end_object();
    out.key("availability");
    out.text(name_of(kAvailabilities, row.availability));
    out.key("context");
    // Only two spellings are possible here: any context other than ServiceSelected is printed as
    // "none".
    out.text(row.context == ContextRequirement::ServiceSelected ? "service_selected" : "none");
    out.key("fields");
    fields(out, row.fields);
    out.key("validity_edges");
    out.list(row.validity_edges, [](Writer& out, const ValidityEdge& edge) {
        out.begin_object();
        out.key("flag");
        out.text(edge.flag);
        out.key("target");
        out.text(edge.target);
        out.key("invalid_when_active");
        out.boolean(edge.invalid_when_active);
        out.end_object();
    });
    out.key("relations");
    out.list(row.relations, [](Writer& out, const CrossFieldRelation& relation) {
        out.begin_object();
        out.key("field");
        out.text(relation.field);
        out.key("value");
        out.natural(relation.value);
        out.key("operands");
        out.list(relation.operands,
                 [](Writer& out, std::string_view operand) { out.text(operand); });
        out.key("kind");
        // Like band kinds and special meanings, the relation kind is dumped as its underlying
        // number.
        out.natural(std::to_underlying(relation.kind));
        out.end_object();
    });
    out.end_object();
}

}  // namespace
}  // namespace tavrel::catalog

// Resolves every argument before writing anything, so an error leaves stdout empty. It exits with
// 2 for an argument that does not parse as an identifier, 1 for a well-formed identifier that has
// no row, and 0 otherwise.
int main(int argc, char** argv) {
    using namespace tavrel::catalog;
    std::vector<const Row*> chosen;
    // With no arguments every catalogue row is chosen, in catalogue order.
    if (argc == 1) {
        for (const Row& row : rows()) chosen.push_back(&row);
    }
    // Rows follow the order of the arguments and are not deduplicated, so naming one identifier
    // twice dumps its row twice.
    for (int i = 1; i < argc; ++i) {
        auto id = DptId::parse(argv[i]);
        if (!id) {
            std::fprintf(stderr, "catalog-dump: %s is not a datapoint identifier\n", argv[i]);
            return 2;
        }
        // Rows are held by pointer into the compiled catalogue, so nothing is copied before
        // writing.
        const Row* row = find(*id);
        if (row == nullptr) {
            std::fprintf(stderr, "catalog-dump: %s is not in the catalogue\n", argv[i]);
            return 1;
        }
        chosen.push_back(row);
    }
    Writer out(2);
    // All chosen rows go into a single JSON array, which is printed once at the end with a
    // trailing newline.
    out.list(chosen, [](Writer& out, const Row* row) { row_json(out, *row); });
    std::cout << out.view() << '\n';
    return 0;
}
