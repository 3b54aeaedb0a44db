// catalog-dump [ID ...]: prints catalogue rows as one JSON array (every row when no identifier is
// given), so a reviewer can hold any row against the standard's definition of its type. The
// output is the compiled table itself, not the data file it was generated from, so it shows what
// the library will actually judge values by.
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

std::string_view carrier_name(Carrier carrier) {
    switch (carrier) {
        case Carrier::Boolean:
            return "boolean";
        case Carrier::Enumeration:
            return "enumeration";
        case Carrier::Unsigned:
            return "unsigned";
        case Carrier::Signed:
            return "signed";
        case Carrier::Float16:
            return "float16";
        case Carrier::Float32:
            return "float32";
    }
    return "?";
}

std::string_view descriptor_name(DescriptorKind kind) {
    switch (kind) {
        case DescriptorKind::Int:
            return "int";
        case DescriptorKind::Linear:
            return "linear";
        case DescriptorKind::Quantity:
            return "quantity";
        case DescriptorKind::Offset:
            return "offset";
        case DescriptorKind::TwoDigitYear:
            return "two_digit_year";
        case DescriptorKind::StepCode:
            return "step_code";
        case DescriptorKind::Natural:
            return "natural";
    }
    return "?";
}

std::string_view repertoire_name(Repertoire repertoire) {
    switch (repertoire) {
        case Repertoire::Ascii:
            return "ascii";
        case Repertoire::Latin1:
            return "latin1";
        case Repertoire::Utf8:
            return "utf8";
    }
    return "?";
}

std::string_view node_kind_name(NodeKind kind) {
    switch (kind) {
        case NodeKind::Scalar:
            return "scalar";
        case NodeKind::Reserved:
            return "reserved";
        case NodeKind::BitGroup:
            return "bit_group";
        case NodeKind::Chars:
            return "chars";
        case NodeKind::TerminatedText:
            return "terminated_text";
        case NodeKind::VariableText:
            return "variable_text";
        case NodeKind::ControlOctet:
            return "control_octet";
        case NodeKind::Record:
            return "record";
        case NodeKind::RepeatedGroup:
            return "repeated_group";
    }
    return "?";
}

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

void code_table(Writer& out, const CodeTable& table) {
    out.begin_object();
    out.key("entries");
    out.begin_list();
    for (const CodeEntry& entry : table.entries) {
        out.begin_object();
        out.key("value");
        out.natural(entry.value);
        out.key("text");
        out.text(entry.text);
        out.end_object();
    }
    out.end_list();
    out.key("bands");
    out.begin_list();
    for (const Band& band : table.bands) {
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
    }
    out.end_list();
    out.end_object();
}

void scalar(Writer& out, const Scalar& s) {
    out.key("carrier");
    out.text(carrier_name(s.carrier));
    out.key("bits");
    out.natural(s.bits);
    out.key("range");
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
    out.text(descriptor_name(s.descriptor.kind));
    if (s.descriptor.has_argument) {
        out.key("descriptor_argument");
        out.integer(s.descriptor.argument);
    }
    out.key("resolution");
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
    out.begin_list();
    for (const SpecialValue& special : s.special_values) {
        out.begin_object();
        out.key("raw");
        out.natural(special.raw);
        out.key("meaning");
        out.natural(std::to_underlying(special.meaning));
        out.end_object();
    }
    out.end_list();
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
    if (s.unit.empty()) {
        out.null();
    } else {
        out.text(s.unit);
    }
}

void fields(Writer& out, Slice<FieldNode> nodes);

