// The project reader behind read_project (project/model.hpp). Each XML member is read once by an
// XmlReader; an element's meaning is decided by its name and its nearest meaningful ancestor, so
// the same name elsewhere (a DeviceInstanceRef under a trade, a DeviceInstance without a line) is
// left alone. References between members (links to group addresses, products, application
// programs) are kept as identifiers and resolved once everything they may name has been read.
#include <algorithm>
#include <charconv>
#include <map>
#include <set>
#include <unordered_map>

#include "project/model.hpp"
#include "project/package.hpp"
#include "project/start_tags.hpp"
#include "project/xml_reader.hpp"

namespace tavrel::project {
namespace {

// An absent attribute gives an empty string; a present value has its XML escapes decoded.
std::string text_of(const XmlReader& reader, std::string_view name) {
    auto raw = reader.attribute(name);
    return raw ? decode_attribute(*raw) : std::string();
}

// Plain decimal only. "15" with max 15 gives 15, while "", "16", "+1", "0x1", "1a" and values
// beyond unsigned give nullopt.
std::optional<unsigned> number_of(std::string_view text, unsigned max) {
    unsigned value = 0;
    if (text.empty()) return std::nullopt;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value > max) {
        return std::nullopt;
    }
    return value;
}

// Absent and malformed attributes both give nullopt; each caller decides whether that means skip
// or default.
std::optional<unsigned> number_attribute(const XmlReader& reader, std::string_view name,
                                         unsigned max) {
    auto raw = reader.attribute(name);
    if (!raw) return std::nullopt;
    return number_of(*raw, max);
}

// The part of an identifier after its last '_': "P-01D2-0_GA-2" gives "GA-2".
std::string_view short_id(std::string_view id) {
    // An id without '_' is returned whole.
    std::size_t underscore = id.rfind('_');
    return underscore == std::string_view::npos ? id : id.substr(underscore + 1);
}

// "M-0002_H-..." gives "M-0002".
std::string_view manufacturer_of(std::string_view id) {
    // Without '_', find gives npos and the whole id is returned.
    return id.substr(0, id.find('_'));
}

// Calls each for every run of non-whitespace (space, tab, CR or LF): "  1.001\t9.001 " yields
// "1.001" then "9.001"; an empty or blank text yields nothing.
template <typename Each>
void for_each_word(std::string_view text, Each each) {
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() &&
               (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) {
            ++i;
        }
        std::size_t start = i;
        while (i < text.size() && text[i] != ' ' && text[i] != '\t' && text[i] != '\n' &&
               text[i] != '\r') {
            ++i;
        }
        if (i > start) each(text.substr(start, i - start));
    }
}

// Warnings always use three-level text, whatever style the project declares.
std::string address_text(std::uint16_t raw) {
    return group_text(raw, AddressStyle::ThreeLevel);
}

ProjectImportError member_fault(const std::string& member, const std::string& fault) {
    return ProjectImportError::xml(member + ": " + fault);
}

// Optional settings of a communication object, in the order an instance overrides its
// application program's reference, and the reference its object.
struct ObjectSettings {
    // Each field is optional so that inherit can tell a value never given from one given as empty
    // or false.
    std::optional<std::string> name;
    std::optional<std::string> text;
    std::optional<std::string> function_text;
    std::optional<std::string> dpts;
    std::optional<std::uint32_t> number;
    // Indexed as kFlags in read; read_project maps 0 to 5 onto communication, read, write,
    // transmit, update and read_on_init.
    std::optional<bool> flags[6];

    // Only attributes that are present change anything. A flag present with a value other than
    // "Enabled" or "1" becomes false, not unset, so it no longer inherits. DatapointType is kept
    // undecoded, for dpts_of to split.
    void read(const XmlReader& reader) {
        static constexpr std::string_view kFlags[6] = {"CommunicationFlag", "ReadFlag",
                                                       "WriteFlag",         "TransmitFlag",
                                                       "UpdateFlag",        "ReadOnInitFlag"};
        if (auto v = reader.attribute("Name")) name = decode_attribute(*v);
        if (auto v = reader.attribute("Text")) text = decode_attribute(*v);
        if (auto v = reader.attribute("FunctionText")) function_text = decode_attribute(*v);
        if (auto v = reader.attribute("DatapointType")) dpts = std::string(*v);
        if (auto v = number_attribute(reader, "Number", 0xFFFFFFFFu)) number = *v;
        for (std::size_t i = 0; i < 6; ++i) {
            if (auto v = reader.attribute(kFlags[i])) flags[i] = *v == "Enabled" || *v == "1";
        }
    }

    // Fills what this level leaves open from `below`.
    void inherit(const ObjectSettings& below) {
        // A value set at this level, even an empty one, wins. Calling this with the reference and
        // then with the program object gives instance over reference over object.
        if (!name) name = below.name;
        if (!text) text = below.text;
        if (!function_text) function_text = below.function_text;
        if (!dpts) dpts = below.dpts;
        if (!number) number = below.number;
        for (std::size_t i = 0; i < 6; ++i) {
            if (!flags[i]) flags[i] = below.flags[i];
        }
    }
};

struct PendingObject {
    // Index into model.devices of the device the instance sits under.
    std::uint32_t device;
    std::string ref;  // the full ComObjectRef identifier
    ObjectSettings settings;
    std::vector<std::string> links;  // group address identifiers, full or short
};

// Each entry sits at the same index as its DeviceRecord, since start_device pushes both together;
// read_project pairs them by that index.
struct PendingDevice {
    std::string product;
    std::string hardware_program;
};

