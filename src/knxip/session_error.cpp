/*
 * Turns each SessionFault kind into a stable code and a readable message, using a constant table
 * indexed by the kind's numeric value and checked at compile time. The builders attach a gateway
 * status byte or an I/O error code to a kind, and connect_refused picks the kind from a
 * connect-response status. message either describes the I/O error, adding the OS error number, or
 * takes the table text and appends the status in hex for kinds that name one.
 */
#include "knxip/session_error.hpp"

#include <array>
#include <asio/error.hpp>
#include <cstdio>

namespace tavrel::knxip {

namespace {

struct FaultText {
    SessionFault kind;
    std::string_view code;
    std::string_view message;  // a status, where the kind has one, is appended as " (0x..)"
    // Set for kinds whose message ends with the gateway status byte.
    bool names_status;
};

// Rows must follow SessionFault's numeric order. The Io row's message stays empty because
// message() builds the Io text from the error code instead.
constexpr std::array kFaults = {
    FaultText{SessionFault::Timeout, "transport/timeout", "operation timed out", false},
    FaultText{SessionFault::NoMoreConnections, "transport/no-more-connections",
              "the gateway has no free tunnelling connection", true},
    FaultText{SessionFault::NoMoreUniqueConnections, "transport/no-more-unique-connections",
              "the gateway has no free connection for another individual address", true},
    FaultText{SessionFault::ConnectionType, "transport/connection-type",
              "the gateway does not support tunnelling connections", true},
    FaultText{SessionFault::ConnectionOption, "transport/connection-option",
              "the gateway does not support the requested connection option", true},
    FaultText{SessionFault::TunnellingLayer, "transport/tunnelling-layer",
              "the gateway does not support the link-layer tunnel", true},
    FaultText{SessionFault::GatewayStatus, "transport/gateway-status", "gateway returned status",
              true},
    FaultText{SessionFault::InvalidResponse, "transport/invalid-response",
              "invalid KNXnet/IP response: unreadable connect response", false},
    FaultText{SessionFault::Io, "transport/io", "", false},
    FaultText{SessionFault::AckTimeout, "transport/ack-timeout", "tunnel ACK timed out", false},
    FaultText{SessionFault::NotConnected, "transport/not-connected",
              "the tunnel has lost its connection; nothing was sent", false},
    FaultText{SessionFault::Closed, "transport/closed", "the session is closed", false},
    FaultText{SessionFault::DisconnectedByGateway, "transport/disconnected-by-gateway",
              "the gateway closed the tunnel", false},
    FaultText{SessionFault::HeartbeatTimeout, "transport/heartbeat-timeout",
              "tunnel heartbeat timed out", false},
    FaultText{SessionFault::HeartbeatStatus, "transport/heartbeat-status",
              "the gateway answered the heartbeat with an error status", true},
    FaultText{SessionFault::UnsupportedIpv6, "transport/unsupported-ipv6",
              "IPv6 is not supported for KNXnet/IP tunneling", false},
    FaultText{SessionFault::InvalidTelegram, "transport/core",
              "the group telegram cannot be built from this payload", false},
};

constexpr const FaultText& text_of(SessionFault kind) {
    // Indexing by the enum value is correct only because table_in_order holds at compile time.
    return kFaults[static_cast<std::size_t>(kind)];
}

// The table is indexed by kind; a row out of place would give a kind another's code.
constexpr bool table_in_order() {
    for (std::size_t i = 0; i < kFaults.size(); ++i) {
        if (static_cast<std::size_t>(kFaults[i].kind) != i) return false;
    }
    return true;
}
static_assert(table_in_order());

}  // namespace

SessionError SessionError::with_status(SessionFault kind, std::uint8_t status) {
    SessionError error(kind);
    error.status_ = status;
    return error;
}

SessionError SessionError::io(std::error_code error) {
    // Asio reports operating-system errors in a category of its own; fold them into the standard
    // one so every OS error reads alike.
    if (error.category() == asio::error::get_system_category()) {
        // Only the category changes; the numeric value is kept.
        error = std::error_code(error.value(), std::system_category());
    }
    SessionError result(SessionFault::Io);
    result.io_ = error;
    return result;
}

SessionError SessionError::connect_refused(std::uint8_t status) {
    // The listed statuses get kinds of their own, and any other falls back to GatewayStatus; every
    // path keeps the status byte, for example 0x24 gives NoMoreConnections with status 0x24.
    switch (status) {
        case 0x22:
            return with_status(SessionFault::ConnectionType, status);
        case 0x23:
            return with_status(SessionFault::ConnectionOption, status);
        case 0x24:
            return with_status(SessionFault::NoMoreConnections, status);
        case 0x25:
            return with_status(SessionFault::NoMoreUniqueConnections, status);
        case 0x29:
            return with_status(SessionFault::TunnellingLayer, status);
        default:
            return with_status(SessionFault::GatewayStatus, status);
    }
}

std::string_view SessionError::code() const {
    return text_of(kind_).code;
}

std::string SessionError::message() const {
    const FaultText& text = text_of(kind_);
    if (kind_ == SessionFault::Io) {
        std::string message = io_.message();
        // For example, a system error of value 5 reads as its text followed by " (os error 5)";
        // errors of other categories get their text alone.
        if (io_.category() == std::system_category() || io_.category() == std::generic_category()) {
            message += " (os error " + std::to_string(io_.value()) + ")";
        }
        return message;
    }
    std::string message(text.message);
    // " 0x%02x" writes at most five characters plus the terminator for a byte, so hex[8] suffices.
    // GatewayStatus with status 0x0a gives "gateway returned status 0x0a"; NoMoreConnections with
    // 0x24 gives its text followed by " (status 0x24)".
    if (text.names_status) {
        char hex[8];
        std::snprintf(hex, sizeof hex, " 0x%02x", static_cast<unsigned>(status_));
        message += kind_ == SessionFault::GatewayStatus ? std::string(hex)
                                                        : " (status" + std::string(hex) + ")";
    }
    return message;
}

}  // namespace tavrel::knxip
