/*
 * Lists the values a caller can supply when composing a row, as a flat sequence of ComposeItems in
 * declaration order. Walk visits the field tree depth first and stops at the position it was asked
 * for. item_at restarts that walk from the top for every position, and ComposeItems::next advances
 * the position one step per call. row_items collects the whole sequence and, for catalogue rows,
 * publishes it once per row in a process-wide cache.
 */
#include "semantic/items.hpp"

#include <atomic>
#include <limits>

#include "encoding/traverse.hpp"

namespace tavrel::semantic {

using catalog::Carrier;
using catalog::DescriptorKind;
using catalog::FieldNode;
using catalog::NodeKind;
using catalog::Slice;

namespace {

struct Walk {
    std::uint32_t wanted;
    std::uint32_t seen = 0;
    std::optional<ComposeItem> hit;

    // Counts `item`; true once the wanted one is reached.
    bool yield(const ComposeItem& item) {
        // Items are numbered from 0: with wanted 2, the first two items only raise seen and the
        // third is stored.
        if (seen == wanted) {
            hit = item;
            return true;
        }
        ++seen;
        return false;
    }

    bool nodes(Slice<FieldNode> list, std::optional<std::string_view> scope, std::uint32_t depth) {
        if (depth > encoding::kMaxDepth) return false;
        for (const FieldNode& node : list) {
            if (this->node(node, scope, depth)) return true;
        }
        return false;
    }

    bool node(const FieldNode& node, std::optional<std::string_view> scope, std::uint32_t depth) {
        ComposeItem item;
        item.name = node.name;
        // scope is the name of the innermost enclosing repeated group, or none at top level;
        // records leave it unchanged.
        item.scope = scope;
        switch (node.kind) {
            case NodeKind::Scalar:
                item.kind = ItemKind::Scalar;
                item.input = input_kind(node.scalar);
                return yield(item);
            case NodeKind::BitGroup:
                if (node.group == nullptr) return false;
                for (const catalog::NamedBit& bit : node.group->bits) {
                    ComposeItem flag;
                    flag.name = bit.name;
                    flag.scope = scope;
                    flag.kind = ItemKind::NamedBit;
                    if (yield(flag)) return true;
                }
                return false;
            case NodeKind::Chars:
                item.kind = ItemKind::FixedText;
                item.parameter = node.count;
                item.reserves_nul = node.padded && node.pad == 0;
                item.repertoire = node.repertoire;
                return yield(item);
            case NodeKind::TerminatedText:
                item.kind = ItemKind::FixedText;
                // One octet of the fixed size goes to the terminator: 14 octets leave 13 for text,
                // and 0 stays 0 instead of wrapping.
                item.parameter = node.octets == 0 ? 0 : static_cast<std::uint16_t>(node.octets - 1);
                item.reserves_nul = node.terminator == 0;
                item.repertoire = node.repertoire;
                return yield(item);
            case NodeKind::VariableText:
                item.kind = ItemKind::VariableText;
                item.reserves_nul = node.terminator == 0;
                item.repertoire = node.repertoire;
                return yield(item);
            case NodeKind::RepeatedGroup:
                item.kind = ItemKind::RepeatedGroup;
                item.parameter = node.count;
                // The group itself is an item in the outer scope, and its children follow in the
                // group's own scope.
                if (yield(item)) return true;
                return nodes(node.children, node.name, depth + 1);
            case NodeKind::Record:
                return nodes(node.children, scope, depth + 1);
            case NodeKind::Reserved:
            // These nodes yield no item and are not counted.
            case NodeKind::ControlOctet:
                return false;
        }
        return false;
    }
};

}  // namespace

InputKind input_kind(const catalog::Scalar& scalar) {
    switch (scalar.carrier) {
        case Carrier::Boolean:
            return InputKind::Boolean;
        case Carrier::Enumeration:
            return InputKind::Enumeration;
        case Carrier::Float16:
            return InputKind::Decimal;
        case Carrier::Float32:
            return InputKind::Float32;
        case Carrier::Unsigned:
        case Carrier::Signed:
            // Integer carriers become Decimal for Quantity descriptors and Linear for Linear ones;
            // any other descriptor gives Integer.
            if (scalar.descriptor.kind == DescriptorKind::Quantity) return InputKind::Decimal;
            if (scalar.descriptor.kind == DescriptorKind::Linear) return InputKind::Linear;
            return InputKind::Integer;
    }
    return InputKind::Integer;
}

std::optional<ComposeItem> item_at(Slice<FieldNode> fields, std::uint32_t position) {
    Walk walk{position};
    walk.nodes(fields, std::nullopt, 1);
    return walk.hit;
}

std::optional<ComposeItem> ComposeItems::next() {
    // Each call walks from the start of the tree to reach position_, so listing n items costs on
    // the order of n squared node visits.
    auto item = item_at(fields_, position_);
    // Holding position_ at the maximum keeps it from wrapping to 0 and listing the items again.
    if (item && position_ < std::numeric_limits<std::uint32_t>::max()) ++position_;
    return item;
}

namespace {

void collect(catalog::Slice<FieldNode> fields, std::vector<ComposeItem>& into) {
    ComposeItems walk(fields);
    while (auto item = walk.next()) into.push_back(*item);
}

// One list per catalogue row, published once: concurrent first callers may each build one, the
// first to publish wins and the others drop theirs.
struct RowItems {
    std::vector<std::atomic<const std::vector<ComposeItem>*>> lists;

    RowItems() : lists(catalog::rows().size()) {}
    ~RowItems() {
        for (auto& list : lists) delete list.load(std::memory_order_relaxed);
    }
};

}  // namespace

std::span<const ComposeItem> row_items(const catalog::Row& row, std::vector<ComposeItem>& scratch) {
    static RowItems cache;
    auto index = catalog::table_index(row);
    // Rows outside the catalogue table are collected into the caller's scratch, so the returned
    // span lasts only until scratch is next changed.
    if (!index || *index >= cache.lists.size()) {
        scratch.clear();
        collect(row.fields, scratch);
        return scratch;
    }
    std::atomic<const std::vector<ComposeItem>*>& slot = cache.lists[*index];
    // The acquire load pairs with the publishing exchange below, so a reader that sees the pointer
    // also sees the finished list.
    if (const auto* list = slot.load(std::memory_order_acquire)) return *list;
    auto* built = new std::vector<ComposeItem>;
    collect(row.fields, *built);
    const std::vector<ComposeItem>* expected = nullptr;
    // On failure the exchange writes the winning pointer into expected; this copy is deleted and
    // the published list returned, so every caller shares one list.
    if (!slot.compare_exchange_strong(expected, built, std::memory_order_acq_rel)) {
        delete built;
        return *expected;
    }
    return *built;
}

}  // namespace tavrel::semantic
