// The seam under a tunnel: whole KNXnet/IP frames to and from one gateway, whatever carries them.
// Today's only link is UDP datagrams (udp_link.hpp); a stream link (KNXnet/IP over TCP) would cut
// the stream into frames by the header's total length and take the same place, so the tunnels
// above never learn which one they run on.
//
// Threading contract: a link belongs to one runtime. One `receive` may wait while `send` is called
// from the runtime's threads; `cancel` and `close` are called on the thread (or strand) that runs
// the receive, so they never race it.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <system_error>

#include "core/bytes.hpp"

namespace tavrel::knxip {

using Endpoint = asio::ip::udp::endpoint;

// Room for any datagram we take: no KNXnet/IP datagram a gateway or router sends is larger than
// an Ethernet frame.
inline constexpr std::size_t kDatagramBuffer = 1500;

class Link {
  public:
    struct Inbound {
        std::size_t length;  // cut to the buffer's size when the frame was larger
        Endpoint sender;     // a stream link's is always its peer
    };

    virtual ~Link() = default;

    // Where `send` goes: the gateway's control endpoint.
    virtual const Endpoint& peer() const = 0;
    // One whole frame to the peer, or (a datagram link's answer to whoever asked) to `to`. Never
    // waits for the peer.
    virtual std::error_code send(core::Octets frame) = 0;
    virtual std::error_code send_to(core::Octets frame, const Endpoint& to) = 0;
    // The next whole frame, into `buffer`. No time limit of its own: bound it with `until`
    // (runtime.hpp); the wait is cancellable.
    virtual asio::awaitable<std::expected<Inbound, std::error_code>> receive(
        std::span<std::uint8_t> buffer) = 0;
    // Ends a waiting receive with operation_aborted; the link stays usable.
    virtual void cancel() = 0;
    virtual void close() = 0;

  protected:
    Link() = default;
    Link(const Link&) = default;
    Link& operator=(const Link&) = default;
};

}  // namespace tavrel::knxip
