// The start-tag scanner behind the first project import (project/import.hpp). ETS project XML is
// large and regular, and that import needs only a few elements and attributes, so instead of a
// full XML parser it reads start tags in document order in one pass; the hierarchy is left to
// the caller, which interprets it by order alone.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "project/error.hpp"

namespace tavrel::project {

// Views into the scanned content, which must outlive them.
struct Attribute {
    std::string_view name;   // local name (namespace prefix removed)
    std::string_view value;  // raw: no reference decoded, no white space removed
};

struct Element {
    std::string_view name;                  // local name (namespace prefix removed), as written
    std::span<const Attribute> attributes;  // ordered by name (byte order), names unique
};

// The start and empty-element tags of one entry, in document order.
class StartTags {
  public:
    // Decides by local name whether an element is kept; a rejected element costs no attribute
    // reading and no storage. Null keeps every element.
    using KeepElement = bool (*)(std::string_view local_name);

    static std::expected<StartTags, ProjectImportError> scan(std::string_view content,
                                                             KeepElement keep = nullptr);
    std::span<const Element> elements() const { return elements_; }

    // The elements' spans point into this object's own attribute storage: a move keeps it, a copy
    // would not.
    StartTags(StartTags&&) = default;
    StartTags& operator=(StartTags&&) = default;
    StartTags(const StartTags&) = delete;
    StartTags& operator=(const StartTags&) = delete;

  private:
    StartTags() = default;

    std::vector<Element> elements_;
    std::vector<Attribute> attributes_;
};

// The value of the first attribute matching one of `names` (tried in order, each against the
// attributes in name order, ASCII case ignored), or none.
std::optional<std::string_view> attr_any(const Element& element,
                                         std::span<const std::string_view> names);

// ASCII case ignored, octet by octet.
bool equals_ignoring_case(std::string_view a, std::string_view b);

}  // namespace tavrel::project
