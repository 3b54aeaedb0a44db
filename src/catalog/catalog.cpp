// The lookup over the generated table and the Z8 definition every control octet shares.
#include <algorithm>
#include <cstdint>

#include "catalog/schema.hpp"
#include "catalog/table.hpp"

namespace tavrel::catalog {

namespace {

// Five single-bit flags at positions 0 to 4 of the status group. Bits 5 to 7 are covered by the
// reserved mask 0xE0 below.
constexpr NamedBit kZ8StatusBits[] = {
    {"AlarmUnAck", {}, 4, 1}, {"InAlarm", {}, 3, 1},      {"Overridden", {}, 2, 1},
    {"Fault", {}, 1, 1},      {"OutOfService", {}, 0, 1},
};

// Command codes run from 0 to 6 without a gap.
constexpr Z8Command kZ8Commands[] = {
    {"NormalWrite", 0, false}, {"Override", 1, false}, {"Release", 2, true},
    {"SetOSV", 3, true},       {"ResetOSV", 4, false}, {"AlarmAck", 5, true},
    {"SetToDefault", 6, true},
};

constexpr CodeEntry kZ8FaultCodes[] = {
    {"general fault", 0},
    {"sensor open circuit", 1},
    {"sensor short circuit", 2},
};

// Every code from 3 to 255 falls in one Undefined band, which is refused on reading.
constexpr Band kZ8FaultBands[] = {{"reserved", 3, 255, BandKind::Undefined}};

}  // namespace

// constinit forces this to be initialised at compile time, so code in other files may read it
// during their own static initialisation.
constinit const Z8Definition Z8{
    BitGroupDef{kZ8StatusBits, 0xE0u, false},
    kZ8Commands,
    CodeTable{kZ8FaultCodes, kZ8FaultBands},
};

Slice<Row> rows() {
    return detail::kTable;
}

std::optional<std::size_t> table_index(const Row& row) {
    const Slice<Row> table = detail::kTable;
    // Compared as addresses, since `row` may lie outside the table's array.
    const auto at = reinterpret_cast<std::uintptr_t>(&row);
    const auto first = reinterpret_cast<std::uintptr_t>(table.data());
    const auto last = reinterpret_cast<std::uintptr_t>(table.data() + table.size());
    if (at < first || at >= last) return std::nullopt;
    // The byte offset divided by the row size gives the index: an address three rows past the
    // start gives 3.
    const std::size_t index = (at - first) / sizeof(Row);
    // Keeps the index inside RowProofs' fixed array of 512 flags even if the table held more rows.
    if (index >= RowProofs::kCapacity) return std::nullopt;
    return index;
}

#ifdef TAVREL_COUNT_LOOKUPS
namespace {
thread_local std::size_t t_lookups = 0;
}  // namespace

std::size_t lookup_count() {
    return t_lookups;
}
#endif

const Row* find(DptId id) {
#ifdef TAVREL_COUNT_LOOKUPS
    ++t_lookups;
#endif
    const Slice<Row> table = detail::kTable;
    // The binary search requires rows strictly ascending by id. It finds the first row not below
    // the key, which must then match exactly or the result is null.
    const auto it = std::lower_bound(table.begin(), table.end(), id,
                                     [](const Row& row, DptId key) { return row.id < key; });
    if (it == table.end() || it->id != id) {
        return nullptr;
    }
    return &*it;
}

}  // namespace tavrel::catalog
