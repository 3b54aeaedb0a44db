// The one error type of the KNXnet/IP client: twelve kinds, each with a fixed display text that
// users read unchanged (the write bridge, src/compose, turns it into a "transport/..." refusal).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include "core/error.hpp"

namespace tavrel::knxip {

class KnxIpError {
  public:
    enum class Kind : std::uint8_t {
        Io,
        Core,
        Timeout,
        AckTimeout,
        HeartbeatTimeout,
        DisconnectTimeout,
        GatewayStatus,
        ReceiveLoopStopped,
        UnsupportedIpv6,
        ReconnectAttemptsExhausted,
        InvalidResponse,
        MonitorLagged,
    };

    static KnxIpError io(std::error_code error);
    static KnxIpError core(core::KnxError error);
    static KnxIpError timeout() { return KnxIpError(Kind::Timeout); }
    static KnxIpError ack_timeout() { return KnxIpError(Kind::AckTimeout); }
    static KnxIpError heartbeat_timeout() { return KnxIpError(Kind::HeartbeatTimeout); }
    static KnxIpError disconnect_timeout() { return KnxIpError(Kind::DisconnectTimeout); }
    static KnxIpError gateway_status(std::uint8_t status);
    static KnxIpError receive_loop_stopped() { return KnxIpError(Kind::ReceiveLoopStopped); }
    static KnxIpError unsupported_ipv6() { return KnxIpError(Kind::UnsupportedIpv6); }
    static KnxIpError reconnect_attempts_exhausted(std::size_t attempts);
    // `reason` must be a static text.
    static KnxIpError invalid_response(std::string_view reason);
    static KnxIpError monitor_lagged() { return KnxIpError(Kind::MonitorLagged); }

    Kind kind() const { return kind_; }
    const std::error_code& io_error() const { return io_; }     // Io
    const core::KnxError& core_error() const { return core_; }  // Core
    std::uint8_t status() const { return status_; }             // GatewayStatus
    std::size_t attempts() const { return attempts_; }          // ReconnectAttemptsExhausted
    std::string_view reason() const { return reason_; }         // InvalidResponse

    std::string display() const;

  private:
    explicit KnxIpError(Kind kind) : kind_(kind) {}

    Kind kind_;
    std::error_code io_;
    core::KnxError core_{core::KnxError::Kind::InvalidFrame, {}};
    std::uint8_t status_ = 0;
    std::size_t attempts_ = 0;
    std::string_view reason_;
};

}  // namespace tavrel::knxip
