/*
 * Checks the display text of each KnxIpError kind, then binds real UdpLink sockets on a started
 * Runtime. Those tests cover port reporting, OS bind failures, and a datagram exchange that
 * truncates into a short buffer and gives up at a deadline.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "knxip/error.hpp"
#include "knxip/runtime.hpp"
#include "knxip/udp_link.hpp"

namespace tavrel::knxip {
namespace {

using asio::ip::make_address_v4;

TEST(KnxIpError, DisplayTexts) {
    // Gateway statuses render as two lowercase hex digits, for example 0xAB becomes "0xab". Io
    // errors render as the strerror text followed by " (os error N)".
    const std::pair<KnxIpError, std::string> cases[] = {
        {KnxIpError::core(core::KnxError::buffer_too_short(6, 5)),
         "buffer too short: needed 6 bytes, got 5"},
        {KnxIpError::timeout(), "operation timed out"},
        {KnxIpError::ack_timeout(), "tunnel ACK timed out"},
        {KnxIpError::heartbeat_timeout(), "tunnel heartbeat timed out"},
        {KnxIpError::disconnect_timeout(), "tunnel disconnect timed out"},
        {KnxIpError::gateway_status(0x21), "gateway returned status 0x21"},
        {KnxIpError::gateway_status(0x05), "gateway returned status 0x05"},
        {KnxIpError::gateway_status(0xAB), "gateway returned status 0xab"},
        {KnxIpError::receive_loop_stopped(), "tunnel receive loop stopped"},
        {KnxIpError::unsupported_ipv6(), "IPv6 is not supported for KNXnet/IP tunneling"},
        {KnxIpError::reconnect_attempts_exhausted(3),
         "tunnel reconnect attempts exhausted after 3 attempts"},
        {KnxIpError::invalid_response("expected connect response"),
         "invalid KNXnet/IP response: expected connect response"},
        {KnxIpError::monitor_lagged(), "monitor event stream lagged"},
        {KnxIpError::io(std::error_code(EADDRINUSE, std::system_category())),
         std::string(std::strerror(EADDRINUSE)) + " (os error " + std::to_string(EADDRINUSE) + ")"},
    };
    for (const auto& [error, text] : cases) {
        EXPECT_EQ(error.display(), text) << "kind " << static_cast<int>(error.kind());
        // Rendering has no side effects, so a second call yields the same text.
        EXPECT_EQ(error.display(), text) << "rendering twice changes nothing";
    }
}

TEST(UdpLink, BindReportsRealPortAndTakenPortFailsWithOsText) {
    auto runtime = Runtime::start(1);
    ASSERT_TRUE(runtime);
    auto& rt = **runtime;
    const Endpoint nowhere;
    // Port 0 lets the operating system choose the port, which local_addr must then report. The
    // default peer is not used in this test.
    auto first = UdpLink::bind(rt.executor(), Endpoint(make_address_v4("0.0.0.0"), 0), nowhere);
    ASSERT_TRUE(first);
    auto bound = first->local_addr();
    ASSERT_TRUE(bound);
    EXPECT_EQ(bound->address().to_string(), "0.0.0.0");
    EXPECT_NE(bound->port(), 0);

    // The first link still holds that port, so the second bind fails with EADDRINUSE, reported as
    // kind Io.
    auto second =
        UdpLink::bind(rt.executor(), Endpoint(make_address_v4("0.0.0.0"), bound->port()), nowhere);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind(), KnxIpError::Kind::Io);
    EXPECT_EQ(second.error().display(), std::string(std::strerror(EADDRINUSE)) + " (os error " +
                                            std::to_string(EADDRINUSE) + ")");
}

TEST(UdpLink, SendsReceivesAndCutsOversizedDatagrams) {
    auto runtime = Runtime::start(2);
    ASSERT_TRUE(runtime);
    auto& rt = **runtime;
    // b is bound first so that its real address can become a's peer.
    auto b = UdpLink::bind(rt.executor(), Endpoint(make_address_v4("127.0.0.1"), 0), Endpoint());
    ASSERT_TRUE(b);
    auto a =
        UdpLink::bind(rt.executor(), Endpoint(make_address_v4("127.0.0.1"), 0), *b->local_addr());
    ASSERT_TRUE(a);
    EXPECT_EQ(a->peer(), *b->local_addr());
    const std::uint8_t octets[] = {1, 2, 3, 4, 5};
    // send returns an error code that is false on success, and its message is printed if it is
    // not.
    auto sent = a->send(octets);
    ASSERT_FALSE(sent) << sent.message();
    // The 5-octet datagram lands in a 3-octet buffer. The length reported is 3, small[2] holds the
    // third octet, and the rest is dropped.
    std::uint8_t small[3] = {};
    auto got = rt.block_on(until(Clock::now() + std::chrono::seconds(2), b->receive(small)));
    ASSERT_TRUE(got && *got);
    EXPECT_EQ((*got)->length, 3u);
    EXPECT_EQ((*got)->sender, *a->local_addr());
    EXPECT_EQ(small[2], 3);

    // Nothing more is coming: the deadline ends the wait and cancels the receive.
    auto none = rt.block_on(until(Clock::now() + std::chrono::milliseconds(30), b->receive(small)));
    EXPECT_FALSE(none);
}

}  // namespace
}  // namespace tavrel::knxip
