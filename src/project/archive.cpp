/*
 * Opens the file at a path as a ZIP archive and reads every entry whose name ends in .xml into
 * memory, under a per-entry limit and an aggregate limit. read_project_xml_entries holds the
 * archive and each open entry through unique_ptr deleters. It hands each XML entry to
 * read_entry_content, which reads in 64 KiB chunks. Octets are kept while both limits leave room;
 * past that they are only counted, up to one past the per-entry limit. Each entry is then checked
 * for size and UTF-8 before it is appended. The first failure returns an error and drops
 * everything read so far.
 */
#include "project/archive.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <system_error>

#include "project/utf8.hpp"

namespace tavrel::project {
namespace {

// zip_discard closes the archive without writing anything back to the file.
struct ArchiveCloser {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct EntryCloser {
    void operator()(zip_file_t* file) const { zip_fclose(file); }
};
using Archive = std::unique_ptr<zip_t, ArchiveCloser>;
using Entry = std::unique_ptr<zip_file_t, EntryCloser>;

// Turns a bare libzip code, as zip_fdopen reports it, into the same Zip error that zip_cause
// produces. The text is copied into the result before the error is finalised.
ProjectImportError zip_code_cause(int code) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    ProjectImportError cause = zip_cause(error);
    zip_error_fini(&error);
    return cause;
}

// Only ASCII A to Z are folded: "Project.XML" matches, "a.xml.bak" does not, and a name that is
// exactly ".xml" matches.
bool has_xml_suffix(std::string_view name) {
    static constexpr std::string_view kSuffix = ".xml";
    if (name.size() < kSuffix.size()) return false;
    name.remove_prefix(name.size() - kSuffix.size());
    return std::equal(name.begin(), name.end(), kSuffix.begin(), [](char c, char s) {
        return (c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c) == s;
    });
}

}  // namespace

std::expected<ReadOutcome, ProjectImportError> read_entry_content(zip_t* archive, zip_file_t* file,
                                                                  zip_uint64_t index,
                                                                  std::uint64_t aggregate_room,
                                                                  std::string& content,
                                                                  std::string_view stop_after) {
    // Reading one octet past the limit is enough to tell an oversized entry from one exactly at
    // the limit.
    const std::uint64_t entry_cap = kEntrySizeLimit + 1;
    // Example: with 10 MiB of aggregate room left, at most 10 MiB are kept, although up to 64 MiB
    // + 1 are still read and counted.
    const std::uint64_t keep_cap = std::min(entry_cap, aggregate_room);
    zip_stat_t stat;
    zip_stat_init(&stat);
    std::uint64_t hint = 0;
    // The stat size is only the archive's claim. It sizes the first reservation and is capped by
    // keep_cap, so a huge false claim cannot reserve more than could be kept.
    if (zip_stat_index(archive, index, 0, &stat) == 0 && (stat.valid & ZIP_STAT_SIZE)) {
        hint = stat.size;
    }
    content.reserve(static_cast<std::size_t>(std::min(hint, keep_cap)));

    static constexpr std::uint64_t kChunk = 1 << 16;
    std::uint64_t length = 0;
    std::unique_ptr<char[]> scratch;
    for (;;) {
        // Example: with keep_cap 10 MiB and length 10 MiB, the kept amount is 0, so keep is false
        // and reads go to scratch, up to entry_cap minus length. Once length reaches entry_cap,
        // want is 0 and the loop ends.
        std::uint64_t want = std::min(kChunk, keep_cap - std::min(length, keep_cap));
        const bool keep = want > 0;
        if (!keep) want = std::min(kChunk, entry_cap - length);
        if (want == 0) break;
        char* target;
        if (keep) {
            const std::size_t old = content.size();
            // Capacity doubles but never past keep_cap, so growth is amortised without reserving
            // what could never be kept.
            if (content.capacity() < old + want) {
                content.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(
                    std::max<std::uint64_t>(content.capacity() * 2, old + want), keep_cap)));
            }
            // The string is grown first so zip_fread can write straight into it. The resize after
            // the read trims it back to the octets actually read, or to none on an error.
            content.resize(old + static_cast<std::size_t>(want));
            target = content.data() + old;
        } else {
            if (!scratch) scratch = std::make_unique<char[]>(kChunk);
            target = scratch.get();
        }
        // The integrity check happens when the reader reaches the end of the entry, so a kept
        // entry is always read until the reader reports its end.
        zip_int64_t got = zip_fread(file, target, want);
        if (keep) {
            content.resize(content.size() - static_cast<std::size_t>(want) +
                           static_cast<std::size_t>(std::max<zip_int64_t>(got, 0)));
        }
        // content may hold part of the entry at this point; the caller discards it together with
        // the error.
        if (got < 0) return std::unexpected(ProjectImportError::io(zip_file_strerror(file)));
        if (got == 0) break;
        length += static_cast<std::uint64_t>(got);
        if (keep && !stop_after.empty()) {
            const std::size_t fresh = static_cast<std::size_t>(got);
            const std::size_t from = content.size() - fresh;
            // The search starts stop_after.size() - 1 octets before the new chunk, so a match
            // split across two chunks is still found. For example, a 5-octet text with the chunk
            // at 100 is searched from 96.
            std::size_t at = content.find(
                stop_after, from >= stop_after.size() ? from - stop_after.size() + 1 : 0);
            if (at != std::string::npos) {
                // Cut just after the match. length still counts every octet read, including those
                // past the cut.
                content.resize(at + stop_after.size());
                return ReadOutcome{length, true, true};
            }
        }
    }
    // A size claimed by the archive is only a hint: memory reserved for a claim the content did not
    // fill must not stay held with the entry.
    if (content.capacity() - content.size() > content.size() / 4) content.shrink_to_fit();
    // kept is true only when nothing went to scratch, which is the case exactly when length <=
    // keep_cap.
    return ReadOutcome{length, length <= keep_cap, false};
}