// One GroupAddressRef of a function, kept unresolved until every group address of the project has
// been read.
struct PendingFunctionMember {
    std::string ref;
    std::string role;
    std::string name;
};

// kinds_ holds one Kind per open element; the nearest one that is not Transparent decides how a
// child is read.
enum class Kind : std::uint8_t {
    Transparent,  // a container whose children belong to its parent
    Other,        // anything this reader does not interpret; hides its children
    Area,
    Line,
    Segment,
    Device,
    ObjectInstance,
    Location,
    Function,
    GroupRange,
};

// Walks one project member and appends its findings to collections shared with read_project. The
// element stack and the open areas, lines, locations and ranges belong to the instance, so each
// member gets a new reader.
class InstallationReader {
  public:
    InstallationReader(ProjectModel& model, std::vector<PendingObject>& objects,
                       std::vector<PendingDevice>& devices,
                       std::vector<std::vector<PendingFunctionMember>>& function_members,
                       std::vector<std::pair<std::string, std::uint16_t>>& group_ids,
                       std::unordered_map<std::string, std::uint32_t>& device_ids,
                       std::vector<bool>& seen)
        : model_(model),
          objects_(objects),
          devices_(devices),
          function_members_(function_members),
          group_ids_(group_ids),
          device_ids_(device_ids),
          seen_(seen) {}

    // A Start pushes what start decided; an End first lets end close that element's record and
    // then pops it. A token error is reported under the member's name.
    std::expected<void, ProjectImportError> read(const ProjectXmlEntry& member) {
        XmlReader reader(member.content);
        for (;;) {
            auto token = reader.next();
            if (!token) return std::unexpected(member_fault(member.name, token.error()));
            if (*token == XmlReader::Token::Eof) break;
            if (*token == XmlReader::Token::End) {
                end(kinds_.back());
                kinds_.pop_back();
                continue;
            }
            kinds_.push_back(start(reader));
        }
        return {};
    }

  private:
    // Nearest interpreted ancestor, skipping Transparent containers. With only containers open, or
    // none, it is Transparent, the context in which top-level elements such as Area and GroupRange
    // are accepted.
    Kind parent() const {
        for (auto it = kinds_.rbegin(); it != kinds_.rend(); ++it) {
            if (*it != Kind::Transparent) return *it;
        }
        return Kind::Transparent;
    }

    Kind start(const XmlReader& reader) {
        std::string_view name = reader.name();
        const Kind above = parent();
        // Under an Other element everything is Other too, so a skipped element hides its whole
        // subtree, such as the lines of an area without an address.
        if (above == Kind::Other) return Kind::Other;
        // These wrappers hand their parent's context on to their children.
        if (name == "KNX" || name == "Project" || name == "Installations" ||
            name == "Installation" || name == "Topology" || name == "Locations" ||
            name == "Buildings" || name == "GroupAddresses" || name == "GroupRanges" ||
            name == "ComObjectInstanceRefs" || name == "Connectors") {
            return Kind::Transparent;
        }
        if (name == "Area" && above == Kind::Transparent) return start_area(reader);
        if (name == "Line" && above == Kind::Area) return start_line(reader);
        if (name == "Segment" && above == Kind::Line) {
            // Reached only under an accepted Line, whose record start_line pushed last; a segment
            // supplies the medium only when the line itself gave none.
            LineRecord& line = model_.areas.back().lines.back();
            if (line.medium.empty())
                line.medium = std::string(reader.attribute("MediumTypeRefId").value_or(""));
            return Kind::Segment;
        }
        if (name == "DeviceInstance" && (above == Kind::Line || above == Kind::Segment)) {
            return start_device(reader);
        }
        // start_object dereferences device_, so a device must be open.
        if (name == "ComObjectInstanceRef" && above == Kind::Device && device_) {
            return start_object(reader);
        }
        // Link child elements go to the last pending object, the one whose ObjectInstance is still
        // open.
        if ((name == "Send" || name == "Receive") && above == Kind::ObjectInstance) {
            if (auto ref = reader.attribute("GroupAddressRefId")) {
                objects_.back().links.emplace_back(*ref);
            }
            return Kind::Other;
        }
        // Spaces and building parts may nest; each opens an entry on the locations_ stack.
        if ((name == "Space" || name == "BuildingPart") &&
            (above == Kind::Transparent || above == Kind::Location)) {
            return start_location(reader);
        }
        if (name == "DeviceInstanceRef" && above == Kind::Location) {
            // Goes to the innermost open location and is matched to a device when that location
            // ends.
            if (auto ref = reader.attribute("RefId")) location_devices_.back().emplace_back(*ref);
            return Kind::Other;
        }
        if (name == "Function" && above == Kind::Location) return start_function(reader);
        // RefId stays unresolved here; read_project resolves it through find_group once all groups
        // are known.
        if (name == "GroupAddressRef" && above == Kind::Function) {
            function_members_.back().push_back({std::string(reader.attribute("RefId").value_or("")),
                                                text_of(reader, "Role"), text_of(reader, "Name")});
            return Kind::Other;
        }
        if (name == "GroupRange" && (above == Kind::Transparent || above == Kind::GroupRange)) {
            return start_range(reader);
        }
        if (name == "GroupAddress" && (above == Kind::Transparent || above == Kind::GroupRange)) {
            group_address(reader, above == Kind::GroupRange);
            return Kind::Other;
        }
        return Kind::Other;
    }

