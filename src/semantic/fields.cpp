/*
 * Depth-first name searches over a row's field tree. Each public function starts a private
 * recursive walker at depth 1 that stops descending past encoding::kMaxDepth and returns the first
 * match in declaration order. edge_flag adds a per-thread, fixed-size cache of flag look-ups for
 * catalogue rows, keyed by the edge's address.
 */
#include "semantic/fields.hpp"

#include <array>
#include <cstdint>

#include "encoding/traverse.hpp"

namespace tavrel::semantic {

using catalog::NodeKind;

namespace {

constexpr std::uint32_t kMaxDepth = encoding::kMaxDepth;

bool is_container(const FieldNode& node) {
    return node.kind == NodeKind::Record || node.kind == NodeKind::RepeatedGroup;
}

// A container is tested against the name before its children are searched, so an outer match wins
// over an inner one.
const FieldNode* find_node(Slice<FieldNode> nodes, std::string_view name, NodeKind kind,
                           std::uint32_t depth) {
    if (depth > kMaxDepth) return nullptr;
    for (const FieldNode& node : nodes) {
        if (node.kind == kind && node.name == name) return &node;
        if (is_container(node)) {
            if (const FieldNode* hit = find_node(node.children, name, kind, depth + 1)) return hit;
        }
    }
    return nullptr;
}

// Only BitGroup nodes with a non-null group contribute bits; the result also carries that group
// node.
NamedBitRef find_bit(Slice<FieldNode> nodes, std::string_view name, std::uint32_t depth) {
    if (depth > kMaxDepth) return {};
    for (const FieldNode& node : nodes) {
        if (node.kind == NodeKind::BitGroup && node.group != nullptr) {
            for (const catalog::NamedBit& bit : node.group->bits) {
                if (bit.name == name) return NamedBitRef{&bit, &node};
            }
        }
        if (is_container(node)) {
            if (NamedBitRef hit = find_bit(node.children, name, depth + 1)) return hit;
        }
    }
    return {};
}

// Stops at 2 because callers need only tell none, one and ambiguous apart; the checks before each
// node and each bit keep counter from passing 2. A node and a named bit sharing a name both count.
void count_names(Slice<FieldNode> nodes, std::string_view name, std::uint32_t depth,
                 std::uint32_t& counter) {
    if (depth > kMaxDepth) return;
    for (const FieldNode& node : nodes) {
        if (counter >= 2) return;
        if (node.name == name) ++counter;
        if (node.kind == NodeKind::BitGroup && node.group != nullptr) {
            for (const catalog::NamedBit& bit : node.group->bits) {
                if (counter >= 2) return;
                if (bit.name == name) ++counter;
            }
        }
        if (is_container(node)) count_names(node.children, name, depth + 1, counter);
    }
}

// Descends only into records, so a control octet inside a repeated group is never returned.
const FieldNode* find_control(Slice<FieldNode> nodes, std::uint32_t depth) {
    if (depth > kMaxDepth) return nullptr;
    for (const FieldNode& node : nodes) {
        if (node.kind == NodeKind::ControlOctet) return &node;
        if (node.kind == NodeKind::Record) {
            if (const FieldNode* hit = find_control(node.children, depth + 1)) return hit;
        }
    }
    return nullptr;
}

std::optional<std::string_view> find_text(Slice<FieldNode> nodes, std::string_view name,
                                          std::uint32_t depth) {
    if (depth > kMaxDepth) return std::nullopt;
    for (const FieldNode& node : nodes) {
        // Returns the node's own view rather than `name`, so the result points at the tree's text,
        // not the caller's.
        if (node.name == name) return node.name;
        if (node.kind == NodeKind::BitGroup && node.group != nullptr) {
            for (const catalog::NamedBit& bit : node.group->bits) {
                if (bit.name == name) return bit.name;
            }
        }
        if (is_container(node)) {
            if (auto hit = find_text(node.children, name, depth + 1)) return hit;
        }
    }
    return std::nullopt;
}

const FieldNode* find_enclosing(Slice<FieldNode> nodes, std::string_view name,
                                std::uint32_t depth) {
    if (depth > kMaxDepth) return nullptr;
    for (const FieldNode& node : nodes) {
        if (node.kind == NodeKind::RepeatedGroup) {
            // The group's whole subtree is counted, nested groups included, so the outermost group
            // holding the name is returned.
            if (count_declarations(node.children, name) > 0) return &node;
        } else if (node.kind == NodeKind::Record) {
            if (const FieldNode* hit = find_enclosing(node.children, name, depth + 1)) return hit;
        }
    }
    return nullptr;
}

}  // namespace

// Looks only at top-level scalars. With scalars a and b and only b marked main, b is returned;
// with both unmarked or both marked, the result is null.
const FieldNode* main_field(Slice<FieldNode> fields) {
    const FieldNode* marked = nullptr;
    const FieldNode* only = nullptr;
    std::uint32_t marked_count = 0;
    std::uint32_t scalar_count = 0;
    for (const FieldNode& node : fields) {
        if (node.kind != NodeKind::Scalar) continue;
        ++scalar_count;
        only = &node;
        if (node.scalar.main) {
            ++marked_count;
            marked = &node;
        }
    }
    if (marked_count == 1) return marked;
    if (marked_count == 0 && scalar_count == 1) return only;
    return nullptr;
}

const FieldNode* find_named_scalar(Slice<FieldNode> fields, std::string_view name) {
    return find_node(fields, name, NodeKind::Scalar, 1);
}

NamedBitRef find_named_bit(Slice<FieldNode> fields, std::string_view name) {
    return find_bit(fields, name, 1);
}

namespace {

// The flags last found for validity edges on this thread. Every read-back and every write of a
// row with edges asks for the same flags, and a search walks the whole tree. A catalogue edge is
// static and never changes, so its address alone names the answer; edges of any other row are
// searched each time.
struct EdgeFlagMemo {
    struct Slot {
        const catalog::ValidityEdge* edge = nullptr;
        NamedBitRef flag;
    };
    static constexpr std::size_t kSlots = 64;
    std::array<Slot, kSlots> slots;

