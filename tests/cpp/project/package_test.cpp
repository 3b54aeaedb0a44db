/*
 * Checks that ProjectPackage::open reads a .knxproj zip whose project sits either in a P-XXXX
 * folder or in a password-protected P-XXXX.zip, taking the schema number from the namespace of
 * knx_master.xml. The fixture gives each test a fresh directory and removes it on teardown.
 * protected_project builds the nested archive with libzip directly so that the member encryption
 * method can be chosen. open receives the user's password, not the inner one. Faults are checked
 * by ProjectImportError kind or by the full displayed text.
 */
#include "project/package.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "project/password.hpp"
#include "zip_fixture.hpp"

namespace tavrel::project {
namespace {

using testing::read_file;
using testing::write_zip;
using testing::ZipMember;

// Builds a minimal knx_master.xml whose default namespace ends in the schema number, e.g.
// master(21) ends in /project/21; the package takes its schema from this, as schema_of_namespace
// below shows.
std::string master(int schema) {
    return "<?xml version=\"1.0\"?><KNX xmlns=\"http://knx.org/xml/project/" +
           std::to_string(schema) + "\"><MasterData/></KNX>";
}

// Both project members carry the Id P-0001, matching the P-0001 folder or P-0001.zip that holds
// them.
const std::string kProjectXml =
    "<KNX><Project Id=\"P-0001\"><ProjectInformation Name=\"p\"/></Project></KNX>";
const std::string kInstallation = "<KNX><Project Id=\"P-0001\"/></KNX>";

class PackageTest : public ::testing::Test {
  protected:
    void SetUp() override { dir_ = testing::fresh_dir(); }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string path(const char* name) const { return (dir_ / name).string(); }