    // Clearing area_ok_, line_ok_ and device_ stops later elements from attaching to a closed
    // area, line or device; locations and ranges move from their stacks into the model.
    void end(Kind kind) {
        switch (kind) {
            case Kind::Area:
                area_ok_ = false;
                break;
            case Kind::Line:
                line_ok_ = false;
                break;
            case Kind::Device:
                device_.reset();
                break;
            case Kind::Location:
                end_location();
                break;
            case Kind::GroupRange:
                end_range();
                break;
            default:
                break;
        }
    }

    // Area addresses run from 0 to 15; a missing or larger one warns and returns Other, which
    // hides the area's lines and devices.
    Kind start_area(const XmlReader& reader) {
        auto address = number_attribute(reader, "Address", 15);
        if (!address) {
            model_.warnings.push_back("area " + text_of(reader, "Id") +
                                      " has no valid address; its lines and devices are skipped");
            return Kind::Other;
        }
        // The area starts with no lines; start_line appends to this last area.
        model_.areas.push_back({static_cast<std::uint8_t>(*address),
                                text_of(reader, "Name"),
                                text_of(reader, "Description"),
                                {}});
        area_ok_ = true;
        return Kind::Area;
    }

    // Line addresses run from 0 to 15. The medium is stored as its id here, and read_project later
    // replaces it with the catalogue's text.
    Kind start_line(const XmlReader& reader) {
        auto address = number_attribute(reader, "Address", 15);
        if (!area_ok_ || !address) {
            model_.warnings.push_back("line " + text_of(reader, "Id") +
                                      " has no valid address; its devices are skipped");
            return Kind::Other;
        }
        model_.areas.back().lines.push_back(
            {static_cast<std::uint8_t>(*address),
             text_of(reader, "Name"),
             text_of(reader, "Description"),
             std::string(reader.attribute("MediumTypeRefId").value_or("")),
             {}});
        line_ok_ = true;
        return Kind::Line;
    }

    Kind start_device(const XmlReader& reader) {
        auto number = number_attribute(reader, "Address", 255);
        if (!number) return Kind::Other;  // a device without an address talks on no bus
        const AreaRecord& area = model_.areas.back();
        const std::uint8_t line = area.lines.back().address;
        core::IndividualAddress address = core::IndividualAddress::from_raw(
            static_cast<std::uint16_t>((area.address << 12) | (line << 8) | *number));
        // The index is the device's position before the push. It is recorded in device_ids_ by Id
        // (the first wins on a repeated Id), in the line and in device_.
        const auto index = static_cast<std::uint32_t>(model_.devices.size());
        DeviceRecord device;
        device.address = address;
        device.id = text_of(reader, "Id");
        device.name = text_of(reader, "Name");
        device.description = text_of(reader, "Description");
        device_ids_.emplace(device.id, index);
        model_.devices.push_back(std::move(device));
        // devices_ grows in step with model_.devices.
        devices_.push_back({std::string(reader.attribute("ProductRefId").value_or("")),
                            std::string(reader.attribute("Hardware2ProgramRefId").value_or(""))});
        model_.areas.back().lines.back().devices.push_back(index);
        device_ = index;
        return Kind::Device;
    }

    // A reference with no RefId, or with IsActive "false" or "0", becomes Other, so its Send and
    // Receive children are ignored as well.
    Kind start_object(const XmlReader& reader) {
        auto ref = reader.attribute("RefId");
        if (!ref) return Kind::Other;
        if (auto active = reader.attribute("IsActive");
            active && (*active == "false" || *active == "0")) {
            return Kind::Other;
        }
        PendingObject object{*device_, std::string(*ref), {}, {}};
        object.settings.read(reader);
        object.settings.name.reset();  // an instance names nothing; its Text is the user's name
        // The number comes from the reference, the program object or the RefId text, never from
        // the instance.
        object.settings.number.reset();
        // Links holds whitespace-separated group identifiers, each kept as written, in full or
        // short.
        if (auto links = reader.attribute("Links")) {
            for_each_word(*links, [&](std::string_view link) { object.links.emplace_back(link); });
        }
        objects_.push_back(std::move(object));
        return Kind::ObjectInstance;
    }

    // locations_ and location_devices_ are parallel stacks, with one entry per open location.
    Kind start_location(const XmlReader& reader) {
        LocationRecord location;
        location.id = text_of(reader, "Id");
        location.type = text_of(reader, "Type");
        location.name = text_of(reader, "Name");
        location.description = text_of(reader, "Description");
        location.number = text_of(reader, "Number");
        locations_.push_back(std::move(location));
        location_devices_.emplace_back();
        return Kind::Location;
    }

    // Device refs are matched only against devices read so far, in this member or earlier ones;
    // unmatched refs are dropped without a warning. A location with no open parent goes to the
    // model, otherwise into its parent's children.
    void end_location() {
        LocationRecord location = std::move(locations_.back());
        locations_.pop_back();
        for (const std::string& ref : location_devices_.back()) {
            auto found = device_ids_.find(ref);
            if (found != device_ids_.end()) location.devices.push_back(found->second);
        }
        location_devices_.pop_back();
        if (locations_.empty()) {
            model_.locations.push_back(std::move(location));
        } else {
            locations_.back().children.push_back(std::move(location));
        }
    }

    // The function's index is its position in model_.functions, and function_members_ gets an
    // entry at the same index for read_project to pair. Reached only under a Location, so
    // locations_ is not empty.
    Kind start_function(const XmlReader& reader) {
        const auto index = static_cast<std::uint32_t>(model_.functions.size());
        FunctionRecord function;
        function.id = text_of(reader, "Id");
        function.name = text_of(reader, "Name");
        function.type = text_of(reader, "Type");
        function.location = locations_.back().id;
        model_.functions.push_back(std::move(function));
        function_members_.emplace_back();
        locations_.back().functions.push_back(index);
        return Kind::Function;
    }

