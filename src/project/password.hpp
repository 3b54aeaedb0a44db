// The text that opens a protected project's inner archive. ETS 4 and 5 hand the user's password
// to the ZIP encryption as it is; ETS 6 derives a key from it first, so the same password gives a
// different archive password depending on the schema the project was written with.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "project/error.hpp"

namespace tavrel::project {

// The first schema whose archives take a derived key.
inline constexpr int kDerivedPasswordSchema = 21;

// `password` is UTF-8. For a schema below kDerivedPasswordSchema it is returned as given; from
// there on it is the base64 text of PBKDF2-HMAC-SHA256 over the password's UTF-16LE octets with
// the salt "21.project.ets.knx.org", 65,536 iterations and 32 octets of output. Fails only for
// text that is not UTF-8, or when the crypto library refuses.
std::expected<std::string, ProjectImportError> archive_password(std::string_view password,
                                                                int schema);

}  // namespace tavrel::project
