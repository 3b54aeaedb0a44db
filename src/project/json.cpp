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

void optional_text(JsonWriter& out, const std::optional<std::string>& value) {
    if (value) {
        out.text(*value);
    } else {
        out.null();
    }
}

// {"address": ..., "name": ...}, the members every record of the topology starts with.
template <class Address>
void address_and_name(JsonWriter& out, const Address& address,
                      const std::optional<std::string>& name) {
    out.key("address");
    if constexpr (std::is_integral_v<Address>) {
        out.integer(address);
    } else {
        out.text(address.display());
    }
    out.key("name");
    optional_text(out, name);
}

void write_line(JsonWriter& out, const TopologyLine& line) {
    out.begin_object();
    address_and_name(out, line.address, line.name);
    out.key("devices");
    out.begin_list();
    for (const DeviceEntry& device : line.devices) {
        out.begin_object();
        address_and_name(out, device.address, device.name);
        out.end_object();
    }
    out.end_list();
    out.end_object();
}

void write_warning(JsonWriter& out, const ImportWarning& warning) {
    using Kind = ImportWarning::Kind;
    // Unreadable attributes are shown as found, under "value"; the others name their address.
    struct Form {
        std::string_view type;
        bool names_address;
    };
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
    out.begin_object();
    out.key("group_addresses");
    out.begin_list();
    for (const GroupAddressEntry& entry : project.group_addresses) {
        out.begin_object();
        address_and_name(out, entry.address, entry.name);
        out.key("dpt");
        optional_text(out, entry.dpt);
        out.end_object();
    }
    out.end_list();
    out.key("topology");
    out.begin_list();
    for (const TopologyArea& area : project.topology) {
        out.begin_object();
        address_and_name(out, area.address, area.name);
        out.key("lines");
        out.begin_list();
        for (const TopologyLine& line : area.lines) write_line(out, line);
        out.end_list();
        out.end_object();
    }
    out.end_list();
    out.key("warnings");
    out.begin_list();
    for (const ImportWarning& warning : project.warnings) write_warning(out, warning);
    out.end_list();
    out.end_object();
}

}  // namespace tavrel::project