    // A missing or invalid RangeStart or RangeEnd becomes 0.
    Kind start_range(const XmlReader& reader) {
        GroupRangeRecord range;
        range.name = text_of(reader, "Name");
        range.start =
            static_cast<std::uint16_t>(number_attribute(reader, "RangeStart", 0xFFFF).value_or(0));
        range.end =
            static_cast<std::uint16_t>(number_attribute(reader, "RangeEnd", 0xFFFF).value_or(0));
        ranges_.push_back(std::move(range));
        return Kind::GroupRange;
    }

    // The outermost range goes to the model; a nested one goes into its parent's ranges.
    void end_range() {
        GroupRangeRecord range = std::move(ranges_.back());
        ranges_.pop_back();
        if (ranges_.empty()) {
            model_.group_ranges.push_back(std::move(range));
        } else {
            ranges_.back().ranges.push_back(std::move(range));
        }
    }

    // Address is tried first as a plain number from 0 to 65535, then as text through
    // GroupAddress::parse; if neither works, the group is skipped with a warning.
    void group_address(const XmlReader& reader, bool in_range) {
        auto raw_text = reader.attribute("Address");
        std::optional<std::uint16_t> raw;
        if (raw_text) {
            if (auto value = number_of(*raw_text, 0xFFFF)) {
                raw = static_cast<std::uint16_t>(*value);
            } else if (auto parsed = core::GroupAddress::parse(*raw_text)) {
                raw = parsed->raw();
            }
        }
        std::string id = text_of(reader, "Id");
        if (!raw) {
            model_.warnings.push_back("group address " + id + " has no valid address (" +
                                      std::string(raw_text.value_or("")) + "); skipped");
            return;
        }
        // seen_ covers all 65536 raw values and is shared across members, so a repeat from any
        // member is dropped with a warning before its Id is registered in group_ids_.
        if (seen_[*raw]) {
            model_.warnings.push_back("group address " + address_text(*raw) +
                                      " appears more than once; the first is kept");
            return;
        }
        seen_[*raw] = true;
        GroupAddressRecord record;
        record.raw = *raw;
        record.name = text_of(reader, "Name");
        record.description = text_of(reader, "Description");
        // Only the first word is parsed. An unreadable one warns and leaves dpt unset, and
        // read_project may then fill it from the linked objects.
        if (auto dpt = reader.attribute("DatapointType"); dpt && !dpt->empty()) {
            // A group carries one type; ETS writes the first of a list where it writes several.
            std::optional<DptRef> first;
            std::string_view word;
            for_each_word(*dpt, [&](std::string_view w) {
                if (word.empty()) word = w;
            });
            first = parse_dpt(word);
            if (!first) {
                model_.warnings.push_back("group address " + address_text(*raw) +
                                          " has an unreadable datapoint type \"" +
                                          decode_attribute(*dpt) + "\"");
            }
            record.dpt = first;
        }
        // group_ids_ pairs the Id with the raw value for link resolution; inside a range, the
        // innermost open range lists the raw value too.
        group_ids_.emplace_back(std::move(id), *raw);
        model_.group_addresses.push_back(std::move(record));
        if (in_range) ranges_.back().addresses.push_back(*raw);
    }

    // References into read_project's state, which outlives every reader.
    ProjectModel& model_;
    std::vector<PendingObject>& objects_;
    std::vector<PendingDevice>& devices_;
    std::vector<std::vector<PendingFunctionMember>>& function_members_;
    std::vector<std::pair<std::string, std::uint16_t>>& group_ids_;
    std::unordered_map<std::string, std::uint32_t>& device_ids_;
    std::vector<bool>& seen_;

    // area_ok_ and line_ok_ are true while an accepted area or line is open.
    std::vector<Kind> kinds_;
    bool area_ok_ = false;
    bool line_ok_ = false;
    std::optional<std::uint32_t> device_;
    std::vector<LocationRecord> locations_;
    std::vector<std::vector<std::string>> location_devices_;
    std::vector<GroupRangeRecord> ranges_;
};

// Product text and order number, keyed by product Id in Catalogue.
struct Product {
    std::string text;
    std::string order_number;
};

struct Catalogue {
    std::unordered_map<std::string, std::string> manufacturers;  // "M-0002" -> "ABB"
    std::unordered_map<std::string, std::string> media;          // "MT-0" -> "Twisted Pair (TP)"
    std::unordered_map<std::string, Product> products;
    std::unordered_map<std::string, std::string> programs;  // hardware-to-program -> application
};

// Reads the member `name` and hands each Start and End token to `each`, which returns true
// once it has all it needs. With `stop_after` only the member's start is inflated, up to that
// text; should that prefix end before `each` is satisfied (the text stood somewhere else), the
// whole member is read and handed over again. False when the archive has no such member.
template <typename Each>
std::expected<bool, ProjectImportError> parse_member(ProjectPackage& package,
                                                     const std::string& name,
                                                     std::string_view stop_after, Each each) {
    // The first read may stop after stop_after; each sees every token until it returns true.
    auto member = package.read(name, stop_after);
    for (;;) {
        if (!member) return std::unexpected(std::move(member.error()));
        if (!*member) return false;
        XmlReader reader((*member)->content);
        std::optional<std::string> fault;
        for (;;) {
            auto token = reader.next();
            // A token error ends this pass. It counts as a fault only once the member was read
            // whole, since a cut-off prefix can end in the middle of the document.
            if (!token) {
                fault = std::move(token.error());
                break;
            }
            if (*token == XmlReader::Token::Eof) break;
            if (each(reader, *token)) return true;
        }
        // A complete read whose tokens never satisfied each still returns true, because the member
        // exists and was read to its end.
        if ((*member)->complete) {
            if (fault) return std::unexpected(member_fault(name, *fault));
            return true;
        }
        // A stopped read that left each unsatisfied is repeated without stop_after. That second
        // read is counted against the package total again, and it is complete, so the loop ends on
        // its next pass.
        member = package.read(name);
    }
}

