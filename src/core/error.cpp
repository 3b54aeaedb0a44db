#include "core/error.hpp"

#include "core/message.hpp"

namespace tavrel::core {
namespace {

using Kind = KnxError::Kind;

struct Entry {
    Kind kind;
    // "{reason}", "{needed}", "{got}" and "{service}" are the members that fill them.
    std::string_view message;
};

constexpr Entry kEntries[] = {
    {Kind::InvalidAddress, "invalid address: {reason}"},
    {Kind::BufferTooShort, "buffer too short: needed {needed} bytes, got {got}"},
    {Kind::InvalidFrame, "invalid frame: {reason}"},
    {Kind::UnsupportedServiceType, "unsupported service type: 0x{service}"},
};
static_assert(in_kind_order(kEntries));

}  // namespace

std::string KnxError::display() const {
    return fill_message(row_of(kEntries, kind).message,
                        [this](std::string_view hole, std::string& out) {
                            if (hole == "reason") {
                                out += reason;
                            } else if (hole == "needed") {
                                append_decimal(out, needed);
                            } else if (hole == "got") {
                                append_decimal(out, got);
                            } else if (hole == "service") {
                                append_hex(out, service_type, 4, false);
                            } else {
                                return false;
                            }
                            return true;
                        });
}

}  // namespace tavrel::core
