/*
 * Turns a KnxError into text: the row for its kind gives a template, and the named holes in it are
 * filled from the error's members.
 */
#include "core/error.hpp"

#include "core/message.hpp"

namespace tavrel::core {
namespace {

using Kind = KnxError::Kind;

// "{reason}", "{needed}", "{got}" and "{service}" are the members that fill them.
constexpr MessageRow<Kind> kEntries[] = {
    {Kind::InvalidAddress, "invalid address: {reason}"},
    {Kind::BufferTooShort, "buffer too short: needed {needed} bytes, got {got}"},
    {Kind::InvalidFrame, "invalid frame: {reason}"},
    {Kind::UnsupportedServiceType, "unsupported service type: 0x{service}"},
};
// Compilation fails unless in_kind_order accepts the table.
static_assert(in_kind_order(kEntries));

}  // namespace

// Example: BufferTooShort with needed 6 and got 2 gives "buffer too short: needed 6 bytes, got 2".
std::string KnxError::display() const {
    return fill_holes(row_of(kEntries, kind).message, text_hole("reason", reason),
                      decimal_hole("needed", needed), decimal_hole("got", got),
                      hex_hole("service", service_type, 4, false));
}

}  // namespace tavrel::core