void field(Writer& out, const FieldNode& node) {
    out.begin_object();
    out.key("name");
    out.text(node.name);
    out.key("kind");
    out.text(node_kind_name(node.kind));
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
        case NodeKind::BitGroup:
            out.key("bits");
            out.natural(node.bits);
            out.key("reserved_mask");
            out.natural(node.group->reserved_mask);
            out.key("unchecked");
            out.boolean(node.group->unchecked);
            out.key("named_bits");
            out.begin_list();
            for (const NamedBit& bit : node.group->bits) {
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
            }
            out.end_list();
            break;
        case NodeKind::Chars:
            out.key("count");
            out.natural(node.count);
            out.key("padded");
            out.boolean(node.padded);
            out.key("pad");
            out.natural(node.pad);
            out.key("repertoire");
            out.text(repertoire_name(node.repertoire));
            break;
        case NodeKind::TerminatedText:
            out.key("octets");
            out.natural(node.octets);
            out.key("terminator");
            out.natural(node.terminator);
            out.key("repertoire");
            out.text(repertoire_name(node.repertoire));
            break;
        case NodeKind::VariableText:
            out.key("terminator");
            out.natural(node.terminator);
            out.key("repertoire");
            out.text(repertoire_name(node.repertoire));
            break;
        case NodeKind::ControlOctet:
            break;
        case NodeKind::Record:
        case NodeKind::RepeatedGroup:
            if (node.kind == NodeKind::RepeatedGroup) {
                out.key("count");
                out.natural(node.count);
            }
            out.key("embedded");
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
    out.begin_list();
    for (const FieldNode& node : nodes) field(out, node);
    out.end_list();
}

std::string_view form_name(RowForm::Kind kind) {
    switch (kind) {
        case RowForm::Kind::SubOctet:
            return "sub_octet";
        case RowForm::Kind::Octets:
            return "octets";
        case RowForm::Kind::Variable:
            return "variable";
    }
    return "?";
}

std::string_view availability_name(Availability availability) {
    switch (availability) {
        case Availability::Standard:
            return "standard";
        case Availability::NotForGroupCommunication:
            return "not_for_group_communication";
        case Availability::ParametersAndDiagnostics:
            return "parameters_and_diagnostics";
    }
    return "?";
}

void row_json(Writer& out, const Row& row) {
    out.begin_object();
    out.key("id");
    out.text(row.id.display());
    out.key("name");
    out.text(row.name);
    out.key("form");
    out.begin_object();
    out.key("kind");
    out.text(form_name(row.form.kind));
    if (row.form.kind != RowForm::Kind::Variable) {
        out.key(row.form.kind == RowForm::Kind::SubOctet ? "bits" : "octets");
        out.natural(row.form.size);
    }
    out.end_object();
    out.key("availability");
    out.text(availability_name(row.availability));
    out.key("context");
    out.text(row.context == ContextRequirement::ServiceSelected ? "service_selected" : "none");
    out.key("fields");
    fields(out, row.fields);
    out.key("validity_edges");
    out.begin_list();
    for (const ValidityEdge& edge : row.validity_edges) {
        out.begin_object();
        out.key("flag");
        out.text(edge.flag);
        out.key("target");
        out.text(edge.target);
        out.key("invalid_when_active");
        out.boolean(edge.invalid_when_active);
        out.end_object();
    }
    out.end_list();
    out.key("relations");
    out.begin_list();
    for (const CrossFieldRelation& relation : row.relations) {
        out.begin_object();
        out.key("field");
        out.text(relation.field);
        out.key("value");
        out.natural(relation.value);
        out.key("operands");
        out.begin_list();
        for (std::string_view operand : relation.operands) out.text(operand);
        out.end_list();
        out.key("kind");
        out.natural(std::to_underlying(relation.kind));
        out.end_object();
    }
    out.end_list();
    out.end_object();
}

}  // namespace
}  // namespace tavrel::catalog

int main(int argc, char** argv) {
    using namespace tavrel::catalog;
    std::vector<const Row*> chosen;
    if (argc == 1) {
        for (const Row& row : rows()) chosen.push_back(&row);
    }
    for (int i = 1; i < argc; ++i) {
        auto id = DptId::parse(argv[i]);
        if (!id) {
            std::fprintf(stderr, "catalog-dump: %s is not a datapoint identifier\n", argv[i]);
            return 2;
        }
        const Row* row = find(*id);
        if (row == nullptr) {
            std::fprintf(stderr, "catalog-dump: %s is not in the catalogue\n", argv[i]);
            return 1;
        }
        chosen.push_back(row);
    }
    Writer out(2);
    out.begin_list();
    for (const Row* row : chosen) row_json(out, *row);
    out.end_list();
    std::cout << out.view() << '\n';
    return 0;
}