// Media are always wanted and manufacturers only on request; read_project asks for them when there
// are devices. The stop text is the end of the last section needed, and each is satisfied once
// every wanted section has closed.
std::expected<void, ProjectImportError> read_master(ProjectPackage& package, bool manufacturers,
                                                    Catalogue& catalogue) {
    bool media_read = false;
    bool manufacturers_read = false;
    auto read = parse_member(
        package, "knx_master.xml", manufacturers ? "</Manufacturers>" : "</MediumTypes>",
        [&](const XmlReader& reader, XmlReader::Token token) {
            std::string_view name = reader.name();
            if (token == XmlReader::Token::End) {
                media_read = media_read || name == "MediumTypes";
                manufacturers_read = manufacturers_read || name == "Manufacturers";
                return media_read && (manufacturers_read || !manufacturers);
            }
            if (name == "Manufacturer") {
                catalogue.manufacturers.emplace(text_of(reader, "Id"), text_of(reader, "Name"));
            } else if (name == "MediumType") {
                std::string text = text_of(reader, "Text");
                std::string short_name = text_of(reader, "Name");
                // Text "A" with Name "B" gives "A (B)"; an empty Name leaves the Text alone.
                // emplace keeps the first entry of a repeated Id.
                catalogue.media.emplace(text_of(reader, "Id"),
                                        short_name.empty() ? text : text + " (" + short_name + ")");
            }
            return false;
        });
    if (!read) return std::unexpected(std::move(read.error()));
    return {};
}

// Reads the whole member. parse_member's false for a missing file is not checked here, so such
// devices just find no product.
std::expected<void, ProjectImportError> read_hardware(ProjectPackage& package,
                                                      const std::string& member,
                                                      Catalogue& catalogue) {
    std::string program;  // the Hardware2Program being read
    auto read =
        parse_member(package, member, {}, [&](const XmlReader& reader, XmlReader::Token token) {
            std::string_view name = reader.name();
            if (token == XmlReader::Token::End) {
                // program names the open Hardware2Program and is cleared at its end, so an
                // ApplicationProgramRef outside one is not recorded.
                if (name == "Hardware2Program") program.clear();
                return false;
            }
            if (name == "Product") {
                catalogue.products.emplace(
                    text_of(reader, "Id"),
                    Product{text_of(reader, "Text"), text_of(reader, "OrderNumber")});
            } else if (name == "Hardware2Program") {
                program = text_of(reader, "Id");
            } else if (name == "ApplicationProgramRef" && !program.empty()) {
                // emplace keeps the first ApplicationProgramRef of each Hardware2Program.
                catalogue.programs.emplace(program, text_of(reader, "RefId"));
            }
            return false;
        });
    if (!read) return std::unexpected(std::move(read.error()));
    return {};
}

// The ComObjects and ComObjectRefs of one application program that the project's objects use.
// Both lie in the program's static part, before its large dynamic part, which is not inflated.
std::expected<bool, ProjectImportError> read_application(
    ProjectPackage& package, const std::string& member, const std::set<std::string>& wanted,
    std::unordered_map<std::string, ObjectSettings>& refs,
    std::unordered_map<std::string, std::string>& ref_objects,
    std::unordered_map<std::string, ObjectSettings>& objects) {
    // A reference "..._O-40_R-1433" names its object "..._O-40" by convention; the reference's
    // RefId attribute, read below, is what counts, so a project that breaks the convention only
    // costs keeping more objects.
    std::set<std::string_view> wanted_objects;
    // Filtering ComObjects by id works only while every wanted ref contains "_R-":
    // "M-0002_A-1_O-40_R-1433" gives "M-0002_A-1_O-40". A single ref without it switches filtering
    // off, and every ComObject is kept.
    bool conventional = true;
    for (const std::string& ref : wanted) {
        std::size_t at = ref.rfind("_R-");
        if (at == std::string::npos) {
            conventional = false;
            break;
        }
        // These views point into the strings of wanted, which outlive this call.
        wanted_objects.insert(std::string_view(ref).substr(0, at));
    }
    // The read stops after "</ComObjectRefs>", and each is satisfied at that element's end. The
    // result is false when the program member is absent.
    return parse_member(
        package, member, "</ComObjectRefs>", [&](const XmlReader& reader, XmlReader::Token token) {
            std::string_view name = reader.name();
            if (token == XmlReader::Token::End) return name == "ComObjectRefs";
            if (name == "ComObjectRef") {
                auto id = reader.attribute("Id");
                // Only refs that the project's objects name are kept; their RefId, the program
                // object they point to, goes to ref_objects.
                if (!id || !wanted.contains(std::string(*id))) return false;
                ObjectSettings settings;
                settings.read(reader);
                refs.emplace(std::string(*id), std::move(settings));
                ref_objects.emplace(std::string(*id),
                                    std::string(reader.attribute("RefId").value_or("")));
            } else if (name == "ComObject") {
                auto id = reader.attribute("Id");
                if (!id || (conventional && !wanted_objects.contains(*id))) return false;
                ObjectSettings settings;
                settings.read(reader);
                objects.emplace(std::string(*id), std::move(settings));
            }
            return false;
        });
}

