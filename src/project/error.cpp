#include "project/error.hpp"

#include <string_view>

#include "core/message.hpp"

namespace tavrel::project {
namespace {

using Kind = ProjectImportError::Kind;

struct Entry {
    Kind kind;
    // "{detail}" and "{limit}" are the members that fill them.
    std::string_view message;
};

constexpr Entry kEntries[] = {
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
static_assert(core::in_kind_order(kEntries));

}  // namespace

std::string ProjectImportError::display() const {
    return core::fill_message(core::row_of(kEntries, kind).message,
                              [this](std::string_view hole, std::string& out) {
                                  if (hole == "detail") {
                                      out += detail;
                                  } else if (hole == "limit") {
                                      core::append_decimal(out, limit);
                                  } else {
                                      return false;
                                  }
                                  return true;
                              });
}

}  // namespace tavrel::project
