#include "project/password.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tavrel::project {
namespace {

// Expected texts from an independent PBKDF2 implementation (Python's hashlib) over the same
// UTF-16LE octets, salt, iteration count and length.
TEST(ArchivePasswordTest, DerivedFromSchema21On) {
    struct Case {
        std::string password;
        int schema;
        std::string expected;
    };
    const Case cases[] = {
        {"test", 21, "2+IIP7ErCPPKxFjJXc59GFx2+w/1VTLHjJ2duc04CYQ="},
        {"test", 22, "2+IIP7ErCPPKxFjJXc59GFx2+w/1VTLHjJ2duc04CYQ="},
        // A character outside the BMP takes a surrogate pair in UTF-16.
        {"Grüße \xF0\x9F\x98\x80", 21, "F19s4KhU0v+lsqwkb0VDZ5J4FAxgRHiiCMJVLdr1UOs="},
        {"", 21, "a/wV5L61/gTOfxSn9IoDBw4EDcvJCKjUFlzyMXurLmg="},
        {"test", 20, "test"},
        {"Grüße", 11, "Grüße"},
        {"test", 0, "test"},
    };
    for (const Case& c : cases) {
        auto derived = archive_password(c.password, c.schema);
        ASSERT_TRUE(derived) << c.password;
        EXPECT_EQ(*derived, c.expected) << c.password << " schema " << c.schema;
    }
}

TEST(ArchivePasswordTest, TextThatIsNotUtf8IsRefused) {
    auto derived = archive_password("\xFF", 21);
    ASSERT_FALSE(derived);
    EXPECT_EQ(derived.error().kind, ProjectImportError::Kind::InvalidData);
}

}  // namespace
}  // namespace tavrel::project