// Every word is parsed; each unreadable word adds a warning naming `what`, and an absent text
// gives an empty list.
std::vector<DptRef> dpts_of(const std::optional<std::string>& text, std::string_view what,
                            std::vector<std::string>& warnings) {
    std::vector<DptRef> out;
    if (!text) return out;
    for_each_word(*text, [&](std::string_view word) {
        if (auto dpt = parse_dpt(word)) {
            out.push_back(*dpt);
        } else {
            warnings.push_back(std::string(what) + " has an unreadable datapoint type \"" +
                               std::string(word) + "\"");
        }
    });
    return out;
}

}  // namespace

// Splits the 16-bit value by style: raw 2563 (0x0A03) is "1/2/3" in three levels, "1/515" in two
// and "2563" free.
std::string group_text(std::uint16_t raw, AddressStyle style) {
    switch (style) {
        case AddressStyle::TwoLevel:
            return std::to_string(raw >> 11) + "/" + std::to_string(raw & 0x7FF);
        case AddressStyle::Free:
            return std::to_string(raw);
        case AddressStyle::ThreeLevel:
            break;
    }
    return std::to_string(raw >> 11) + "/" + std::to_string((raw >> 8) & 0x7) + "/" +
           std::to_string(raw & 0xFF);
}

// Sub-numbers are padded to three digits: {1, 1} gives "1.001", {9, 1234} gives "9.1234" and {5,
// none} gives "5".
std::string dpt_text(const DptRef& dpt) {
    std::string out = std::to_string(dpt.main);
    if (dpt.sub) {
        std::string sub = std::to_string(*dpt.sub);
        out += "." + std::string(sub.size() < 3 ? 3 - sub.size() : 0, '0') + sub;
    }
    return out;
}

std::optional<DptRef> parse_dpt(std::string_view text) {
    // Accepts 1 to 5 digits and a value of at most 65535, so "65536" fails.
    auto number = [](std::string_view digits) -> std::optional<std::uint16_t> {
        if (digits.empty() || digits.size() > 5) return std::nullopt;
        unsigned value = 0;
        for (char c : digits) {
            if (c < '0' || c > '9') return std::nullopt;
            value = value * 10 + static_cast<unsigned>(c - '0');
        }
        if (value > 0xFFFF) return std::nullopt;
        return static_cast<std::uint16_t>(value);
    };
    // The main number comes before the separator and the sub-number after it; with no separator
    // the sub-number is absent, unless it is required.
    auto split = [&](std::string_view rest, char separator,
                     bool sub_required) -> std::optional<DptRef> {
        std::size_t at = rest.find(separator);
        auto main = number(rest.substr(0, at));
        if (!main) return std::nullopt;
        if (at == std::string_view::npos) {
            if (sub_required) return std::nullopt;
            return DptRef{*main, std::nullopt};
        }
        auto sub = number(rest.substr(at + 1));
        if (!sub) return std::nullopt;
        return DptRef{*main, *sub};
    };
    // The comparison ignores case and needs at least one character after the prefix.
    auto prefixed = [&](std::string_view prefix) {
        return text.size() > prefix.size() &&
               equals_ignoring_case(text.substr(0, prefix.size()), prefix);
    };
    // "DPST-1-1" gives {1, 1}, while "DPST-1" fails without trying other forms. "dpt-9" gives {9,
    // none} and "DPT-5-1" gives {5, 1}. Anything else is read in the "1.001" form, so "9" gives
    // {9, none}.
    if (prefixed("DPST-")) return split(text.substr(5), '-', true);
    if (prefixed("DPT-")) return split(text.substr(4), '-', false);
    return split(text, '.', false);
}

