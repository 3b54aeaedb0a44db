/*
 * Turns a user's password into the text that opens a protected project's inner archive. Below the
 * derived-password schema, the UTF-8 password passes through unchanged. From that schema on, it is
 * re-encoded as UTF-16LE octets, stretched with PBKDF2-HMAC-SHA256 and returned as base64. utf16le
 * depends on the UTF-8 check that archive_password makes first, since it reads continuation octets
 * without testing them.
 */
#include "project/password.hpp"

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <vector>

#include "project/utf8.hpp"

namespace tavrel::project {
namespace {

constexpr std::string_view kSalt = "21.project.ets.knx.org";
constexpr int kIterations = 65536;
constexpr std::size_t kKeyLength = 32;

// Well-formed UTF-8 (checked by the caller) as UTF-16LE octets.
std::vector<unsigned char> utf16le(std::string_view text) {
    // Two octets per input octet is enough: characters of 1, 2 or 3 octets give 2, and a 4-octet
    // character gives 4.
    std::vector<unsigned char> out;
    out.reserve(text.size() * 2);
    // Writes one 16-bit unit, low octet first.
    auto put = [&](std::uint32_t unit) {
        out.push_back(static_cast<unsigned char>(unit & 0xFF));
        out.push_back(static_cast<unsigned char>(unit >> 8));
    };
    std::size_t i = 0;
    while (i < text.size()) {
        auto c = static_cast<unsigned char>(text[i]);
        std::uint32_t code;
        std::size_t length;
        // The lead octet gives the length and its payload bits: for "é" (C3 A9), 0xC3 gives code
        // 0x03, then (0x03<<6)|0x29 = 0xE9, written E9 00.
        if (c < 0x80) {
            code = c;
            length = 1;
        } else if (c < 0xE0) {
            code = c & 0x1F;
            length = 2;
        } else if (c < 0xF0) {
            code = c & 0x0F;
            length = 3;
        } else {
            code = c & 0x07;
            length = 4;
        }
        for (std::size_t k = 1; k < length; ++k) {
            code = (code << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        }
        i += length;
        // Beyond 0xFFFF a surrogate pair is written: U+1F600 less 0x10000 is 0xF600, giving 0xD83D
        // and then 0xDE00.
        if (code >= 0x10000) {
            code -= 0x10000;
            put(0xD800 | (code >> 10));
            put(0xDC00 | (code & 0x3FF));
        } else {
            put(code);
        }
    }
    return out;
}

}  // namespace

std::expected<std::string, ProjectImportError> archive_password(std::string_view password,
                                                                int schema) {
    if (auto fault = describe_invalid_utf8(password)) {
        return std::unexpected(
            ProjectImportError::invalid_data("password is not UTF-8: " + *fault));
    }
    // A missing knx_master.xml, or a namespace without a number, gives schema 0, so the password
    // also passes unchanged then.
    if (schema < kDerivedPasswordSchema) return std::string(password);
    std::vector<unsigned char> octets = utf16le(password);
    std::array<unsigned char, kKeyLength> key{};
    if (PKCS5_PBKDF2_HMAC(
            reinterpret_cast<const char*>(octets.data()), static_cast<int>(octets.size()),
            reinterpret_cast<const unsigned char*>(kSalt.data()), static_cast<int>(kSalt.size()),
            kIterations, EVP_sha256(), static_cast<int>(key.size()), key.data()) != 1) {
        return std::unexpected(ProjectImportError::invalid_data("key derivation failed"));
    }
    // Base64 of 32 octets is 44 characters; EVP_EncodeBlock adds a terminating NUL.
    std::array<unsigned char, 4 * ((kKeyLength + 2) / 3) + 1> text{};
    // The array holds 4*((32+2)/3)+1 = 45 octets; the returned length of 44 leaves the NUL out of
    // the string.
    int length = EVP_EncodeBlock(text.data(), key.data(), static_cast<int>(key.size()));
    return std::string(reinterpret_cast<const char*>(text.data()),
                       static_cast<std::size_t>(length));
}

}  // namespace tavrel::project
