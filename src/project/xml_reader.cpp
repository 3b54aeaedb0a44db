/*
 * Implements the pull reader and the attribute decoder. next() jumps with memchr from one '<' to
 * the next, so text between tags is never examined. Comments, CDATA sections, processing
 * instructions and declarations are skipped whole, and end tags are matched against open_, the
 * stack of open qualified names. Start tags go to read_tag, which reads the name and attributes as
 * views into the content and pushes the name; an empty-element tag sets pending_end_, so the
 * following call reports its End without scanning. decode_attribute works apart from the reader,
 * on raw values the caller keeps.
 */
#include "project/xml_reader.hpp"

#include <cstring>

namespace tavrel::project {
namespace {

// Only XML's four white-space octets; any other octet, non-ASCII included, is not white space
// here.
bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Octets that end a name: white space, '=', '/', '>' and the quotes.
bool ends_name(char c) {
    return is_space(c) || c == '=' || c == '/' || c == '>' || c == '"' || c == '\'';
}

// The part after the last colon, so "a:b" gives "b" and a name without a colon is returned whole.
std::string_view local_part(std::string_view name) {
    std::size_t colon = name.rfind(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

std::string at(std::size_t offset) {
    return " at offset " + std::to_string(offset);
}

// Encodes a code point as one to four UTF-8 octets; for 0xE9 the two-octet branch gives 0xC3 (0xC0
// | 3) and 0xA9 (0x80 | 0x29). Its only caller passes values numeric_reference has limited to at
// most 0x10FFFF.
void append_utf8(std::string& out, std::uint32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// The code point of a numeric reference body ("#65", "#x41"), if it names a character XML allows.
std::optional<std::uint32_t> numeric_reference(std::string_view body) {
    // At least '#' and one more octet, so the front() calls below never read an empty view.
    if (body.size() < 2 || body.front() != '#') return std::nullopt;
    body.remove_prefix(1);
    unsigned base = 10;
    // Only a lowercase 'x' selects hex; in "#X41" the 'X' is no digit and the reference is
    // rejected.
    if (body.front() == 'x') {
        base = 16;
        body.remove_prefix(1);
    }
    // Empty covers "#x" alone. At most eight digits keeps code within 32 bits: 99999999 and
    // 0xFFFFFFFF both fit.
    if (body.empty() || body.size() > 8) return std::nullopt;
    std::uint32_t code = 0;
    for (char c : body) {
        unsigned digit;
        if (c >= '0' && c <= '9') {
            digit = static_cast<unsigned>(c - '0');
        } else if (base == 16 && c >= 'a' && c <= 'f') {
            digit = static_cast<unsigned>(c - 'a' + 10);
        } else if (base == 16 && c >= 'A' && c <= 'F') {
            digit = static_cast<unsigned>(c - 'A' + 10);
        } else {
            return std::nullopt;
        }
        // For "#x41": 0 * 16 + 4 = 4, then 4 * 16 + 1 = 65.
        code = code * base + digit;
    }
    // NUL, the other C0 controls, the surrogates 0xD800 to 0xDFFF, 0xFFFE, 0xFFFF and anything
    // past 0x10FFFF are refused.
    bool allowed = code == 0x9 || code == 0xA || code == 0xD || (code >= 0x20 && code <= 0xD7FF) ||
                   (code >= 0xE000 && code <= 0xFFFD) || (code >= 0x10000 && code <= 0x10FFFF);
    if (!allowed) return std::nullopt;
    return code;
}

}  // namespace

XmlReader::XmlReader(std::string_view content) : content_(content) {
    static constexpr std::string_view kBom = "\xEF\xBB\xBF";
    if (content_.starts_with(kBom)) position_ = kBom.size();
}

std::optional<std::string_view> XmlReader::attribute(std::string_view local_name) const {
    // Exact, case-sensitive comparison; if two attributes share a local name under different
    // prefixes, the first in the tag wins.
    for (const Attribute& attribute : attributes_) {
        if (attribute.name == local_name) return attribute.value;
    }
    return std::nullopt;
}

std::expected<XmlReader::Token, std::string> XmlReader::next() {
    // Second half of an empty-element tag: name_, depth_ and tag_offset_ are left from its Start,
    // so the End reports the same name and depth.
    if (pending_end_) {
        pending_end_ = false;
        open_.pop_back();
        attributes_.clear();
        return Token::End;
    }
    for (;;) {
        const void* found =
            std::memchr(content_.data() + position_, '<', content_.size() - position_);
        if (found == nullptr) {
            // Running out of '<' with elements still open is a fault; with none open, this and
            // every later call give Eof.
            if (!open_.empty()) {
                return std::unexpected("element <" + std::string(open_.back()) +
                                       "> is not closed at the end of the document");
            }
            return Token::Eof;
        }
        const auto open =
            static_cast<std::size_t>(static_cast<const char*>(found) - content_.data());
        std::string_view rest = content_.substr(open);
        // Moves position_ past the first `end` after this '<'; with none left the construct is
        // unterminated and position_ stays put.
        auto skip_to = [&](std::string_view end,
                           const char* what) -> std::expected<void, std::string> {
            std::size_t close = content_.find(end, open + 1);
            if (close == std::string_view::npos) {
                return std::unexpected(std::string("unterminated ") + what + at(open));
            }
            position_ = close + end.size();
            return {};
        };
        // These checks must precede the general "<!" one, which ends at the first '>' and would
        // stop inside a comment or CDATA section holding a '>'.
        if (rest.starts_with("<!--")) {
            if (auto skipped = skip_to("-->", "comment"); !skipped) {
                return std::unexpected(skipped.error());
            }
            continue;
        }
        if (rest.starts_with("<![CDATA[")) {
            if (auto skipped = skip_to("]]>", "CDATA section"); !skipped) {
                return std::unexpected(skipped.error());
            }
            continue;
        }
        if (rest.starts_with("<?")) {
            if (auto skipped = skip_to("?>", "processing instruction"); !skipped) {
                return std::unexpected(skipped.error());
            }
            continue;
        }
        if (rest.starts_with("<!")) {
            if (auto skipped = skip_to(">", "declaration"); !skipped) {
                return std::unexpected(skipped.error());
            }
            continue;
        }
        tag_offset_ = open;
        if (rest.starts_with("</")) {
            std::size_t close = content_.find('>', open + 2);
            if (close == std::string_view::npos) {
                return std::unexpected("unterminated end tag" + at(open));
            }
            // Trailing white space is allowed ("</a >"), but the name must equal the innermost
            // open qualified name exactly: "<x:a>" is not closed by "</a>".
            std::string_view name = content_.substr(open + 2, close - open - 2);
            while (!name.empty() && is_space(name.back())) name.remove_suffix(1);
            if (open_.empty() || open_.back() != name) {
                return std::unexpected("end tag </" + std::string(name) +
                                       "> closes no open element" + at(open));
            }
            position_ = close + 1;
            // Taken before the pop, so the root's End reports depth 1 like its Start.
            depth_ = open_.size();
            name_ = local_part(name);
            open_.pop_back();
            attributes_.clear();
            return Token::End;
        }
        // depth_ is 0 before the first element; once the root has closed, open_ is empty but
        // depth_ holds 1, so a further start tag is a second root.
        if (open_.empty() && depth_ > 0) {
            return std::unexpected("a second root element" + at(open));
        }
        auto tag = read_tag(open);
        if (!tag) return std::unexpected(tag.error());
        return Token::Start;
    }
}

std::expected<void, std::string> XmlReader::read_tag(std::size_t open) {
    const char* p = content_.data() + open + 1;
    const char* end = content_.data() + content_.size();
    const char* name_begin = p;
    while (p < end && !ends_name(*p)) ++p;
    // A '<' followed at once by white space, '/', '>', '=' or a quote gives an empty name.
    if (p == name_begin) return std::unexpected("a tag without a name" + at(open));
    std::string_view qualified(name_begin, static_cast<std::size_t>(p - name_begin));
    attributes_.clear();
    for (;;) {
        while (p < end && is_space(*p)) ++p;
        if (p == end) return std::unexpected("unterminated tag" + at(open));
        // A '/' not followed by '>' falls to the attribute code, where it ends an empty name and
        // is reported as a malformed attribute.
        if (*p == '>' || (*p == '/' && p + 1 < end && p[1] == '>')) break;
        const char* attribute_begin = p;
        while (p < end && !ends_name(*p)) ++p;
        if (p == attribute_begin) return std::unexpected("malformed attribute" + at(open));
        std::string_view attribute_name(attribute_begin,
                                        static_cast<std::size_t>(p - attribute_begin));
        while (p < end && is_space(*p)) ++p;
        if (p == end || *p != '=') return std::unexpected("malformed attribute" + at(open));
        ++p;
        while (p < end && is_space(*p)) ++p;
        if (p == end || (*p != '"' && *p != '\'')) {
            return std::unexpected("malformed attribute" + at(open));
        }
        const char quote = *p++;
        // The value ends at the next octet equal to the opening quote, so the other quote may
        // appear inside it.
        const void* close = std::memchr(p, quote, static_cast<std::size_t>(end - p));
        if (close == nullptr) return std::unexpected("unterminated attribute value" + at(open));
        const char* value_end = static_cast<const char*>(close);
        std::string_view value(p, static_cast<std::size_t>(value_end - p));
        if (value.find('<') != std::string_view::npos) {
            return std::unexpected("'<' in an attribute value" + at(open));
        }
        // Namespace declarations are not kept as attributes. The default namespace is recorded
        // only on the root, whose name is not yet pushed while its attributes are read; prefixed
        // declarations are dropped.
        if (attribute_name == "xmlns") {
            if (open_.empty()) default_namespace_ = value;
        } else if (!attribute_name.starts_with("xmlns:")) {
            attributes_.push_back({local_part(attribute_name), value});
        }
        p = value_end + 1;
    }
    // p is at '>' or at the '/' of "/>", so the tag ends one or two octets further on.
    const bool empty = *p == '/';
    position_ = static_cast<std::size_t>(p - content_.data()) + (empty ? 2 : 1);
    // The qualified name is pushed, so the end tag must repeat the prefix.
    open_.push_back(qualified);
    depth_ = open_.size();
    name_ = local_part(qualified);
    pending_end_ = empty;
    return {};
}

std::string decode_attribute(std::string_view raw) {
    std::string out;
    // No reference decodes to more octets than its text ("&#65536;" is eight octets for a
    // four-octet character), so raw.size() is enough room.
    out.reserve(raw.size());
    std::size_t i = 0;
    while (i < raw.size()) {
        char c = raw[i];
        // Only literal white space is normalised; "&#9;" still decodes to a real tab, as
        // references never pass through this branch.
        if (c == '\t' || c == '\n' || c == '\r') {
            out += ' ';
            ++i;
            continue;
        }
        if (c != '&') {
            out += c;
            ++i;
            continue;
        }
        std::size_t semicolon = raw.find(';', i + 1);
        // A missing ';' or a body over 11 octets keeps the '&' as a literal, and scanning goes on
        // with the next octet.
        if (semicolon == std::string_view::npos || semicolon - i > 12) {
            out += c;
            ++i;
            continue;
        }
        std::string_view body = raw.substr(i + 1, semicolon - i - 1);
        if (body == "amp") {
            out += '&';
        } else if (body == "lt") {
            out += '<';
        } else if (body == "gt") {
            out += '>';
        } else if (body == "quot") {
            out += '"';
        } else if (body == "apos") {
            out += '\'';
        } else if (auto code = numeric_reference(body)) {
            append_utf8(out, *code);
        } else {
            out += c;
            ++i;
            continue;
        }
        i = semicolon + 1;
    }
    return out;
}

}  // namespace tavrel::project
