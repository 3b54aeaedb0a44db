/*
 * Opens a project archive through a file descriptor, indexes its entry names, reads the root of
 * knx_master.xml for the schema number, and then finds the one P-XXXX project, either as a folder
 * of XML entries or as an inner P-XXXX.zip. For a folder, each XML entry is read straight from the
 * outer archive. For an inner archive, its bytes are read whole, reopened in memory as a second
 * archive, and its top-level XML entries are opened with the password derived for that schema.
 * Every read passes through read_member, which maps encryption failures to password errors and
 * adds each size to the package's total_, so outer and inner reads share one aggregate limit. The
 * outer archive stays open in the package, so read can fetch catalogue members later under the
 * same total.
 */
#include "project/package.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "project/password.hpp"
#include "project/start_tags.hpp"
#include "project/utf8.hpp"
#include "project/xml_reader.hpp"

namespace tavrel::project {
namespace {

// Closes a member handle when its ZipFile leaves scope, on every return path of read_member.
struct FileCloser {
    void operator()(zip_file_t* file) const { zip_fclose(file); }
};
using ZipFile = std::unique_ptr<zip_file_t, FileCloser>;

// Looked up by exact name in index_, so a differently cased name counts as absent.
constexpr std::string_view kMaster = "knx_master.xml";

// Case-insensitive suffix test: "P-0310.ZIP" ends with ".zip", and a text shorter than the suffix
// never matches.
bool ends_with_ignoring_case(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() &&
           equals_ignoring_case(text.substr(text.size() - suffix.size()), suffix);
}

// "P-" plus at least one more character and no slash or backslash: "P-0310" qualifies, while "P-"
// and "M-0002" do not.
bool is_project_id(std::string_view text) {
    return text.size() > 2 && text.starts_with("P-") &&
           text.find_first_of("/\\") == std::string_view::npos;
}

// Where the project lies: its folder's XML members or its protected inner archive.
struct Layout {
    std::string id;
    std::optional<zip_uint64_t> inner;  // the index of P-XXXX.zip when protected
    std::vector<std::pair<std::string, zip_uint64_t>> members;  // P-XXXX/*.xml otherwise
};

// Reads one member under the limits. `label` names it in every error; `password` is null for an
// outer member and the archive password (possibly empty) inside a protected project.
std::expected<std::string, ProjectImportError> read_member(
    zip_t* archive, zip_uint64_t index, const std::string& label, const std::string* password,
    bool expect_protection, std::uint64_t& total, bool* complete = nullptr,
    std::string_view stop_after = {}) {
    // The encryption method is trusted only when stat succeeds and marks it valid; otherwise the
    // member is opened as plain, and any encryption then shows up as an open error below.
    zip_stat_t stat;
    zip_stat_init(&stat);
    bool encrypted = false;
    if (zip_stat_index(archive, index, 0, &stat) == 0 &&
        (stat.valid & ZIP_STAT_ENCRYPTION_METHOD)) {
        encrypted = stat.encryption_method != ZIP_EM_NONE;
    }
    // Inside a protected project, an encrypted member with no password is refused before any open
    // is tried.
    if (encrypted && expect_protection && password == nullptr) {
        return std::unexpected(ProjectImportError::password_required(label));
    }
    // The password reaches the open only for an encrypted member; a plain member of the inner
    // archive opens without one.
    ZipFile file(encrypted && password != nullptr
                     ? zip_fopen_index_encrypted(archive, index, 0, password->c_str())
                     : zip_fopen_index(archive, index, 0));
    if (!file) {
        zip_error_t* error = zip_get_error(archive);
        // A refused password is WrongPassword; a missing one is PasswordRequired inside a
        // protected project and EncryptedEntry in the outer archive, where no password is ever
        // passed; an unsupported method is EncryptedEntry; anything else becomes the library's
        // cause.
        switch (zip_error_code_zip(error)) {
            case ZIP_ER_WRONGPASSWD:
                return std::unexpected(ProjectImportError::wrong_password(label));
            case ZIP_ER_NOPASSWD:
                return std::unexpected(expect_protection
                                           ? ProjectImportError::password_required(label)
                                           : ProjectImportError::encrypted_entry(label));
            case ZIP_ER_ENCRNOTSUPP:
                return std::unexpected(ProjectImportError::encrypted_entry(label));
            default:
                return std::unexpected(zip_cause(*error));
        }
    }
    std::string content;
    // The part of the aggregate limit still free; once total has reached kContentSizeLimit this is
    // 0, not a wrapped unsigned difference.
    const std::uint64_t room = total >= kContentSizeLimit ? 0 : kContentSizeLimit - total;
    auto outcome = read_entry_content(archive, file.get(), index, room, content, stop_after);
    if (!outcome) {
        // The traditional encryption checks a password against one octet only, so about one
        // wrong password in 256 passes the check and fails later, as a CRC or inflate fault.
        if (encrypted) return std::unexpected(ProjectImportError::wrong_password(label));
        return std::unexpected(std::move(outcome.error()));
    }
    // The per-entry limit is checked first, so an oversized member is reported by its label rather
    // than as an aggregate overflow.
    if (outcome->length > kEntrySizeLimit) {
        return std::unexpected(ProjectImportError::entry_too_large(label, kEntrySizeLimit));
    }
    // total is the caller's counter, so it grows across every member read; a read whose `kept` is
    // false is reported as the aggregate limit being exceeded.
    total += outcome->length;
    if (total > kContentSizeLimit || !outcome->kept) {
        return std::unexpected(ProjectImportError::content_too_large(kContentSizeLimit));
    }
    // False when the read ended at stop_after instead of at the member's end; on any failure the
    // flag is left untouched.
    if (complete != nullptr) *complete = !outcome->stopped;
    return content;
}

// describe_invalid_utf8's description is appended to an XML error that names the member.
std::expected<void, ProjectImportError> check_text(const std::string& label,
                                                   std::string_view content) {
    if (auto fault = describe_invalid_utf8(content)) {
        return std::unexpected(ProjectImportError::xml("project file entry " + label +
                                                       " is not valid UTF-8: " + *fault));
    }
    return {};
}

// Sorts entry names into three cases. A root "P-XXXX.zip" marks a protected project, and
// "P-XXXX/name.xml" exactly one level deep marks a folder member. Anything else, such as
// "M-0002/Hardware.xml" or "P-0310/sub/x.xml", is ignored. All matches must share one id.
std::expected<Layout, ProjectImportError> find_project(
    const std::unordered_map<std::string, zip_uint64_t>& index,
    const std::vector<std::string>& names) {
    Layout layout;
    for (const std::string& name : names) {
        std::size_t slash = name.find('/');
        if (slash == std::string::npos) {
            if (ends_with_ignoring_case(name, ".zip") &&
                is_project_id(std::string_view(name).substr(0, name.size() - 4))) {
                // The id is the name without its four-character ".zip"; a second inner archive
                // with a different id ends the search with an error.
                if (!layout.id.empty() && layout.id != name.substr(0, name.size() - 4)) {
                    return std::unexpected(ProjectImportError::invalid_data(
                        "the archive holds more than one project: " + layout.id + " and " + name));
                }
                layout.id = name.substr(0, name.size() - 4);
                // at finds the name because open inserted every listed name into index.
                layout.inner = index.at(name);
            }
            continue;
        }
        std::string_view folder = std::string_view(name).substr(0, slash);
        std::string_view rest = std::string_view(name).substr(slash + 1);
        if (!is_project_id(folder) || rest.find('/') != std::string_view::npos ||
            !ends_with_ignoring_case(rest, ".xml")) {
            continue;
        }
        if (!layout.id.empty() && layout.id != folder) {
            return std::unexpected(ProjectImportError::invalid_data(
                "the archive holds more than one project: " + layout.id + " and " +
                std::string(folder)));
        }
        layout.id = std::string(folder);
        layout.members.emplace_back(name, index.at(name));
    }
    if (layout.id.empty()) {
        return std::unexpected(ProjectImportError::invalid_data(
            "the archive holds no project (no P-XXXX folder and no P-XXXX.zip)"));
    }
    // Checked after the loop, since the folder members and the inner archive can come in either
    // order.
    if (layout.inner && !layout.members.empty()) {
        return std::unexpected(ProjectImportError::invalid_data(
            "the archive holds " + layout.id + " both as a folder and as a protected archive"));
    }
    return layout;
}

}  // namespace

int schema_of_namespace(std::string_view uri) {
    std::size_t digits = uri.size();
    while (digits > 0 && uri[digits - 1] >= '0' && uri[digits - 1] <= '9') --digits;
    std::string_view number = uri.substr(digits);
    if (number.empty() || number.size() > 4) return 0;
    int value = 0;
    for (char c : number) value = value * 10 + (c - '0');
    return value;
}

std::expected<ProjectPackage, ProjectImportError> ProjectPackage::open(
    const std::string& path, const std::optional<std::string>& password) {
    // O_CLOEXEC keeps the descriptor out of processes started later with exec.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::unexpected(ProjectImportError::io(std::system_category().message(errno)));
    }
    struct stat info;
    // A directory can be opened read-only, so it is turned away here with EISDIR before the
    // archive reader sees it; if fstat fails, this check is skipped.
    if (::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
        ::close(fd);
        return std::unexpected(ProjectImportError::io(std::system_category().message(EISDIR)));
    }
    int code = 0;
    // From here the package owns the archive, so every early return below discards it.
    ProjectPackage package;
    package.archive_.reset(zip_fdopen(fd, 0, &code));
    if (!package.archive_) {
        ::close(fd);  // the reader leaves the descriptor to us when it refuses the archive
        zip_error_t error;
        // The code from zip_fdopen becomes a zip_error_t only to build the cause, and is released
        // right after.
        zip_error_init_with_code(&error, code);
        ProjectImportError cause = zip_cause(error);
        zip_error_fini(&error);
        return std::unexpected(std::move(cause));
    }

