/*
 * Builds a Project from the start tags of each XML entry. StartTags::scan is given recognised,
 * which accepts only GroupAddress, Area, Line and Device names, ASCII case ignored. One Importer
 * walks each entry's elements twice: once for group addresses, once for topology. Its project and
 * its set of seen addresses persist across entries, so an address repeated in a later entry counts
 * as a duplicate. Unreadable values become warnings, not failures. The import fails only on a scan
 * error or when nothing at all was found.
 */
#include "project/import.hpp"

#include <array>
#include <bitset>
#include <cstdint>
#include <string>

#include "project/start_tags.hpp"

namespace tavrel::project {
namespace {

// Reads an unsigned decimal: an optional leading "+", then one or more ASCII digits only.
std::optional<unsigned> read_decimal(std::string_view text, unsigned max) {
    // Examples: "+12" reads 12, while "", "+" and "-1" fail.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
        // Checking after every digit keeps value at or below max before the next multiply, so it
        // cannot overflow. Example: with max 0xFFFF, "65536" fails at its last digit.
        if (value > max) return std::nullopt;
    }
    return value;
}

std::optional<core::GroupAddress> read_group_address(std::string_view text) {
    // A slash means a level form such as "1/2/3", which core parses. Anything else is a raw
    // decimal from 0 to 65535, such as "2563".
    if (text.find('/') != std::string_view::npos) {
        auto parsed = core::GroupAddress::parse(text);
        if (!parsed) return std::nullopt;
        return *parsed;
    }
    auto raw = read_decimal(text, 0xFFFF);
    if (!raw) return std::nullopt;
    return core::GroupAddress::from_raw(static_cast<std::uint16_t>(*raw));
}

std::optional<std::string> owned(std::optional<std::string_view> text) {
    if (!text) return std::nullopt;
    return std::string(*text);
}

constexpr std::array<std::string_view, 3> kGroupAddressNames = {"Address", "GroupAddress",
                                                                "AddressValue"};
constexpr std::array<std::string_view, 3> kDptNames = {"DPT", "Dpt", "DatapointType"};
constexpr std::array<std::string_view, 1> kNameNames = {"Name"};
constexpr std::array<std::string_view, 1> kAddressNames = {"Address"};

// Everything else in a project is skipped by the importer, so its attributes are never read.
bool recognised(std::string_view name) {
    return equals_ignoring_case(name, "GroupAddress") || equals_ignoring_case(name, "Area") ||
           equals_ignoring_case(name, "Line") || equals_ignoring_case(name, "Device");
}

class Importer {
  public:
    void group_addresses(std::span<const Element> elements) {
        for (const Element& element : elements) {
            if (!equals_ignoring_case(element.name, "GroupAddress")) continue;
            auto text = attr_any(element, kGroupAddressNames);
            if (!text) continue;
            auto address = read_group_address(*text);
            if (!address) {
                project_.warnings.push_back(
                    ImportWarning::invalid_group_address(std::string(*text)));
                continue;
            }
            // The first occurrence wins. Later ones are dropped with a warning, so the name and
            // DPT of the first are kept.
            if (seen_.test(address->raw())) {
                project_.warnings.push_back(ImportWarning::duplicate_group_address(*address));
                continue;
            }
            seen_.set(address->raw());
            auto dpt = attr_any(element, kDptNames);
            // An address without a DPT is still recorded, with a null dpt and a warning.
            if (!dpt) project_.warnings.push_back(ImportWarning::missing_dpt_metadata(*address));
            project_.group_addresses.push_back(
                {*address, owned(attr_any(element, kNameNames)), owned(dpt)});
        }
    }

    // Hierarchy by document order alone: an Area holds what follows up to the next Area, a
    // Line what follows up to the next Line or Area.
    void topology(std::span<const Element> elements) {
        // The area and line being filled. The lambdas move each into its parent when it closes.
        std::optional<TopologyArea> area;
        std::optional<TopologyLine> line;
        auto close_line = [&] {
            // area is always set here, because a line is opened only under an open area, and
            // close_area closes the line before it resets the area.
            if (line) area->lines.push_back(std::move(*line));
            line.reset();
        };
        auto close_area = [&] {
            if (!area) return;
            close_line();
            project_.topology.push_back(std::move(*area));
            area.reset();
        };
        for (const Element& element : elements) {
            if (equals_ignoring_case(element.name, "Area")) {
                close_area();
                // An Area whose Address is not a decimal from 0 to 255 closes the previous area
                // but opens none. Its Lines and Devices are then skipped until the next valid
                // Area.
                if (auto number = octet_address(element)) {
                    area = TopologyArea{*number, owned(attr_any(element, kNameNames)), {}};
                }
            } else if (equals_ignoring_case(element.name, "Line")) {
                if (!area) continue;
                // Likewise, a Line with an unreadable number leaves no line open, so the Devices
                // after it are dropped.
                close_line();
                if (auto number = octet_address(element)) {
                    line = TopologyLine{*number, owned(attr_any(element, kNameNames)), {}};
                }
            } else if (equals_ignoring_case(element.name, "Device")) {
                // Devices outside any open line are ignored, with no warning.
                if (!line) continue;
                auto text = attr_any(element, kAddressNames);
                if (!text) continue;
                auto address = core::IndividualAddress::parse(*text);
                if (!address) {
                    project_.warnings.push_back(
                        ImportWarning::invalid_individual_address(std::string(*text)));
                    continue;
                }
                line->devices.push_back({*address, owned(attr_any(element, kNameNames))});
            }
        }
        // The last area is closed at the end of each entry, so the hierarchy never spans two
        // entries.
        close_area();
    }

    std::expected<Project, ProjectImportError> finish() && {
        // Warnings alone do not make an import succeed.
        if (project_.group_addresses.empty() && project_.topology.empty()) {
            return std::unexpected(ProjectImportError::invalid_data(
                "project file did not contain group addresses or topology"));
        }
        return std::move(project_);
    }

  private:
    static std::optional<std::uint8_t> octet_address(const Element& element) {
        auto text = attr_any(element, kAddressNames);
        if (!text) return std::nullopt;
        auto value = read_decimal(*text, 0xFF);
        if (!value) return std::nullopt;
        return static_cast<std::uint8_t>(*value);
    }

    Project project_;
    // One bit per raw 16-bit group address.
    std::bitset<0x10000> seen_;
};

}  // namespace

std::expected<Project, ProjectImportError> import_project_xml_entries(
    std::span<const ProjectXmlEntry> entries) {
    Importer importer;
    for (const ProjectXmlEntry& entry : entries) {
        auto tags = StartTags::scan(entry.content, recognised);
        if (!tags) return std::unexpected(std::move(tags.error()));
        importer.group_addresses(tags->elements());
        importer.topology(tags->elements());
    }
    return std::move(importer).finish();
}

}  // namespace tavrel::project
