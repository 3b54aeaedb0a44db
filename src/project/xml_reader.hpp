// A pull reader over one XML document held in memory: start and end tags in document order,
// with the open-element stack checked, for the project reader's single streaming pass over each
// archive member. Text content, comments, processing instructions and CDATA are skipped, as
// nothing the project reader needs lives there; attribute values are handed out raw and decoded
// only when the caller keeps them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::project {

class XmlReader {
  public:
    enum class Token : std::uint8_t { Start, End, Eof };

    // `content` must outlive the reader and every view it hands out.
    explicit XmlReader(std::string_view content);

    // The next tag. An empty-element tag gives Start then End. A fault (an unterminated tag,
    // comment or attribute, an end tag that closes another element, an element left open at
    // the end) is described in the error text.
    std::expected<Token, std::string> next();

    // Local name (namespace prefix removed) of the current Start or End.
    std::string_view name() const { return name_; }
    // Depth of the current element: 1 for the root, counted the same for its Start and End.
    std::size_t depth() const { return depth_; }
    // The raw value of the current Start tag's attribute with this local name.
    std::optional<std::string_view> attribute(std::string_view local_name) const;
    // Offset of the current tag in the content, for error messages.
    std::size_t offset() const { return tag_offset_; }
    // The namespace URI of the root's default namespace, once the root was read.
    std::string_view default_namespace() const { return default_namespace_; }

  private:
    struct Attribute {
        std::string_view name;
        std::string_view value;
    };

    std::expected<void, std::string> read_tag(std::size_t open);

    std::string_view content_;
    std::size_t position_ = 0;
    std::size_t tag_offset_ = 0;
    std::size_t depth_ = 0;
    bool pending_end_ = false;
    std::string_view name_;
    std::string_view default_namespace_;
    std::vector<std::string_view> open_;  // qualified names of the open elements
    std::vector<Attribute> attributes_;
};

// An attribute value as the document means it: character and entity references decoded, and
// tab, line feed and carriage return as spaces (XML's attribute-value normalisation). A reference
// that names nothing stays as written.
std::string decode_attribute(std::string_view raw);

}  // namespace tavrel::project