    // An archive whose project lies in P-0001.zip, its members encrypted with `method` under
    // the archive password `inner_password`.
    std::string protected_project(int schema, const std::string& inner_password,
                                  zip_uint16_t method = ZIP_EM_TRAD_PKWARE) {
        const std::string inner = path("inner.zip");
        int error = 0;
        // ZIP_TRUNCATE empties an inner.zip left by an earlier call in the same test, since the
        // loop below builds one archive per case in one directory.
        zip_t* archive = zip_open(inner.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
        // The sources are read when the archive closes, so the contents must live until then.
        const std::vector<std::pair<std::string, std::string>> members = {
            {"project.xml", kProjectXml}, {"0.xml", kInstallation}};
        for (const auto& [name, content] : members) {
            zip_source_t* source = zip_source_buffer(archive, content.data(), content.size(), 0);
            auto index = static_cast<zip_uint64_t>(zip_file_add(archive, name.c_str(), source, 0));
            // Each member is encrypted on its own; a nonzero return fails the test and streams
            // libzip's message.
            EXPECT_EQ(zip_file_set_encryption(archive, index, method, inner_password.c_str()), 0)
                << zip_strerror(archive);
        }
        EXPECT_EQ(zip_close(archive), 0);
        const std::string outer = path("p.knxproj");
        // The encrypted inner archive is read back whole and stored as P-0001.zip beside the
        // master data; it exists on disk only once zip_close above has written it.
        write_zip(outer, {{"knx_master.xml", master(schema)}, {"P-0001.zip", read_file(inner)}});
        return outer;
    }

    std::filesystem::path dir_;
};

TEST_F(PackageTest, FolderProjectIsReadWithItsSchema) {
    write_zip(path("p.knxproj"), {{"knx_master.xml", master(20)},
                                  {"P-0001/project.xml", kProjectXml},
                                  {"P-0001/0.xml", kInstallation},
                                  {"M-0002/Hardware.xml", "<KNX/>"}});
    auto package = ProjectPackage::open(path("p.knxproj"), std::nullopt);
    ASSERT_TRUE(package) << package.error().display();
    EXPECT_EQ(package->schema(), 20);
    EXPECT_EQ(package->project_id(), "P-0001");
    EXPECT_FALSE(package->is_protected());
    // Only the two members under P-0001/ count as project members, the first being project.xml;
    // the M-0002 hardware file is reached only through read.
    ASSERT_EQ(package->project_members().size(), 2u);
    EXPECT_EQ(package->project_members()[0].name, "P-0001/project.xml");
    // read returns a result wrapping an optional: the outer check is success, the inner one
    // presence of the member.
    auto hardware = package->read("M-0002/Hardware.xml");
    ASSERT_TRUE(hardware && *hardware);
    EXPECT_EQ((*hardware)->content, "<KNX/>");
    EXPECT_TRUE((*hardware)->complete);
    // Given the second argument "<KN", the content is just those three octets and complete is
    // false, which tells a partial read from the whole member.
    auto start = package->read("M-0002/Hardware.xml", "<KN");
    ASSERT_TRUE(start && *start);
    EXPECT_EQ((*start)->content, "<KN");
    EXPECT_FALSE((*start)->complete);
    // A missing member is not a fault: the read succeeds with an empty optional.
    auto absent = package->read("M-0003/Hardware.xml");
    ASSERT_TRUE(absent);
    EXPECT_FALSE(*absent);
}

TEST_F(PackageTest, ProtectedProjectOpensWithItsPasswordOnly) {
    struct Case {
        int schema;
        zip_uint16_t method;
        std::optional<std::string> given;
        std::optional<ProjectImportError::Kind> fault;
    };
    // An empty fault reads as "opens", so a case without a fault expects a package.
    const std::optional<ProjectImportError::Kind> opens;
    const Case cases[] = {
        {20, ZIP_EM_TRAD_PKWARE, "pässword", opens},
        {20, ZIP_EM_TRAD_PKWARE, std::nullopt, ProjectImportError::Kind::PasswordRequired},
        {20, ZIP_EM_TRAD_PKWARE, "other", ProjectImportError::Kind::WrongPassword},
        {21, ZIP_EM_AES_256, "pässword", opens},
        {21, ZIP_EM_AES_256, std::nullopt, ProjectImportError::Kind::PasswordRequired},
        {21, ZIP_EM_AES_256, "other", ProjectImportError::Kind::WrongPassword},
        {22, ZIP_EM_TRAD_PKWARE, "pässword", opens},
    };
    for (const Case& c : cases) {
        // The inner password comes from the same user password and schema that open must derive
        // from c.given; schema 20 keeps the text unchanged while 21 and 22 derive another, so open
        // must apply the schema's rule to succeed.
        auto inner = archive_password("pässword", c.schema);
        ASSERT_TRUE(inner);
        const std::string archive = protected_project(c.schema, *inner, c.method);
        auto package = ProjectPackage::open(archive, c.given);
        SCOPED_TRACE("schema " + std::to_string(c.schema) + " given " + c.given.value_or("none"));
        if (!c.fault) {
            ASSERT_TRUE(package) << package.error().display();
            EXPECT_TRUE(package->is_protected());
            // The members come back decrypted and under folder-style names such as
            // P-0001/project.xml, although they lay in P-0001.zip.
            ASSERT_EQ(package->project_members().size(), 2u);
            EXPECT_EQ(package->project_members()[0].name, "P-0001/project.xml");
            EXPECT_EQ(package->project_members()[0].content, kProjectXml);
        } else {
            ASSERT_FALSE(package);
            EXPECT_EQ(package.error().kind, *c.fault) << package.error().display();
        }
    }
}

// The traditional encryption checks one octet of the password, so some wrong passwords pass
// the check and fail only as the content is read. Every one must read as a wrong password.
TEST_F(PackageTest, WrongPasswordThatPassesTheOneOctetCheckIsStillWrong) {
    const std::string archive = protected_project(20, "right");
    int passed_check = 0;
    // Every candidate from wrong0 to wrong1499 must fail as WrongPassword, whichever stage rejects
    // it.
    for (int i = 0; i < 1500; ++i) {
        const std::string candidate = "wrong" + std::to_string(i);
        auto package = ProjectPackage::open(archive, candidate);
        ASSERT_FALSE(package) << candidate;
        ASSERT_EQ(package.error().kind, ProjectImportError::Kind::WrongPassword)
            << candidate << ": " << package.error().display();
        // Whether libzip's own check let it through: then the fault came from the content.
        int code = 0;
        // The rest only counts the candidates that libzip's own check accepts: it reopens the
        // outer archive, copies P-0001.zip into memory and opens that as an archive.
        zip_t* raw = zip_open(archive.c_str(), ZIP_RDONLY, &code);
        zip_file_t* inner_file = zip_fopen(raw, "P-0001.zip", 0);
        std::string bytes(4096, '\0');
        // The string is shrunk to the count zip_fread returns before it becomes the buffer source.
        bytes.resize(static_cast<std::size_t>(zip_fread(inner_file, bytes.data(), bytes.size())));
        zip_fclose(inner_file);
        zip_discard(raw);
        zip_error_t error;
        zip_error_init(&error);
        // With freep 0 the source does not free bytes; bytes lives until the end of the iteration,
        // past zip_discard.
        zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
        zip_t* inner = zip_open_from_source(source, ZIP_RDONLY, &error);
        // A non-null handle means the candidate passed the encryption header check.
        zip_file_t* file = zip_fopen_index_encrypted(inner, 0, 0, candidate.c_str());
        if (file != nullptr) {
            ++passed_check;
            zip_fclose(file);
        }
        zip_discard(inner);
        zip_error_fini(&error);
    }
    EXPECT_GT(passed_check, 0) << "no candidate exercised the late failure";
}

TEST_F(PackageTest, ArchiveWithoutProjectIsRefused) {
    // Master data and a hardware member, but neither a P-XXXX folder nor a P-XXXX.zip.
    write_zip(path("p.knxproj"), {{"knx_master.xml", master(20)}, {"M-0002/Hardware.xml", ""}});
    auto package = ProjectPackage::open(path("p.knxproj"), std::nullopt);
    ASSERT_FALSE(package);
    EXPECT_EQ(package.error().display(),
              "invalid project file data: the archive holds no project (no P-XXXX folder and no "
              "P-XXXX.zip)");
}

TEST(SchemaTest, NumberEndingTheNamespace) {
    // The schema is the number after the last slash; a namespace without one, or an empty string,
    // gives 0.
    EXPECT_EQ(schema_of_namespace("http://knx.org/xml/project/21"), 21);
    EXPECT_EQ(schema_of_namespace("http://knx.org/xml/project/11"), 11);
    EXPECT_EQ(schema_of_namespace("http://knx.org/xml/project/"), 0);
    EXPECT_EQ(schema_of_namespace(""), 0);
}

}  // namespace
}  // namespace tavrel::project
