/*
 * Writes a Project through a JsonWriter as one object with three arrays: group_addresses, topology
 * and warnings. Each record starts through open_record, so its address and name come first,
 * followed by its own members. The writer's list helper writes each element with the matching
 * write_ function. An optional string that is absent is written as null.
 */
#include "project/json.hpp"

#include <cstddef>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace tavrel::project {
namespace {

using contract::JsonWriter;

void text_or_null(JsonWriter& out, const std::optional<std::string>& text) {
    if (text) {
        out.text(*text);
    } else {
        out.null();
    }
}

// Opens a record with the members every record here starts with: its address and its name, null
// when it has none.
template <class Address>
void open_record(JsonWriter& out, const Address& address, const std::optional<std::string>& name) {
    out.begin_object();
    out.key("address");
    // Area and line numbers are integers and are written as JSON numbers. Device and group
    // addresses are written as their display() text.
    if constexpr (std::is_integral_v<Address>) {
        out.integer(address);
    } else {
        out.text(address.display());
    }
    out.key("name");
    text_or_null(out, name);
}

void write_group_address(JsonWriter& out, const GroupAddressEntry& entry) {
    open_record(out, entry.address, entry.name);
    out.key("dpt");
    text_or_null(out, entry.dpt);
    out.end_object();
}

void write_device(JsonWriter& out, const DeviceEntry& device) {
    open_record(out, device.address, device.name);
    out.end_object();
}

void write_line(JsonWriter& out, const TopologyLine& line) {
    open_record(out, line.address, line.name);
    out.key("devices");
    out.list(line.devices, write_device);
    out.end_object();
}

void write_area(JsonWriter& out, const TopologyArea& area) {
    open_record(out, area.address, area.name);
    out.key("lines");
    out.list(area.lines, write_line);
    out.end_object();
}

void write_warning(JsonWriter& out, const ImportWarning& warning) {
    using Kind = ImportWarning::Kind;
    // Unreadable attributes are shown as found, under "value"; the others name their address.
    struct Form {
        std::string_view type;
        bool names_address;
    };
    // Indexed by Kind, so the rows must follow enumerator order. The static_assert only checks
    // that the count matches the last enumerator.
    static constexpr Form kForms[] = {
        {"invalid_group_address", false},
        {"invalid_individual_address", false},
        {"duplicate_group_address", true},
        {"missing_dpt_metadata", true},
    };
    static_assert(static_cast<std::size_t>(Kind::MissingDptMetadata) + 1 == std::size(kForms));
    const Form& form = kForms[static_cast<std::size_t>(warning.kind)];
    out.begin_object();
    out.key("type");
    out.text(form.type);
    // Duplicate and missing-DPT warnings name their address. The two invalid-address kinds show
    // the unreadable text under "value".
    if (form.names_address) {
        out.key("address");
        out.text(warning.address.display());
    } else {
        out.key("value");
        out.text(warning.text);
    }
    out.end_object();
}

}  // namespace

void write_json(JsonWriter& out, const Project& project) {
    // The members are always written in this order, with an empty array where the project has no
    // records.
    out.begin_object();
    out.key("group_addresses");
    out.list(project.group_addresses, write_group_address);
    out.key("topology");
    out.list(project.topology, write_area);
    out.key("warnings");
    out.list(project.warnings, write_warning);
    out.end_object();
}

}  // namespace tavrel::project
