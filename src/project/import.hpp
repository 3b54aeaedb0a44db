// The first project import: group addresses and topology read by document order from the start
// tags of every XML entry, as the low-level module's JSON import has always reported them.
#pragma once

#include <expected>
#include <span>

#include "project/archive.hpp"
#include "project/error.hpp"
#include "project/project.hpp"

namespace tavrel::project {

// Group addresses (with duplicates detected across all entries) and topology of the entries, in
// the given order. Fails when an entry has an unterminated tag or nothing usable was found.
std::expected<Project, ProjectImportError> import_project_xml_entries(
    std::span<const ProjectXmlEntry> entries);

}  // namespace tavrel::project
