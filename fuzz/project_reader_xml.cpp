// The pull XML reader and the attribute decoder on arbitrary text. Start and end tags balance,
// depths follow them, and decoding well-formed UTF-8 gives well-formed UTF-8.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "project/utf8.hpp"
#include "project/xml_reader.hpp"

using namespace tavrel::project;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    // Validity is taken from the raw input, so the decoding check further down applies only to
    // input that started as well-formed UTF-8.
    const bool utf8 = !describe_invalid_utf8(text);
    XmlReader reader(text);
    std::vector<std::string> open;
    for (int steps = 0;; ++steps) {
        // Each token must consume some text. A reader that keeps returning tokens without
        // advancing trips this bound instead of looping forever.
        FUZZ_CHECK(steps <= static_cast<int>(size) + 2, "more tokens than octets");
        auto token = reader.next();
        if (!token) {
            FUZZ_CHECK(!token.error().empty(), "a fault without a text");
            break;
        }
        if (*token == XmlReader::Token::Eof) {
            FUZZ_CHECK(open.empty(), "end of document with elements open");
            break;
        }
        if (*token == XmlReader::Token::Start) {
            // `open` mirrors the reader's element stack, so after a start tag its size must equal
            // the reported depth.
            open.emplace_back(reader.name());
            FUZZ_CHECK(reader.depth() == open.size(), "start depth");
            for (std::string_view name : {"Id", "Name", "Address", "Text"}) {
                if (auto value = reader.attribute(name)) {
                    std::string decoded = decode_attribute(*value);
                    FUZZ_CHECK(decoded.size() <= value->size(), "decoding grew the text");
                    if (utf8) FUZZ_CHECK(!describe_invalid_utf8(decoded), "decoding broke UTF-8");
                }
            }
        } else {
            // Any token other than Start or Eof is treated as an end tag. Its depth is checked
            // before the pop, so the reader must report the closing element at its own depth.
            FUZZ_CHECK(!open.empty(), "end without a start");
            FUZZ_CHECK(reader.depth() == open.size(), "end depth");
            FUZZ_CHECK(reader.name() == open.back(), "end closes another element");
            open.pop_back();
        }
    }
    return 0;
}
