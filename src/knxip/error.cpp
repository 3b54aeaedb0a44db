#include "knxip/error.hpp"

#include <asio/error.hpp>
#include <cstdio>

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

std::string KnxIpError::display() const {
    switch (kind_) {
        case Kind::Io: {
            std::string text = io_.message();
            // Errors that came from the operating system carry their number, as users expect to
            // look it up; errors of other categories have none.
            if (io_.category() == std::system_category() ||
                io_.category() == std::generic_category()) {
                text += " (os error " + std::to_string(io_.value()) + ")";
            }
            return text;
        }
        case Kind::Core:
            return core_.display();
        case Kind::Timeout:
            return "operation timed out";
        case Kind::AckTimeout:
            return "tunnel ACK timed out";
        case Kind::HeartbeatTimeout:
            return "tunnel heartbeat timed out";
        case Kind::DisconnectTimeout:
            return "tunnel disconnect timed out";
        case Kind::GatewayStatus: {
            char hex[3];
            std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned>(status_));
            return "gateway returned status 0x" + std::string(hex);
        }
        case Kind::ReceiveLoopStopped:
            return "tunnel receive loop stopped";
        case Kind::UnsupportedIpv6:
            return "IPv6 is not supported for KNXnet/IP tunneling";
        case Kind::ReconnectAttemptsExhausted:
            return "tunnel reconnect attempts exhausted after " + std::to_string(attempts_) +
                   " attempts";
        case Kind::InvalidResponse:
            return "invalid KNXnet/IP response: " + std::string(reason_);
        case Kind::MonitorLagged:
            return "monitor event stream lagged";
    }
    return {};
}

}  // namespace tavrel::knxip
