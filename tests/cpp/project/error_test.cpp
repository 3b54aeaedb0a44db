/*
 * Checks that every ProjectImportError factory renders the expected display text. Each case pairs
 * a constructed error with the exact string display() must return, and the loop compares them one
 * by one. The size-limit cases show the numbers printed in plain decimal, and the two password
 * cases show the detail wrapped in parentheses.
 */
#include "project/error.hpp"

#include <gtest/gtest.h>

namespace tavrel::project {
namespace {

TEST(ProjectImportErrorTest, DisplayTexts) {
    const std::pair<ProjectImportError, std::string> cases[] = {
        {ProjectImportError::io("Permission denied"), "project file I/O error: Permission denied"},
        {ProjectImportError::zip("Not a zip archive"), "project file ZIP error: Not a zip archive"},
        {ProjectImportError::xml("unterminated XML tag"),
         "project XML parse error: unterminated XML tag"},
        {ProjectImportError::invalid_data(
             "project file did not contain group addresses or topology"),
         "invalid project file data: project file did not contain group addresses or topology"},
        {ProjectImportError::encrypted_entry("entry #3"),
         "unsupported encrypted project file entry: entry #3"},
        {ProjectImportError::entry_too_large("P-1/0.xml", 67108864),
         "project XML entry P-1/0.xml exceeds the 67108864-byte per-entry size limit"},
        {ProjectImportError::content_too_large(268435456),
         "project XML content exceeds the 268435456-byte aggregate size limit"},
        {ProjectImportError::password_required("P-04BF.zip"),
         "password required: the project is protected (P-04BF.zip)"},
        {ProjectImportError::wrong_password("P-04BF.zip: 0.xml"),
         "wrong password for the protected project (P-04BF.zip: 0.xml)"},
    };
    // EXPECT_EQ does not stop the loop, so every case is checked even after one fails.
    for (const auto& [error, text] : cases) EXPECT_EQ(error.display(), text);
}

}  // namespace
}  // namespace tavrel::project