ProjectImportError zip_cause(zip_error_t& error) {
    return ProjectImportError::zip(zip_error_strerror(&error));
}

std::expected<std::vector<ProjectXmlEntry>, ProjectImportError> read_project_xml_entries(
    const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::unexpected(ProjectImportError::io(std::system_category().message(errno)));
    }
    // A directory opens for reading but cannot be read; say so instead of a ZIP reader's guess.
    struct stat info;
    // If fstat itself fails, this check is skipped and the ZIP reader reports whatever it finds.
    if (::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
        ::close(fd);
        return std::unexpected(ProjectImportError::io(std::system_category().message(EISDIR)));
    }
    int code = 0;
    Archive archive(zip_fdopen(fd, 0, &code));
    if (!archive) {
        ::close(fd);  // the reader leaves the descriptor to us when it refuses the archive
        return std::unexpected(zip_code_cause(code));
    }

    std::vector<ProjectXmlEntry> entries;
    std::uint64_t total = 0;
    const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        const auto index = static_cast<zip_uint64_t>(i);
        // Every entry is opened before its name is checked, so an encrypted entry fails the import
        // even when it is not XML.
        Entry file(zip_fopen_index(archive.get(), index, 0));
        if (!file) {
            zip_error_t* error = zip_get_error(archive.get());
            int zip_code = zip_error_code_zip(error);
            // A missing password and unsupported encryption both become EncryptedEntry. The entry
            // is named by its index because its name has not been read yet.
            if (zip_code == ZIP_ER_NOPASSWD || zip_code == ZIP_ER_ENCRNOTSUPP) {
                return std::unexpected(
                    ProjectImportError::encrypted_entry("entry #" + std::to_string(i)));
            }
            return std::unexpected(zip_cause(*error));
        }
        const char* raw_name = zip_get_name(archive.get(), index, 0);
        if (raw_name == nullptr) return std::unexpected(zip_cause(*zip_get_error(archive.get())));
        std::string name(raw_name);
        if (!has_xml_suffix(name)) continue;

        std::string content;
        // room shrinks as entries are added. Once total reaches the aggregate limit it is 0, and
        // the next XML entry keeps nothing.
        const std::uint64_t room = total >= kContentSizeLimit ? 0 : kContentSizeLimit - total;
        auto outcome = read_entry_content(archive.get(), file.get(), index, room, content);
        if (!outcome) return std::unexpected(std::move(outcome.error()));
        // The per-entry check comes first, so an entry over 64 MiB reports EntryTooLarge even if
        // it also overflows the aggregate.
        if (outcome->length > kEntrySizeLimit) {
            return std::unexpected(ProjectImportError::entry_too_large(name, kEntrySizeLimit));
        }
        total += outcome->length;  // cannot wrap: each step adds at most the per-entry limit
        // Example: with total at 250 MiB, room is 6 MiB. A 10 MiB entry is read in full but only 6
        // MiB are kept. total becomes 260 MiB, which exceeds 256 MiB, giving ContentTooLarge.
        if (total > kContentSizeLimit || !outcome->kept) {
            return std::unexpected(ProjectImportError::content_too_large(kContentSizeLimit));
        }
        if (auto fault = describe_invalid_utf8(content)) {
            return std::unexpected(ProjectImportError::xml("project file entry " + name +
                                                           " is not valid UTF-8: " + *fault));
        }
        entries.push_back({std::move(name), std::move(content)});
    }
    return entries;
}

}  // namespace tavrel::project
