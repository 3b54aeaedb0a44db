// Reading the XML entries of an ETS project archive (.knxproj, a ZIP file) under fixed size
// limits, so that a hostile or broken archive cannot make the import hold unbounded text.
#pragma once

#include <zip.h>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "project/error.hpp"

namespace tavrel::project {

inline constexpr std::uint64_t kEntrySizeLimit = 64ULL * 1024 * 1024;
inline constexpr std::uint64_t kContentSizeLimit = 256ULL * 1024 * 1024;

struct ProjectXmlEntry {
    std::string name;     // the path inside the archive, as the ZIP reader reports it
    std::string content;  // the whole decompressed content, valid UTF-8
};

// The entries whose names end in ".xml" (ASCII case ignored), in central-directory order. The
// first fault ends the read and nothing read before it is returned.
std::expected<std::vector<ProjectXmlEntry>, ProjectImportError> read_project_xml_entries(
    const std::string& path);

struct ReadOutcome {
    std::uint64_t length = 0;  // octets seen, at most the per-entry limit plus one
    bool kept = false;         // whether `content` holds them all
    bool stopped = false;      // the read ended early, after `stop_after`
};

// Reads the open entry `file` (number `index`) up to one octet past the per-entry limit, so an
// oversized entry is recognised without holding more of it. Octets that would take the archive
// past `aggregate_room` are counted but not kept: the entry fails either way, and the caller's
// size check decides which fault it is. A read fault is an Io error with the reader's text.
// With `stop_after` the read ends as soon as the content holds that text, cut just after it: a
// caller that needs only the start of a large entry is spared inflating the rest (and the
// entry's CRC, which only the end of the entry checks, is then not checked).
std::expected<ReadOutcome, ProjectImportError> read_entry_content(zip_t* archive, zip_file_t* file,
                                                                  zip_uint64_t index,
                                                                  std::uint64_t aggregate_room,
                                                                  std::string& content,
                                                                  std::string_view stop_after = {});

// The ZIP reader's fault as an import error carrying its description.
ProjectImportError zip_cause(zip_error_t& error);

}  // namespace tavrel::project