    zip_t* archive = package.archive_.get();
    // Each entry name goes into names in archive order, for find_project, and into index_, which
    // read uses to find members by exact name.
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    std::vector<std::string> names;
    names.reserve(static_cast<std::size_t>(count));
    for (zip_int64_t i = 0; i < count; ++i) {
        const char* name = zip_get_name(archive, static_cast<zip_uint64_t>(i), 0);
        // A name the library cannot return ends the open with the library's error.
        if (name == nullptr) return std::unexpected(zip_cause(*zip_get_error(archive)));
        names.emplace_back(name);
        package.index_.emplace(names.back(), static_cast<zip_uint64_t>(i));
    }

    // The schema is in the root's namespace; the master data after it is read only as needed.
    auto master = package.read(kMaster, "<MasterData");
    // read needs index_ filled, and it counts the master's prefix against total_. A missing
    // knx_master.xml is no error: schema_ stays 0, and a password is then used as given.
    if (!master) return std::unexpected(std::move(master.error()));
    if (*master) {
        // Only the first token is parsed; the schema is taken from the root's default namespace.
        XmlReader reader((*master)->content);
        auto token = reader.next();
        if (!token) {
            return std::unexpected(
                ProjectImportError::xml(std::string(kMaster) + ": " + token.error()));
        }
        package.schema_ = schema_of_namespace(reader.default_namespace());
    }

