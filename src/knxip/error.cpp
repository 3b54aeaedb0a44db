#include "knxip/error.hpp"

#include <asio/error.hpp>

#include "core/message.hpp"

namespace tavrel::knxip {

KnxIpError KnxIpError::io(std::error_code error) {
    KnxIpError e(Kind::Io);
    // Asio reports operating-system errors in a category of its own; fold them into the standard
    // one so the display and comparisons treat every OS error alike.
    if (error.category() == asio::error::get_system_category()) {
        error = std::error_code(error.value(), std::system_category());
    }
    e.io_ = error;
    return e;
}

KnxIpError KnxIpError::core(core::KnxError error) {
    KnxIpError e(Kind::Core);
    e.core_ = error;
    return e;
}

KnxIpError KnxIpError::gateway_status(std::uint8_t status) {
    KnxIpError e(Kind::GatewayStatus);
    e.status_ = status;
    return e;
}

KnxIpError KnxIpError::reconnect_attempts_exhausted(std::size_t attempts) {
    KnxIpError e(Kind::ReconnectAttemptsExhausted);
    e.attempts_ = attempts;
    return e;
}

KnxIpError KnxIpError::invalid_response(std::string_view reason) {
    KnxIpError e(Kind::InvalidResponse);
    e.reason_ = reason;
    return e;
}

namespace {

using Kind = KnxIpError::Kind;

// "{io}" is the system's text with its number, "{core}" the frame fault's display text;
// "{status}", "{attempts}" and "{reason}" are the members that fill them.
constexpr core::MessageRow<Kind> kEntries[] = {
    {Kind::Io, "{io}"},
    {Kind::Core, "{core}"},
    {Kind::Timeout, "operation timed out"},
    {Kind::AckTimeout, "tunnel ACK timed out"},
    {Kind::HeartbeatTimeout, "tunnel heartbeat timed out"},
    {Kind::DisconnectTimeout, "tunnel disconnect timed out"},
    {Kind::GatewayStatus, "gateway returned status 0x{status}"},
    {Kind::ReceiveLoopStopped, "tunnel receive loop stopped"},
    {Kind::UnsupportedIpv6, "IPv6 is not supported for KNXnet/IP tunneling"},
    {Kind::ReconnectAttemptsExhausted,
     "tunnel reconnect attempts exhausted after {attempts} attempts"},
    {Kind::InvalidResponse, "invalid KNXnet/IP response: {reason}"},
    {Kind::MonitorLagged, "monitor event stream lagged"},
};
static_assert(core::in_kind_order(kEntries));

}  // namespace

std::string KnxIpError::display() const {
    const core::Hole io{"io", [this](std::string& out) {
                            out += io_.message();
                            // Errors that came from the operating system carry their number, as
                            // users expect to look it up; errors of other categories have none.
                            if (io_.category() == std::system_category() ||
                                io_.category() == std::generic_category()) {
                                out += " (os error ";
                                out += std::to_string(io_.value());
                                out += ')';
                            }
                        }};
    return core::fill_holes(
        core::row_of(kEntries, kind_).message, io, core::shown_hole("core", core_),
        core::hex_hole("status", status_, 2, false), core::decimal_hole("attempts", attempts_),
        core::text_hole("reason", reason_));
}

}  // namespace tavrel::knxip
