/*
 * Renders a ProjectImportError as text. The message template for its kind is looked up in a table,
 * and the template's holes are filled from detail and limit.
 */
#include "project/error.hpp"

#include <string_view>

#include "core/message.hpp"

namespace tavrel::project {
namespace {

using Kind = ProjectImportError::Kind;

// "{detail}" and "{limit}" are the members that fill them.
constexpr core::MessageRow<Kind> kEntries[] = {
    {Kind::Io, "project file I/O error: {detail}"},
    {Kind::Zip, "project file ZIP error: {detail}"},
    {Kind::Xml, "project XML parse error: {detail}"},
    {Kind::InvalidData, "invalid project file data: {detail}"},
    {Kind::EncryptedEntry, "unsupported encrypted project file entry: {detail}"},
    {Kind::EntryTooLarge,
     "project XML entry {detail} exceeds the {limit}-byte per-entry size limit"},
    {Kind::ContentTooLarge, "project XML content exceeds the {limit}-byte aggregate size limit"},
    {Kind::PasswordRequired, "password required: the project is protected ({detail})"},
    {Kind::WrongPassword, "wrong password for the protected project ({detail})"},
};
// Checked at compile time, so the table and the Kind enumerators stay in step when either changes.
static_assert(core::in_kind_order(kEntries));

}  // namespace

std::string ProjectImportError::display() const {
    // Example: EntryTooLarge with detail "a.xml" and limit 67108864 gives "project XML entry a.xml
    // exceeds the 67108864-byte per-entry size limit".
    return core::fill_holes(core::row_of(kEntries, kind).message, core::text_hole("detail", detail),
                            core::decimal_hole("limit", limit));
}

}  // namespace tavrel::project
