// What a program takes from an ETS project: its group addresses with names and datapoint types,
// the group ranges, the topology, the devices with their communication objects, the locations and
// the ETS 6 functions. Records refer to each other by index (devices, objects) or by raw group
// address, so the model is flat and owns all its text.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/address.hpp"
#include "project/error.hpp"

namespace tavrel::project {

enum class AddressStyle : std::uint8_t { ThreeLevel, TwoLevel, Free };

// A datapoint type as ETS names it: "DPST-9-1" has a subtype, "DPT-9" only the main number.
struct DptRef {
    std::uint16_t main = 0;
    std::optional<std::uint16_t> sub;
    friend bool operator==(const DptRef&, const DptRef&) = default;
};

// "DPST-9-1", "DPT-9-1", "DPT-9", "9.001" or "9" (ASCII case ignored); none for anything else.
std::optional<DptRef> parse_dpt(std::string_view text);

// "9.001" for a subtype; the main number alone ("9") where there is none.
std::string dpt_text(const DptRef& dpt);

// A raw group address in a style: "1/2/3", "1/515" or "2563".
std::string group_text(std::uint16_t raw, AddressStyle style);

struct ProjectInfo {
    std::string id;  // "P-0310"
    std::string name;
    std::string created_by;    // "ETS6"
    std::string tool_version;  // "6.1.5686.0"
    std::string guid;
    std::string last_modified;
    int schema = 0;
    AddressStyle address_style = AddressStyle::ThreeLevel;
    bool is_protected = false;
};

struct GroupAddressRecord {
    std::uint16_t raw = 0;
    std::string name;
    std::string description;
    std::optional<DptRef> dpt;
    bool dpt_from_objects = false;       // the type was taken from the linked objects
    std::vector<std::uint32_t> objects;  // indices into ProjectModel::objects
};

struct GroupRangeRecord {
    std::string name;
    std::uint16_t start = 0;
    std::uint16_t end = 0;
    std::vector<std::uint16_t> addresses;  // raw, in document order
    std::vector<GroupRangeRecord> ranges;
};

struct LineRecord {
    std::uint8_t address = 0;
    std::string name;
    std::string description;
    std::string medium;                  // "Twisted Pair (TP)", or the medium's identifier
    std::vector<std::uint32_t> devices;  // indices into ProjectModel::devices
};

struct AreaRecord {
    std::uint8_t address = 0;
    std::string name;
    std::string description;
    std::vector<LineRecord> lines;
};

struct DeviceRecord {
    core::IndividualAddress address;
    std::string id;
    std::string name;  // the instance's name, else the product's
    std::string description;
    std::string manufacturer;
    std::string product;
    std::string order_number;
    std::string application;
    std::vector<std::uint32_t> objects;  // indices into ProjectModel::objects
};

struct Flags {
    bool communication = false;
    bool read = false;
    bool write = false;
    bool transmit = false;
    bool update = false;
    bool read_on_init = false;
};

struct ObjectRecord {
    std::uint32_t device = 0;  // index into ProjectModel::devices
    std::uint32_t number = 0;
    std::string name;
    std::string text;
    std::string function_text;
    std::vector<DptRef> dpts;
    Flags flags;
    std::vector<std::uint16_t> group_addresses;  // raw, in document order
};

struct FunctionRecord {
    std::string id;  // "P-05C0-0_F-1"
    std::string name;
    std::string type;      // "FT-1"
    std::string location;  // the id of the location that holds it
    struct Member {
        std::uint16_t address;
        std::string role;
        std::string name;
    };
    std::vector<Member> group_addresses;
};

struct LocationRecord {
    std::string id;
    std::string type;  // "Building", "Floor", "Room", "DistributionBoard", ...
    std::string name;
    std::string description;
    std::string number;
    std::vector<std::uint32_t> devices;    // indices into ProjectModel::devices
    std::vector<std::uint32_t> functions;  // indices into ProjectModel::functions
    std::vector<LocationRecord> children;
};

struct ProjectModel {
    ProjectInfo info;
    std::vector<GroupAddressRecord> group_addresses;  // ordered by raw address
    std::vector<GroupRangeRecord> group_ranges;
    std::vector<AreaRecord> areas;
    std::vector<DeviceRecord> devices;
    std::vector<ObjectRecord> objects;
    std::vector<LocationRecord> locations;
    std::vector<FunctionRecord> functions;
    std::vector<std::string> warnings;
};

// Reads the project at `path` in one streaming pass per XML member: the project's own members,
// then knx_master.xml's manufacturers and media, then the hardware and application files of the
// manufacturers whose devices the project holds. Nothing is returned half-read: the first fault
// ends the import, named with its archive member.
std::expected<ProjectModel, ProjectImportError> read_project(
    const std::string& path, const std::optional<std::string>& password);

}  // namespace tavrel::project
