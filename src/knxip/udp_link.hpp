// The datagram link: a UDP socket bound on a client's runtime, with the gateway it talks to. Every
// socket failure is reported once, as an error code, and never retried or interpreted. Discovery
// uses it too, its peer being where the search goes.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/address_v4.hpp>
#include <asio/ip/udp.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <utility>

#include "knxip/error.hpp"
#include "knxip/link.hpp"

namespace tavrel::knxip {

// The local address the system would send from towards `remote` (its route's source), without
// sending anything; nullopt when there is no route.
std::optional<asio::ip::address_v4> source_address_towards(asio::io_context& context,
                                                           const Endpoint& remote);

class UdpLink final : public Link {
  public:
    // Opens a socket of `local`'s family on `executor` and binds it to `local` (port 0: the system
    // picks one). No address-reuse option is set.
    static std::expected<UdpLink, KnxIpError> bind(const asio::any_io_executor& executor,
                                                   const Endpoint& local, const Endpoint& peer);
    // The same on the executor of the calling coroutine.
    static asio::awaitable<std::expected<UdpLink, KnxIpError>> bind(Endpoint local, Endpoint peer);

    UdpLink(UdpLink&&) noexcept = default;
    UdpLink& operator=(UdpLink&&) noexcept = default;

    // The address the system actually bound (the real port when 0 was asked for).
    std::expected<Endpoint, KnxIpError> local_addr() const;
    std::expected<void, KnxIpError> set_broadcast(bool on);

    const Endpoint& peer() const override { return peer_; }
    std::error_code send(core::Octets frame) override { return send_to(frame, peer_); }
    std::error_code send_to(core::Octets frame, const Endpoint& to) override;
    asio::awaitable<std::expected<Inbound, std::error_code>> receive(
        std::span<std::uint8_t> buffer) override;
    void cancel() override;
    void close() override;

  private:
    UdpLink(asio::ip::udp::socket socket, const Endpoint& peer)
        : socket_(std::move(socket)), peer_(peer) {}

    asio::ip::udp::socket socket_;
    Endpoint peer_;
};

}  // namespace tavrel::knxip