    auto layout = find_project(package.index_, names);
    if (!layout) return std::unexpected(std::move(layout.error()));
    package.project_id_ = layout->id;

    // Unprotected case: each folder member is read whole from the outer archive, checked as UTF-8
    // and kept under its archive name.
    if (!layout->inner) {
        for (auto& [name, index] : layout->members) {
            // Outer members take no password, so an encrypted one fails as EncryptedEntry.
            auto content = read_member(archive, index, name, nullptr, false, package.total_);
            if (!content) return std::unexpected(std::move(content.error()));
            if (auto text = check_text(name, *content); !text) {
                return std::unexpected(std::move(text.error()));
            }
            package.project_members_.push_back({name, std::move(*content)});
        }
        return package;
    }

    package.protected_ = true;
    // Names the inner archive in errors, alone or as a prefix of its entries.
    const std::string inner_label = layout->id + ".zip";
    auto inner_bytes =
        read_member(archive, *layout->inner, inner_label, nullptr, false, package.total_);
    if (!inner_bytes) return std::unexpected(std::move(inner_bytes.error()));
    zip_error_t error;
    zip_error_init(&error);
    // freep 0 leaves ownership of the bytes with inner_bytes. That is declared before inner and so
    // destroyed after it, keeping the bytes alive as long as the archive reading them.
    zip_source_t* source =
        zip_source_buffer_create(inner_bytes->data(), inner_bytes->size(), 0, &error);
    if (source == nullptr) {
        ProjectImportError cause = zip_cause(error);
        zip_error_fini(&error);
        return std::unexpected(std::move(cause));
    }
    ZipArchive inner(zip_open_from_source(source, ZIP_RDONLY, &error));
    if (!inner) {
        // When the open fails, the source is still the caller's to free; on success the archive
        // owns it.
        zip_source_free(source);
        ProjectImportError cause =
            ProjectImportError::zip(inner_label + ": " + zip_error_strerror(&error));
        zip_error_fini(&error);
        return std::unexpected(std::move(cause));
    }
    zip_error_fini(&error);

