/*
 * Tests the importer that turns project XML text into group addresses, a topology of areas, lines
 * and devices, and warnings. The helpers wrap each string as a numbered entry and call
 * import_project_xml_entries, and imported() unwraps a success for the checks. Cases cover the
 * accepted address spellings, duplicates across entries, how topology nesting follows document
 * order and stops at entry boundaries, the order of warnings, failure when nothing usable is found
 * or a tag is unterminated, and reading a .knxproj archive from disk.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "project/import.hpp"
#include "project/project.hpp"
#include "zip_fixture.hpp"

namespace tavrel::project {
namespace {

// Dereferences the parse result without checking, so only valid literals may be passed.
core::GroupAddress ga(const char* text) {
    return *core::GroupAddress::parse(text);
}
core::IndividualAddress ia(const char* text) {
    return *core::IndividualAddress::parse(text);
}

// Names entries by position, "0.xml", "1.xml" and so on, since the size is read before each push.
std::expected<Project, ProjectImportError> import(std::vector<std::string> contents) {
    std::vector<ProjectXmlEntry> entries;
    for (auto& content : contents) {
        entries.push_back({std::to_string(entries.size()) + ".xml", std::move(content)});
    }
    return import_project_xml_entries(entries);
}

// The error is streamed only when the expectation fails, so error() is never called on a success;
// on failure the test carries on with an empty Project.
Project imported(std::vector<std::string> contents) {
    auto project = import(std::move(contents));
    EXPECT_TRUE(project) << project.error().display();
    return project ? std::move(*project) : Project{};
}

// Each case: one GroupAddress element next to a valid anchor entry, and what it yields.
TEST(ImportTest, GroupAddressAttributes) {
    struct Case {
        std::string element;
        std::vector<GroupAddressEntry> entries;  // besides the anchor
        std::vector<ImportWarning> warnings;
    };
    // The numeric form is the 16-bit value split into 5, 3 and 8 bits: 2305 is 0x0901, giving
    // 1/1/1, and 65535 gives 31/7/255. A leading plus is accepted, but a minus, a space, a middle
    // group above 7, a two-part form or a value above 65535 is rejected with a warning. An element
    // without an address, or with another tag name, is skipped silently.
    const Case cases[] = {
        {"<GroupAddress Address=\"2305\" Name=\"Light\" DatapointType=\"DPST-1-1\"/>",
         {{ga("1/1/1"), "Light", "DPST-1-1"}},
         {}},
        {"<ga:groupaddress ga:address=\"1/2/3\" dpt=\"9.001\"/>", {{ga("1/2/3"), {}, "9.001"}}, {}},
        {"<GroupAddress GroupAddress=\"+12\" Dpt=\"DPT-5\"/>", {{ga("0/0/12"), {}, "DPT-5"}}, {}},
        {"<GroupAddress AddressValue=\"65535\" DPT=\"x\"/>", {{ga("31/7/255"), {}, "x"}}, {}},
        {"<GroupAddress Address=\"0\" DPT=\"\" Name=\"\"/>", {{ga("0/0/0"), "", ""}}, {}},
        {"<GroupAddress Address=\"01/2/+3\" DPT=\"d\"/>", {{ga("1/2/3"), {}, "d"}}, {}},
        {"<GroupAddress Address=\"2\" Name=\"A &amp; B\" DPT=\"d\"/>",
         {{ga("0/0/2"), "A &amp; B", "d"}},
         {}},
        {"<GroupAddress Address=\"3\" Name=\"no type\"/>",
         {{ga("0/0/3"), "no type", {}}},
         {ImportWarning::missing_dpt_metadata(ga("0/0/3"))}},
        {"<GroupAddress Address=\"-12\" DPT=\"d\"/>",
         {},
         {ImportWarning::invalid_group_address("-12")}},
        {"<GroupAddress Address=\"\" DPT=\"d\"/>", {}, {ImportWarning::invalid_group_address("")}},
        {"<GroupAddress Address=\"+\" DPT=\"d\"/>",
         {},
         {ImportWarning::invalid_group_address("+")}},
        {"<GroupAddress Address=\"-\"/>", {}, {ImportWarning::invalid_group_address("-")}},
        {"<GroupAddress Address=\"70000\"/>", {}, {ImportWarning::invalid_group_address("70000")}},
        {"<GroupAddress Address=\"65536\"/>", {}, {ImportWarning::invalid_group_address("65536")}},
        {"<GroupAddress Address=\" 12\"/>", {}, {ImportWarning::invalid_group_address(" 12")}},
        {"<GroupAddress Address=\"1/8/0\"/>", {}, {ImportWarning::invalid_group_address("1/8/0")}},
        {"<GroupAddress Address=\"1/2\"/>", {}, {ImportWarning::invalid_group_address("1/2")}},
        {"<GroupAddress Name=\"no address\" DPT=\"d\"/>", {}, {}},
        {"<GroupAddressRef Address=\"7\"/><GroupAddresses Address=\"8\"/>", {}, {}},
        // The anchor's own address again: a duplicate, not imported a second time.
        {"<GroupAddress Address=\"31/7/254\" Name=\"second\"/>",
         {},
         {ImportWarning::duplicate_group_address(ga("31/7/254"))}},
    };
    // The anchor keeps every case's project non-empty, so the import succeeds even when the
    // element adds nothing; it is always the first expected entry.
    const GroupAddressEntry anchor{ga("31/7/254"), "anchor", "1.001"};
    for (const Case& c : cases) {
        Project project = imported(
            {"<GroupAddress Address=\"31/7/254\" Name=\"anchor\" DPT=\"1.001\"/>" + c.element});
        std::vector<GroupAddressEntry> expected = {anchor};
        expected.insert(expected.end(), c.entries.begin(), c.entries.end());
        EXPECT_EQ(project.group_addresses, expected) << c.element;
        EXPECT_EQ(project.warnings, c.warnings) << c.element;
        EXPECT_TRUE(project.topology.empty());
    }
}

TEST(ImportTest, DuplicatesAcrossEntriesKeepTheFirstOccurrence) {
    Project project = imported({
        "<GroupAddress Address=\"1/2/3\" Name=\"first\" DPT=\"1.001\"/>",
        "<GroupAddress Address=\"2563\" Name=\"second\" DPT=\"9.001\"/>"
        "<GroupAddress Address=\"0/0/1\" DPT=\"1.001\"/>"
        "<GroupAddress Address=\"1/2/3\" Name=\"third\"/>",
    });
    // 2563 is 0x0A03, which splits into 1/2/3, so the numeric form collides with the first entry's
    // address and the first name and type are kept.
    std::vector<GroupAddressEntry> expected = {{ga("1/2/3"), "first", "1.001"},
                                               {ga("0/0/1"), {}, "1.001"}};
    EXPECT_EQ(project.group_addresses, expected);
    // The third occurrence is a duplicate before its missing type is looked at.
    std::vector<ImportWarning> warnings = {ImportWarning::duplicate_group_address(ga("1/2/3")),
                                           ImportWarning::duplicate_group_address(ga("1/2/3"))};
    EXPECT_EQ(project.warnings, warnings);
}

TEST(ImportTest, TopologyFollowsDocumentOrder) {
    Project project = imported({
        "<Line Address=\"9\"><Device Address=\"9.9.9\"/></Line>"  // before any area
        "<Topology>"
        "<Area Address=\"1\" Name=\"House\">"
        "<Line Address=\"1\" Name=\"Ground\">"
        "<Device Address=\"1.1.5\" Name=\"Dimmer\"/>"
        "<DeviceInstance Address=\"1.1.6\"/>"
        "<Device Address=\"5\"/>"
        "<Device Name=\"no address\"/>"
        "<Device Address=\"1.1.7\"/>"
        "</Line>"
        "<Line Address=\"x\"><Device Address=\"1.2.1\"/><Device Address=\"bad\"/></Line>"
        "<Line Address=\"+2\"/>"
        "</Area>"
        "<Area Address=\"300\"><Line Address=\"1\"><Device Address=\"3.1.1\"/>"
        "<Device Address=\"bad too\"/></Line></Area>"
        "<AREA address=\"2\"/>"
        "<Area Address=\"\"/><Line Address=\"4\"/>"
        "<area Address=\"255\"><line Address=\"0\"><device Address=\"15.15.255\"/>"
        "</Topology>",
    });
    // The line before any area, the DeviceInstance, the address-less device, line "x" and area 300
    // with their devices, the empty-address area and the line after it all vanish; only the device
    // "5" under a valid line warns. Tag names match in any case, "+2" reads as 2, and an area left
    // open at the end still counts.
    std::vector<TopologyArea> expected = {
        {1, "House", {{1, "Ground", {{ia("1.1.5"), "Dimmer"}, {ia("1.1.7"), {}}}}, {2, {}, {}}}},
        {2, {}, {}},
        {255, {}, {{0, {}, {{ia("15.15.255"), {}}}}}},
    };
    EXPECT_EQ(project.topology, expected);
    std::vector<ImportWarning> warnings = {ImportWarning::invalid_individual_address("5")};
    EXPECT_EQ(project.warnings, warnings);
    EXPECT_TRUE(project.group_addresses.empty());
}

TEST(ImportTest, AnAreaDoesNotContinueIntoTheNextEntry) {
    Project project = imported({
        "<Area Address=\"1\"><Line Address=\"1\">",
        "<Device Address=\"1.1.1\"/><Line Address=\"2\"/>",
    });
    // The area still open at the end of the first entry takes nothing from the second, whose
    // device and line have no area and are dropped.
    std::vector<TopologyArea> expected = {{1, {}, {{1, {}, {}}}}};
    EXPECT_EQ(project.topology, expected);
}

TEST(ImportTest, WarningsFollowEntryOrderGroupAddressesFirst) {
    Project project = imported({
        "<Area Address=\"1\"/><Line Address=\"1\"/><Device Address=\"x\"/>"
        "<GroupAddress Address=\"y\"/>",
        "<GroupAddress Address=\"1\"/>",
    });
    // An entry's group address warnings come before its individual address warnings, even though
    // the device precedes the group address in the text.
    std::vector<ImportWarning> warnings = {ImportWarning::invalid_group_address("y"),
                                           ImportWarning::invalid_individual_address("x"),
                                           ImportWarning::missing_dpt_metadata(ga("0/0/1"))};
    EXPECT_EQ(project.warnings, warnings);
}

TEST(ImportTest, FailsWithoutGroupAddressesOrTopology) {
    // An empty list, text without markup, only invalid items, and markup with no recognised
    // elements plus an empty entry all count as nothing found.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"no markup at all"},
        {"<GroupAddress Address=\"bad\"/><Area Address=\"300\"/><Line Address=\"1\"/>"
         "<Device Address=\"nope\"/>"},
        {"<?xml version=\"1.0\"?><KNX><Project/></KNX>", ""},
    };
    for (const auto& contents : cases) {
        auto project = import(contents);
        ASSERT_FALSE(project);
        EXPECT_EQ(project.error().display(),
                  "invalid project file data: project file did not contain group addresses or "
                  "topology");
    }
}

TEST(ImportTest, UnterminatedTagInAnyEntryFailsTheImport) {
    // The first entry is valid on its own, yet the unterminated tag in the second fails
    // everything.
    auto project = import({"<GroupAddress Address=\"1\" DPT=\"d\"/>", "<a"});
    ASSERT_FALSE(project);
    EXPECT_EQ(project.error().display(), "project XML parse error: unterminated XML tag");
}

TEST(ImportTest, FromKnxprojPathReadsArchiveThenImports) {
    auto dir = testing::fresh_dir();
    auto path = (dir / "house.knxproj").string();
    testing::write_zip(path, {{"knx_master.xml", "<GroupAddress Address=\"1\" DPT=\"a\"/>"},
                              {"P-0001/0.xml",
                               "<GroupAddress Address=\"0/0/2\" DPT=\"b\"/>"
                               "<Area Address=\"3\"/>"},
                              {"P-0001/0.xml.sig", "<GroupAddress Address=\"0/0/3\"/>"}});
    auto project = Project::from_knxproj_path(path);
    ASSERT_TRUE(project) << project.error().display();
    std::vector<GroupAddressEntry> expected = {{ga("0/0/1"), {}, "a"}, {ga("0/0/2"), {}, "b"}};
    EXPECT_EQ(project->group_addresses, expected);
    EXPECT_EQ(project->topology, (std::vector<TopologyArea>{{3, {}, {}}}));

    // A path that does not exist is reported as an Io error.
    auto missing = Project::from_knxproj_path((dir / "none.knxproj").string());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, ProjectImportError::Kind::Io);
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tavrel::project