    // Dividing by the edge size gives neighbouring edges of one array consecutive keys, and the
    // xor folds higher bits in before the modulo: keys 10 and 11 land in slots 10 and 11.
    static std::size_t slot_of(const catalog::ValidityEdge& edge) {
        const auto key = reinterpret_cast<std::uintptr_t>(&edge) / sizeof(catalog::ValidityEdge);
        return (key ^ (key >> 6)) % kSlots;
    }
};

// thread_local, so each thread fills its own slots without locking.
thread_local EdgeFlagMemo t_edge_flags;

}  // namespace

NamedBitRef edge_flag(const catalog::Row& row, const catalog::ValidityEdge& edge) {
    // Rows without a catalogue table index are searched every time; only catalogue edges have
    // addresses stable enough to key the memo.
    if (!catalog::table_index(row)) return find_bit(row.fields, edge.flag, 1);
    EdgeFlagMemo::Slot& slot = t_edge_flags.slots[EdgeFlagMemo::slot_of(edge)];
    // Direct-mapped: a hit needs the stored address to match. A different edge in the same slot is
    // overwritten below, so a collision costs only a fresh search.
    if (slot.edge == &edge) return slot.flag;
    slot = EdgeFlagMemo::Slot{&edge, find_bit(row.fields, edge.flag, 1)};
    return slot.flag;
}

const FieldNode* find_repeat(Slice<FieldNode> fields, std::string_view name) {
    return find_node(fields, name, NodeKind::RepeatedGroup, 1);
}

bool declared_name(Slice<FieldNode> fields, std::string_view name) {
    return count_declarations(fields, name) > 0;
}

std::optional<std::string_view> declaration_text(Slice<FieldNode> fields, std::string_view name) {
    return find_text(fields, name, 1);
}

std::uint32_t count_declarations(Slice<FieldNode> fields, std::string_view name) {
    std::uint32_t counter = 0;
    count_names(fields, name, 1, counter);
    return counter;
}

const FieldNode* z8_field(Slice<FieldNode> fields) {
    return find_control(fields, 1);
}

const FieldNode* enclosing_repeat(Slice<FieldNode> fields, std::string_view name) {
    return find_enclosing(fields, name, 1);
}

}  // namespace tavrel::semantic