    // Without a password, key stays empty and encrypted inner members fail as PasswordRequired; an
    // empty password string is still derived and tried.
    std::optional<std::string> key;
    if (password) {
        // Derivation depends on schema_, which is why knx_master.xml is read before any inner
        // entry.
        auto derived = archive_password(*password, package.schema_);
        if (!derived) return std::unexpected(std::move(derived.error()));
        key = std::move(*derived);
    }
    // Only top-level .xml entries of the inner archive are taken; subfolders and other files are
    // skipped.
    const zip_int64_t inner_count = zip_get_num_entries(inner.get(), 0);
    for (zip_int64_t i = 0; i < inner_count; ++i) {
        const auto index = static_cast<zip_uint64_t>(i);
        const char* raw_name = zip_get_name(inner.get(), index, 0);
        if (raw_name == nullptr) return std::unexpected(zip_cause(*zip_get_error(inner.get())));
        std::string_view name(raw_name);
        if (name.find('/') != std::string_view::npos || !ends_with_ignoring_case(name, ".xml")) {
            continue;
        }
        // Stored as "P-0310/0.xml", the name a folder member would have; errors name it
        // "P-0310.zip: 0.xml".
        std::string label = layout->id + "/" + std::string(name);
        auto content = read_member(inner.get(), index, inner_label + ": " + std::string(name),
                                   key ? &*key : nullptr, true, package.total_);
        if (!content) return std::unexpected(std::move(content.error()));
        if (auto text = check_text(label, *content); !text) {
            return std::unexpected(std::move(text.error()));
        }
        package.project_members_.push_back({std::move(label), std::move(*content)});
    }
    return package;
}

// A missing member gives an empty optional, not an error. Each call adds its octets to total_
// again, even for a member read before.
std::expected<std::optional<ProjectPackage::Member>, ProjectImportError> ProjectPackage::read(
    std::string_view name, std::string_view stop_after) {
    auto found = index_.find(std::string(name));
    if (found == index_.end()) return std::optional<Member>();
    std::string label(name);
    Member member;
    // member.complete receives whether the read ran to the end of the member.
    auto content = read_member(archive_.get(), found->second, label, nullptr, false, total_,
                               &member.complete, stop_after);
    if (!content) return std::unexpected(std::move(content.error()));
    if (auto text = check_text(label, *content); !text) {
        return std::unexpected(std::move(text.error()));
    }
    member.content = std::move(*content);
    return std::optional<Member>(std::move(member));
}

}  // namespace tavrel::project
