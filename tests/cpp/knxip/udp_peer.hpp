// A plain blocking UDP socket on 127.0.0.1 that tests drive as a gateway, and the hex helpers
// their expected octets are written with.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "../core/hex.hpp"
#include "core/knxnetip.hpp"
#include "knxip/link.hpp"

namespace tavrel::knxip {
namespace {

using namespace std::chrono_literals;
using core::Buffer;

using test::hex;
using test::to_hex;

// Formats a port as two hex octets, high byte first as on the wire, so it can be spliced into
// expected hex text; port 3671 (0x0E57) gives "0E 57".
[[maybe_unused]] std::string port_hex(std::uint16_t port) {
    char text[8];
    std::snprintf(text, sizeof text, "%02X %02X", port >> 8, port & 0xFF);
    return text;
}

// A plain blocking UDP socket on 127.0.0.1 playing the gateway.
class Peer {
  public:
    // Binding to port 0 lets the kernel choose a free port, which getsockname then reads back into
    // port_ so tests can aim the code under test at it.
    Peer() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
    }
    ~Peer() { ::close(fd_); }
    // A copy would hold the same fd_ and close it again in its destructor.
    Peer(const Peer&) = delete;

    Endpoint endpoint() const { return Endpoint(asio::ip::address_v4::loopback(), port_); }
    std::uint16_t port() const { return port_; }

    struct Heard {
        Buffer octets;
        std::uint16_t from_port;
    };
    // Waits up to wait for a datagram; a timeout or poll error yields nullopt. The 2048-byte
    // buffer is cut down to the received length, and the sender's port is kept so a later send
    // without a port replies to it.
    std::optional<Heard> recv(std::chrono::milliseconds wait = 2000ms) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return std::nullopt;
        Buffer buffer(2048);
        sockaddr_in from{};
        socklen_t len = sizeof from;
        auto n = ::recvfrom(fd_, buffer.data(), buffer.size(), 0,
                            reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) return std::nullopt;
        buffer.resize(static_cast<std::size_t>(n));
        last_from_ = ntohs(from.sin_port);
        return Heard{buffer, last_from_};
    }
    // A to_port of 0 means reply to whoever last sent to this peer.
    void send(const Buffer& octets, std::uint16_t to_port = 0) const {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(to_port ? to_port : last_from_.load());
        ::sendto(fd_, octets.data(), octets.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    void send(std::string_view text, std::uint16_t to_port = 0) const { send(hex(text), to_port); }
    // Returns 0 until recv has heard something.
    std::uint16_t client_port() const { return last_from_; }

  private:
    int fd_;
    std::uint16_t port_ = 0;
    // Written by whichever thread receives, read by whichever sends.
    std::atomic<std::uint16_t> last_from_{0};
};

}  // namespace
}  // namespace tavrel::knxip
