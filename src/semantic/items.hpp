// What a caller may name when composing a value for a row: the row's composable items, in the
// depth-first declaration order of its field tree, each with the kind of value it takes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "catalog/schema.hpp"

namespace tavrel::semantic {

enum class ItemKind : std::uint8_t { VariableText, FixedText, Scalar, NamedBit, RepeatedGroup };

// Which ScalarValue a scalar item takes.
enum class InputKind : std::uint8_t {
    Boolean,      // Boolean
    Enumeration,  // Integer (a defined code)
    Integer,      // Integer
    Decimal,      // Decimal (exact, on the field's grid)
    Linear,       // Real
    Float32,      // Real within single precision
};

struct ComposeItem {
    std::string_view name;
    // The repeated group whose instances hold the item; none at the row level.
    std::optional<std::string_view> scope;
    ItemKind kind = ItemKind::Scalar;
    // Fixed text: capacity in octets; repeated group: instance count.
    std::uint16_t parameter = 0;
    InputKind input = InputKind::Boolean;  // Scalar
    // Texts: the declared shape uses octet 0x00 (pad or terminator), so content may not hold it.
    bool reserves_nul = false;
    catalog::Repertoire repertoire = catalog::Repertoire::Ascii;
};

// The input kind a scalar takes, from its carrier and descriptor.
InputKind input_kind(const catalog::Scalar& scalar);

// The item at `position` of the enumeration, or none past the end.
std::optional<ComposeItem> item_at(catalog::Slice<catalog::FieldNode> fields,
                                   std::uint32_t position);

// Every item of `row` in order. A catalogue row's list is built once and kept for the life of the
// process; any other row's is built into `scratch`, which the span then views.
std::span<const ComposeItem> row_items(const catalog::Row& row, std::vector<ComposeItem>& scratch);

// Iterates a row's items from the first.
class ComposeItems {
  public:
    explicit ComposeItems(catalog::Slice<catalog::FieldNode> fields) : fields_(fields) {}
    std::optional<ComposeItem> next();

  private:
    catalog::Slice<catalog::FieldNode> fields_;
    std::uint32_t position_ = 0;
};

}  // namespace tavrel::semantic
