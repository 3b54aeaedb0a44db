// Whole-catalogue properties of reading: every payload of a row of two octets or fewer either
// reads strictly or is refused with one of the reading codes, and what reads writes back to the
// same octets, or to octets that read as the same value (the canonical form, where a value has
// several encodings). Larger rows get random payloads. Rows that may not travel in group
// telegrams are written through the composition alone, without the group-write rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "../semantic/declaration_model.hpp"
#include "compose/payload.hpp"
#include "contract/contract.hpp"
#include "contract/reading.hpp"
#include "encoding/bits.hpp"
#include "semantic/fields.hpp"
#include "semantic/pipeline.hpp"

namespace tavrel::contract {
namespace {

using semantic::model::group_supported;
using semantic::model::payload_size;
using Octets = std::vector<std::uint8_t>;

const std::set<std::string_view> kReadCodes = {
    "semantic/payload-length", "semantic/reserved-bits", "semantic/range",
    "semantic/unknown-code",   "semantic/relation",
};

// A reading written as a client writes it: judged, then composed into a telegram's payload.
std::expected<Octets, std::string> group_write_of(const catalog::Row& row,
                                                  const std::string& json) {
    auto doc = read_document(row.id, json);
    if (!doc) return std::unexpected(doc.error().message);
    settle_invalidated(row, *doc);
    auto form = group_write(row.id, *doc);
    if (!form) return std::unexpected("refused: " + form.error().message);
    auto payload = compose::compose_payload(*form, compose::TextOverflow::Refuse);
    if (!payload) return std::unexpected("composed: " + payload.error().message);
    if (payload->kind() == core::GroupPayload::Kind::Optimized) {
        return Octets{payload->optimized_value()};
    }
    return payload->octets();
}

// A reading of a fixed row replayed on the composition builder alone: no transport rule and no
// proof, so parameter, diagnostic and status rows write too. The control octet, which no
// document sets, is placed last.
std::expected<Octets, std::string> composition_of(const catalog::Row& row,
                                                  const std::string& json) {
    if (row.form.kind == catalog::RowForm::Kind::Variable) {
        return std::unexpected("a variable row outside group transport");
    }
    auto doc = read_document(row.id, json);
    if (!doc) return std::unexpected(doc.error().message);
    settle_invalidated(row, *doc);
    std::vector<semantic::ComposeItem> items;
    semantic::ComposeItems walk(row.fields);
    while (auto item = walk.next()) items.push_back(*item);
    const catalog::FieldNode* control = semantic::z8_field(row.fields);
    std::optional<std::uint64_t> octet;
    if (control != nullptr && doc->is_object()) {
        if (const Doc* held = doc->find(control->name)) octet = std::stoull(held->text);
        std::erase_if(doc->members, [&](const Doc::Member& m) { return m.first == control->name; });
    }
    auto composition = fixed_write_allowing(row.id, items, *doc, {});
    if (!composition) return std::unexpected("refused: " + composition.error().message);
    Octets buffer(payload_size(row));
    auto builder = semantic::row_builder(row, buffer);
    if (!builder) return std::unexpected(builder.error().message());
    if (auto r = composition->apply(*builder); !r) {
        return std::unexpected("replay: " + r.error().message());
    }
    if (octet) {
        auto at = encoding::locate_from(row.fields, control->name, 0, 1);
        if (!at || at->kind != encoding::Location::Kind::Found) return std::unexpected("no octet");
        if (!encoding::write_bits(buffer, at->position, 8, *octet, control->name)) {
            return std::unexpected("octet not written");
        }
    }
    return buffer;
}

std::string hex(const Octets& octets) {
    std::string out;
    char buffer[4];
    for (std::uint8_t o : octets) {
        std::snprintf(buffer, sizeof buffer, "%02X", o);
        out += buffer;
    }
    return out;
}

struct Tally {
    std::size_t read = 0;
    std::size_t refused = 0;
    std::size_t canonical = 0;
    std::size_t on_purpose = 0;
};

// The encoder refuses some values a receiver reads on purpose: a code of a band that has no
// effect, and the main value a Z8 status or command takes out of judgement.
bool refused_on_purpose(const catalog::Row& row, const std::string& why) {
    if (why.find("falls in the declared band") != std::string::npos) return true;
    return semantic::z8_field(row.fields) != nullptr &&
           (why.find("must be between") != std::string::npos ||
            why.find("has no defined code") != std::string::npos);
}

// Reads `payload` strictly and writes the reading back; a finding for every broken property.
void check(const catalog::Row& row, const Octets& payload, semantic::model::Findings& findings,
           Tally& tally) {
    const std::string where = row.id.display() + " " + hex(payload);
    auto reading = read_json(row.id, payload, true);
    if (!reading) {
        ++tally.refused;
        if (!kReadCodes.contains(reading.error().code)) {
            findings.add(where + ": refused with " + std::string(reading.error().code));
        }
        if (auto lenient = read_json(row.id, payload, false);
            !lenient && lenient.error().code != "semantic/payload-length") {
            findings.add(where + ": lenient reading refused with " +
                         std::string(lenient.error().code));
        }
        return;
    }
    ++tally.read;
    auto written =
        group_supported(row) ? group_write_of(row, *reading) : composition_of(row, *reading);
    if (!written && refused_on_purpose(row, written.error())) {
        ++tally.on_purpose;
        return;
    }
    if (!written) {
        findings.add(where + " " + *reading + ": " + written.error());
        return;
    }
    if (*written == payload) return;
    ++tally.canonical;
    auto again = read_json(row.id, *written, true);
    if (!again || *again != *reading) {
        findings.add(where + " " + *reading + ": wrote " + hex(*written) + ", which reads " +
                     (again ? *again : std::string(again.error().code)));
    }
}

// The payloads per larger row: 1,000 in the suite; scripts/reading-property sets more.
int payloads_per_row() {
    const char* given = std::getenv("TAVREL_READING_PAYLOADS");
    int count = given != nullptr ? std::atoi(given) : 0;
    return count > 0 ? count : 1000;
}

void print(const char* what, const Tally& tally, std::size_t rows) {
    std::printf(
        "%s: %zu rows, %zu read strictly, %zu refused with a reading code, %zu written "
        "back in canonical form, %zu refused by the encoder on purpose\n",
        what, rows, tally.read, tally.refused, tally.canonical, tally.on_purpose);
}

TEST(ReadingProperty, EveryPayloadOfTwoOctetsOrFewerReadsOrIsRefusedAndWritesBack) {
    semantic::model::Findings findings;
    Tally tally;
    std::size_t rows = 0;
    for (const catalog::Row& row : catalog::rows()) {
        std::size_t octets = 0;
        if (row.form.kind == catalog::RowForm::Kind::SubOctet) octets = 1;
        if (row.form.kind == catalog::RowForm::Kind::Octets) octets = row.form.size;
        if (octets == 0 || octets > 2) continue;
        ++rows;
        const std::uint32_t count = octets == 1 ? 0x100 : 0x10000;
        for (std::uint32_t v = 0; v < count; ++v) {
            Octets payload = octets == 1 ? Octets{static_cast<std::uint8_t>(v)}
                                         : Octets{static_cast<std::uint8_t>(v >> 8),
                                                  static_cast<std::uint8_t>(v)};
            check(row, payload, findings, tally);
        }
    }
    EXPECT_GT(tally.read, 0u);
    EXPECT_GT(tally.refused, 0u);
    // 2-octet floats read the same from several exponents.
    EXPECT_GT(tally.canonical, 0u);
    print("every payload of rows of two octets or fewer", tally, rows);
    findings.report("payloads broke the reading properties");
}

// A random payload of the row: the fixed length, or a prefix, text and terminator.
Octets random_payload(const catalog::Row& row, std::mt19937_64& random) {
    std::uniform_int_distribution<int> octet(0, 255);
    if (row.form.kind != catalog::RowForm::Kind::Variable) {
        Octets p(payload_size(row));
        for (auto& o : p) o = static_cast<std::uint8_t>(octet(random));
        return p;
    }
    std::size_t prefix = payload_size(row);
    std::size_t text = std::uniform_int_distribution<std::size_t>(0, 20)(random);
    Octets p(prefix + text + 1);
    for (auto& o : p) o = static_cast<std::uint8_t>(octet(random));
    // Mostly plain text, so that strict readings are common enough to write back.
    for (std::size_t i = prefix; i < prefix + text; ++i)
        p[i] = static_cast<std::uint8_t>('a' + p[i] % 26);
    p.back() = row.fields.back().terminator;
    return p;
}

TEST(ReadingProperty, RandomPayloadsOfLargerRowsReadOrAreRefusedAndWriteBack) {
    semantic::model::Findings findings;
    Tally tally;
    std::size_t rows = 0;
    const int count = payloads_per_row();
    std::mt19937_64 random(20261213);
    for (const catalog::Row& row : catalog::rows()) {
        bool small = row.form.kind == catalog::RowForm::Kind::SubOctet ||
                     (row.form.kind == catalog::RowForm::Kind::Octets && row.form.size <= 2);
        if (small) continue;
        ++rows;
        for (int i = 0; i < count; ++i) check(row, random_payload(row, random), findings, tally);
        // The all-zero value reads wherever zero is in range, so every row writes back once.
        Octets zeros = random_payload(row, random);
        std::fill(zeros.begin(), zeros.end(), std::uint8_t{0});
        if (row.form.kind == catalog::RowForm::Kind::Variable)
            zeros.back() = row.fields.back().terminator;
        check(row, zeros, findings, tally);
    }
    EXPECT_GT(tally.read, 0u);
    print("random payloads of larger rows", tally, rows);
    findings.report("random payloads broke the reading properties");
}

}  // namespace
}  // namespace tavrel::contract