std::expected<ProjectModel, ProjectImportError> read_project(
    const std::string& path, const std::optional<std::string>& password) {
    // Opening reads the project's own XML members whole; catalogue members are read later, and
    // only in part where a stop text allows.
    auto package = ProjectPackage::open(path, password);
    if (!package) return std::unexpected(std::move(package.error()));

    ProjectModel model;
    model.info.id = package->project_id();
    model.info.schema = package->schema();
    model.info.is_protected = package->is_protected();

    std::vector<PendingObject> pending_objects;
    std::vector<PendingDevice> pending_devices;
    std::vector<std::vector<PendingFunctionMember>> function_members;
    std::vector<std::pair<std::string, std::uint16_t>> group_ids;
    std::unordered_map<std::string, std::uint32_t> device_ids;
    // One flag per raw group address value, shared by every InstallationReader so that repeats are
    // caught across members.
    std::vector<bool> seen(0x10000, false);
    bool information = false;

    for (const ProjectXmlEntry& member : package->project_members()) {
        // The file part after the folder or inner-archive prefix: "P-0310/project.xml" gives
        // "project.xml".
        std::string_view file = std::string_view(member.name).substr(member.name.find('/') + 1);
        if (equals_ignoring_case(file, "project.xml")) {
            XmlReader reader(member.content);
            for (;;) {
                auto token = reader.next();
                if (!token) return std::unexpected(member_fault(member.name, token.error()));
                if (*token == XmlReader::Token::Eof) break;
                // Everything read here comes from start tags.
                if (*token != XmlReader::Token::Start) continue;
                if (reader.name() == "KNX") {
                    model.info.created_by = text_of(reader, "CreatedBy");
                    model.info.tool_version = text_of(reader, "ToolVersion");
                } else if (reader.name() == "ProjectInformation") {
                    information = true;
                    model.info.name = text_of(reader, "Name");
                    model.info.guid = text_of(reader, "Guid");
                    model.info.last_modified = text_of(reader, "LastModified");
                    // A missing GroupAddressStyle counts as ThreeLevel; an unknown one warns and
                    // leaves address_style unchanged.
                    std::string_view style =
                        reader.attribute("GroupAddressStyle").value_or("ThreeLevel");
                    if (style == "TwoLevel") {
                        model.info.address_style = AddressStyle::TwoLevel;
                    } else if (style == "Free") {
                        model.info.address_style = AddressStyle::Free;
                    } else if (style != "ThreeLevel") {
                        model.warnings.push_back("unknown group address style \"" +
                                                 decode_attribute(style) +
                                                 "\"; three-level text is used");
                    }
                }
            }
            continue;
        }
        // A new reader per member keeps element stacks apart, while the shared collections keep
        // growing across members.
        InstallationReader installation(model, pending_objects, pending_devices, function_members,
                                        group_ids, device_ids, seen);
        if (auto read = installation.read(member); !read) {
            return std::unexpected(std::move(read.error()));
        }
    }
    // Checked after the loop, since project.xml can come at any position among the members.
    if (!information) {
        return std::unexpected(ProjectImportError::invalid_data(
            "the project " + model.info.id + " has no project.xml with ProjectInformation"));
    }

    Catalogue catalogue;
    // Manufacturer names are read only when some device can use them.
    if (auto read = read_master(*package, !model.devices.empty(), catalogue); !read) {
        return std::unexpected(std::move(read.error()));
    }
    for (AreaRecord& area : model.areas) {
        for (LineRecord& line : area.lines) {
            // A medium id that the catalogue lacks stays as the raw id.
            auto found = catalogue.media.find(line.medium);
            if (found != catalogue.media.end()) line.medium = found->second;
        }
    }

    // Hardware files of the manufacturers the devices name, then the application programs.
    std::set<std::string> manufacturers;
    for (const PendingDevice& device : pending_devices) {
        // The set removes duplicates: "M-0002_H-..." gives "M-0002", which is read as
        // "M-0002/Hardware.xml".
        if (!device.product.empty()) manufacturers.emplace(manufacturer_of(device.product));
    }
    for (const std::string& manufacturer : manufacturers) {
        if (auto read = read_hardware(*package, manufacturer + "/Hardware.xml", catalogue); !read) {
            return std::unexpected(std::move(read.error()));
        }
    }
    std::map<std::string, std::set<std::string>> wanted;  // application -> ComObjectRef ids
    // pending_devices[i] belongs to model.devices[i]. Product, manufacturer or program ids that
    // are not found leave those fields as they were, and a device without a Name takes its product
    // text.
    for (std::size_t i = 0; i < model.devices.size(); ++i) {
        DeviceRecord& device = model.devices[i];
        const PendingDevice& pending = pending_devices[i];
        auto manufacturer =
            catalogue.manufacturers.find(std::string(manufacturer_of(pending.product)));
        if (manufacturer != catalogue.manufacturers.end())
            device.manufacturer = manufacturer->second;
        auto product = catalogue.products.find(pending.product);
        if (product != catalogue.products.end()) {
            device.product = product->second.text;
            device.order_number = product->second.order_number;
            if (device.name.empty()) device.name = device.product;
        }
        auto program = catalogue.programs.find(pending.hardware_program);
        if (program != catalogue.programs.end()) device.application = program->second;
    }
    for (PendingObject& object : pending_objects) {
        const std::string& application = model.devices[object.device].application;
        // A ref not starting with "M-" is short and gets the application id in front:
        // "O-40_R-1433" under "M-0002_A-1" becomes "M-0002_A-1_O-40_R-1433", the key later looked
        // up in refs.
        if (!object.ref.starts_with("M-") && !application.empty()) {
            object.ref = application + "_" + object.ref;
        }
        // Objects of a device without an application add nothing here; if they are linked, they
        // later warn that they are not in their program.
        if (!application.empty()) wanted[application].insert(object.ref);
    }
    std::unordered_map<std::string, ObjectSettings> refs;
    std::unordered_map<std::string, std::string> ref_objects;
    std::unordered_map<std::string, ObjectSettings> program_objects;
    for (const auto& [application, ids] : wanted) {
        // "M-0002_A-1" is read from "M-0002/M-0002_A-1.xml", once for all refs that name it.
        std::string member = std::string(manufacturer_of(application)) + "/" + application + ".xml";
        auto read = read_application(*package, member, ids, refs, ref_objects, program_objects);
        if (!read) return std::unexpected(std::move(read.error()));
        // false means the program member is not in the archive.
        if (!*read) {
            model.warnings.push_back("application program " + application +
                                     " is not in the archive; its objects keep the project's "
                                     "settings only");
        }
    }

    // Communication objects: instance over reference over object.
    std::sort(
        model.group_addresses.begin(), model.group_addresses.end(),
        [](const GroupAddressRecord& a, const GroupAddressRecord& b) { return a.raw < b.raw; });
    // Links name a group by its identifier, in full ("P-0600-0_GA-1", ETS 4) or without the
    // installation's prefix ("GA-1", ETS 5 and 6); both meet on the part after the last '_'.
    std::unordered_map<std::string_view, std::uint16_t> groups_by_id;
    // The map is needed only when links or function members exist. Its keys view strings in
    // group_ids, and a repeated short id keeps its first group.
    if (!pending_objects.empty() || !function_members.empty()) {
        groups_by_id.reserve(group_ids.size());
        for (const auto& [id, raw] : group_ids) groups_by_id.emplace(short_id(id), raw);
    }
    // "P-0600-0_GA-1" and "GA-1" both look up "GA-1".
    auto find_group = [&](std::string_view ref) -> std::optional<std::uint16_t> {
        auto found = groups_by_id.find(short_id(ref));
        if (found == groups_by_id.end()) return std::nullopt;
        return found->second;
    };
    // Maps a raw address to its index in the sorted group_addresses. It must be built after the
    // sort; raw values are unique thanks to seen.
    std::vector<std::int32_t> position(0x10000, -1);
    for (std::size_t i = 0; i < model.group_addresses.size(); ++i) {
        position[model.group_addresses[i].raw] = static_cast<std::int32_t>(i);
    }
    for (PendingObject& pending : pending_objects) {
        ObjectRecord object;
        object.device = pending.device;
        // Links that find no group are skipped, and repeats collapse, keeping first-seen order.
        for (const std::string& link : pending.links) {
            auto raw = find_group(link);
            if (!raw) continue;
            if (std::find(object.group_addresses.begin(), object.group_addresses.end(), *raw) ==
                object.group_addresses.end()) {
                object.group_addresses.push_back(*raw);
            }
        }
        if (object.group_addresses.empty()) continue;  // an unlinked object carries nothing
        ObjectSettings settings = pending.settings;
        // A ref missing from refs, because its program is absent or lacks it, warns and keeps only
        // the instance's settings.
        auto ref = refs.find(pending.ref);
        if (ref != refs.end()) {
            settings.inherit(ref->second);
            // ref_objects has an entry for every id in refs, since read_application stores both
            // together.
            auto base = program_objects.find(ref_objects[pending.ref]);
            if (base != program_objects.end()) settings.inherit(base->second);
        } else {
            model.warnings.push_back("communication object " + pending.ref + " of device " +
                                     model.devices[pending.device].address.display() +
                                     " is not in its application program");
        }
        if (!settings.number) {
            // "..._O-12_R-3": the object number is the one after "O-".
            std::string_view ref_text = pending.ref;
            // Digits stop at the first non-digit; without "O-" or without digits the number stays
            // unset and becomes 0 below.
            std::size_t at = ref_text.rfind("O-");
            if (at != std::string_view::npos) {
                std::string_view digits = ref_text.substr(at + 2);
                digits = digits.substr(0, digits.find_first_not_of("0123456789"));
                if (auto number = number_of(digits, 0xFFFFFFFFu)) settings.number = *number;
            }
        }
        // Unset fields fall back to 0, empty text and false flags.
        object.number = settings.number.value_or(0);
        object.name = settings.name.value_or("");
        object.text = settings.text.value_or("");
        object.function_text = settings.function_text.value_or("");
        object.dpts = dpts_of(settings.dpts,
                              "communication object " + std::to_string(object.number) +
                                  " of device " + model.devices[pending.device].address.display(),
                              model.warnings);
        Flags& flags = object.flags;
        flags.communication = settings.flags[0].value_or(false);
        flags.read = settings.flags[1].value_or(false);
        flags.write = settings.flags[2].value_or(false);
        flags.transmit = settings.flags[3].value_or(false);
        flags.update = settings.flags[4].value_or(false);
        flags.read_on_init = settings.flags[5].value_or(false);
        // The object's index before the push is recorded in each linked group and in its device.
        const auto index = static_cast<std::uint32_t>(model.objects.size());
        for (std::uint16_t raw : object.group_addresses) {
            // Each raw value from find_group belongs to a group kept in group_addresses, so its
            // position is set.
            model.group_addresses[static_cast<std::size_t>(position[raw])].objects.push_back(index);
        }
        model.devices[pending.device].objects.push_back(index);
        model.objects.push_back(std::move(object));
    }

    // A group without a type takes the one its linked objects agree on.
    for (GroupAddressRecord& group : model.group_addresses) {
        // Only the first type of each linked object counts, and objects without one are ignored.
        // Types 1.001 and 1.001 give 1.001 with a warning; 1.001 and 5.001 give a warning and no
        // type.
        if (group.dpt || group.objects.empty()) continue;
        std::optional<DptRef> agreed;
        bool disagree = false;
        for (std::uint32_t index : group.objects) {
            const ObjectRecord& object = model.objects[index];
            if (object.dpts.empty()) continue;
            if (!agreed) {
                agreed = object.dpts.front();
            } else if (!(*agreed == object.dpts.front())) {
                disagree = true;
            }
        }
        if (!agreed) continue;
        if (disagree) {
            model.warnings.push_back("group address " + address_text(group.raw) +
                                     " has no datapoint type and its linked objects disagree");
            continue;
        }
        group.dpt = agreed;
        group.dpt_from_objects = true;
        model.warnings.push_back("group address " + address_text(group.raw) +
                                 " has no datapoint type; its linked objects give " +
                                 dpt_text(*agreed));
    }

    // function_members[i] belongs to model.functions[i]; refs that name no group are dropped
    // without a warning.
    for (std::size_t i = 0; i < model.functions.size(); ++i) {
        for (PendingFunctionMember& member : function_members[i]) {
            auto raw = find_group(member.ref);
            if (!raw) continue;
            model.functions[i].group_addresses.push_back(
                {*raw, std::move(member.role), std::move(member.name)});
        }
    }
    return model;
}

}  // namespace tavrel::project
