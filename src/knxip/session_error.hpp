// Why a tunnel or router session refused an operation or ended. Each kind has one code and one
// text, read from a single table; the codes are the "transport/..." codes Python users catch.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

namespace tavrel::knxip {

enum class SessionFault : std::uint8_t {
    Timeout,                  // no answer to CONNECT_REQUEST, or no send slot in time
    NoMoreConnections,        // connect refused with status 0x24
    NoMoreUniqueConnections,  // connect refused with status 0x25
    ConnectionType,           // connect refused with status 0x22
    ConnectionOption,         // connect refused with status 0x23
    TunnellingLayer,          // connect refused with status 0x29
    GatewayStatus,            // connect refused with any other status
    InvalidResponse,          // a CONNECT_RESPONSE we cannot read
    Io,                       // a socket failed
    AckTimeout,               // a TUNNELLING_REQUEST stayed unacknowledged after its repeat
    NotConnected,             // the session had already lost its connection; nothing was sent
    Closed,                   // the session was closed
    DisconnectedByGateway,    // the gateway sent DISCONNECT_REQUEST for our channel
    HeartbeatTimeout,         // three CONNECTIONSTATE_REQUESTs in a row went unanswered
    HeartbeatStatus,          // a CONNECTIONSTATE_RESPONSE carried an error status
    UnsupportedIpv6,          // an address that is not IPv4
    InvalidTelegram,          // the telegram cannot be built (payload form or size)
};

class SessionError {
  public:
    explicit SessionError(SessionFault kind) : kind_(kind) {}
    static SessionError with_status(SessionFault kind, std::uint8_t status);
    static SessionError io(std::error_code error);

    // The connect refusal that names `status`: its own kind where one exists, else GatewayStatus.
    static SessionError connect_refused(std::uint8_t status);

    SessionFault kind() const { return kind_; }
    std::uint8_t status() const { return status_; }
    const std::error_code& io_error() const { return io_; }

    std::string_view code() const;
    std::string message() const;

    friend bool operator==(const SessionError&, const SessionError&) = default;

  private:
    SessionFault kind_;
    std::uint8_t status_ = 0;
    std::error_code io_;
};

}  // namespace tavrel::knxip
