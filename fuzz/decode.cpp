// Reading arbitrary payloads of an arbitrary identifier, strictly and leniently. Nothing may crash;
// a refusal carries one of the reading codes; a lenient reading refuses only the length; what
// reads strictly reads the same leniently; and a strict reading of a row groups may carry writes
// back to octets that read as the same value.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "catalog/schema.hpp"
#include "check.hpp"
#include "contract/contract.hpp"
#include "contract/reading.hpp"
#include "core/cemi.hpp"
#include "compose/payload.hpp"

using namespace tavrel;

namespace {

bool reading_code(std::string_view code) {
    return code == "semantic/payload-length" || code == "semantic/reserved-bits" ||
           code == "semantic/range" || code == "semantic/unknown-code" ||
           code == "semantic/relation";
}

// The reading written back as a client writes it; none when the write path refuses it.
std::optional<std::vector<std::uint8_t>> write_back(catalog::DptId id, const std::string& json) {
    auto doc = contract::read_document(id, json);
    FUZZ_CHECK(doc.has_value(), "a reading is not a JSON document");
    contract::settle_invalidated(*catalog::find(id), *doc);
    auto form = contract::group_write(id, *doc);
    if (!form) return std::nullopt;
    auto payload = compose::compose_payload(*form, compose::TextOverflow::Refuse);
    if (!payload) return std::nullopt;
    switch (payload->kind()) {
        case core::GroupPayload::Kind::Optimized:
            return std::vector<std::uint8_t>{payload->optimized_value()};
        case core::GroupPayload::Kind::Octets:
            return payload->octets();
        case core::GroupPayload::Kind::Absent:
            break;
    }
    return std::vector<std::uint8_t>{};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Five leading octets choose the identifier (mostly a catalogue row, sometimes any pair of
    // numbers); the rest is the payload.
    if (size < 5) return 0;
    const auto rows = catalog::rows();
    const auto first = static_cast<std::uint16_t>((data[1] << 8) | data[2]);
    const auto second = static_cast<std::uint16_t>((data[3] << 8) | data[4]);
    catalog::DptId id{first, second};
    if (data[0] < 0xF0 && !rows.empty()) id = rows[first % rows.size()].id;
    const std::span<const std::uint8_t> payload(data + 5, size - 5);

    auto strict = contract::read_json(id, payload, true);
    auto lenient = contract::read_json(id, payload, false);
    if (catalog::find(id) == nullptr) {
        FUZZ_CHECK(!strict && !lenient, "an unknown identifier read");
        return 0;
    }
    if (!lenient) {
        FUZZ_CHECK(lenient.error().code == "semantic/payload-length",
                   "a lenient reading refused for more than the length");
        FUZZ_CHECK(!strict && strict.error().code == "semantic/payload-length",
                   "strict and lenient readings disagree on the length");
        return 0;
    }
    if (!strict) {
        FUZZ_CHECK(reading_code(strict.error().code), "a strict refusal without a reading code");
        return 0;
    }
    FUZZ_CHECK(*strict == *lenient, "a strict reading differs from the lenient one");
    auto written = write_back(id, *strict);
    if (!written) return 0;  // a row groups may not carry, or a value refused on purpose
    auto again = contract::read_json(id, *written, true);
    FUZZ_CHECK(again.has_value() && *again == *strict, "a reading writes back as another value");
    return 0;
}
