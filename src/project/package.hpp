// The members of an ETS project archive as the project reader needs them, protected or not. The
// outer archive holds the master data (knx_master.xml), the manufacturers' folders and the
// project either as a folder P-XXXX/ or, when protected, as an inner archive P-XXXX.zip whose
// entries are encrypted. The password that opens them depends on the schema of knx_master.xml.
// Every read, outer or inner, counts against the same per-member and aggregate limits.
#pragma once

#include <zip.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "project/archive.hpp"
#include "project/error.hpp"

namespace tavrel::project {

struct ZipCloser {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
using ZipArchive = std::unique_ptr<zip_t, ZipCloser>;

class ProjectPackage {
  public:
    // Opens the archive at `path`, reads the start of knx_master.xml (its schema) and the
    // project's own XML members
    // (decrypting them with `password` when the project is protected). A protected project
    // without a password is PasswordRequired; a password that does not open it, whether the
    // encryption's check refuses it or the content fails its CRC or inflation, is WrongPassword.
    static std::expected<ProjectPackage, ProjectImportError> open(
        const std::string& path, const std::optional<std::string>& password);

    // The schema number that ends knx_master.xml's namespace, or 0 when it has none.
    int schema() const { return schema_; }
    // "P-0310": the project folder's or inner archive's name.
    const std::string& project_id() const { return project_id_; }
    bool is_protected() const { return protected_; }
    // The project's XML members, named as "P-0310/0.xml" whether they came from a folder or
    // from the inner archive.
    const std::vector<ProjectXmlEntry>& project_members() const { return project_members_; }

    struct Member {
        std::string content;
        bool complete = true;  // false: the read stopped after `stop_after`
    };
    // A member of the outer archive by exact name, or none when the archive has no such member.
    // With `stop_after` the read ends just after the first occurrence of that text.
    std::expected<std::optional<Member>, ProjectImportError> read(std::string_view name,
                                                                  std::string_view stop_after = {});

  private:
    ProjectPackage() = default;

    ZipArchive archive_;
    std::unordered_map<std::string, zip_uint64_t> index_;
    std::uint64_t total_ = 0;  // octets read so far, against kContentSizeLimit
    int schema_ = 0;
    bool protected_ = false;
    std::string project_id_;
    std::vector<ProjectXmlEntry> project_members_;
};

// The number that ends a namespace URI ("http://knx.org/xml/project/21" gives 21), or 0.
int schema_of_namespace(std::string_view uri);

}  // namespace tavrel::project
