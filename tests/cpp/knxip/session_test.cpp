// The blocking sessions from several threads at once: sends from two threads, a consumer taking
// telegrams while the runtime thread queues them, close racing a waiting next and send. Built for
// ThreadSanitizer as much as for the outcomes.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "knxip/router_session.hpp"
#include "knxip/tunnel_session.hpp"
#include "udp_peer.hpp"

namespace tavrel::knxip {
namespace {

// Exercises TunnelSession and RouterSession from several threads at once, with a Gateway object
// playing the tunnelling server over a Peer socket on loopback. The Gateway's own thread starts in
// its constructor and loops in serve() until the destructor sets stop_. It answers connect,
// tunnelling and disconnect requests and counts them in atomics the tests read. push() runs on
// whichever thread calls it and paces each indication by the acknowledgement count that serve()
// raises. kChannel is the channel id the tests expect the session to report once connected.
constexpr std::uint8_t kChannel = 0x15;

std::string connect_response() {
    return "06 10 02 06 00 14 15 00 08 01 7F 00 00 01 0E 57 04 04 11 05";
}

// Overwrites octet 8 with the sequence and octet 20 with 0x80 ORed with the value, so value 5
// gives 0x85. Callers keep the value below 64, as push() does by masking with 0x3F.
Buffer indication(std::uint8_t sequence, std::uint8_t value) {
    // L_Data.ind GroupValueWrite from 1.1.9 to 1/2/3 with a 6-bit value.
    Buffer datagram = hex("06 10 04 20 00 15 04 15 00 00 29 00 BC E0 11 09 0A 03 01 00 80");
    datagram[8] = sequence;
    datagram[20] = static_cast<std::uint8_t>(0x80 | value);
    return datagram;
}

// The gateway's side, on a thread of its own: connects, acknowledges every request while
// `acknowledging`, counts what it heard and pushes indications paced by the client's acks.
class Gateway {
  public:
    // serve() starts running inside the constructor, so thread_ is declared after every member it
    // touches. Members are initialised in declaration order.
    Gateway() : thread_([this] { serve(); }) {}
    ~Gateway() {
        stop_ = true;
        thread_.join();
    }

    TunnelSessionOptions options() const {
        TunnelSessionOptions o;
        o.gateway = asio::ip::address_v4::loopback();
        o.port = peer_.port();
        o.ack_timeout = 300ms;
        return o;
    }

    // Pushes `count` indications, each repeated until the client acknowledges it.
    void push(std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            const auto sequence = static_cast<std::uint8_t>(pushed_);
            const std::size_t before = acks_.load();
            // Any acknowledgement counts, whatever sequence it carries. The indication is resent
            // up to 50 times, each followed by up to 20 one-millisecond checks, so an unanswered
            // one is given up after about a second.
            for (int attempt = 0; attempt < 50 && acks_.load() == before; ++attempt) {
                peer_.send(indication(sequence, static_cast<std::uint8_t>(i & 0x3F)));
                for (int wait = 0; wait < 20 && acks_.load() == before; ++wait) {
                    std::this_thread::sleep_for(1ms);
                }
            }
            ++pushed_;
        }
    }

    std::atomic<bool> acknowledging{true};
    std::atomic<std::size_t> requests{0};
    std::atomic<std::size_t> disconnects{0};

  private:
    void serve() {
        while (!stop_) {
            auto heard = peer_.recv(20ms);
            // Datagrams shorter than a header are skipped, and the service is read big-endian at
            // offset 2.
            if (!heard || heard->octets.size() < 6) continue;
            const auto service = core::read_be16(heard->octets, 2);
            switch (service) {
                case core::service::kConnectRequest:
                    peer_.send(connect_response());
                    break;
                case core::service::kTunnellingRequest:
                    ++requests;
                    // With acknowledging off, the request is still counted, which lets a test know
                    // a send is in flight while it stays unacknowledged.
                    if (acknowledging) {
                        Buffer ack = hex("06 10 04 21 00 0A 04 15 00 00");
                        ack[8] = heard->octets[8];
                        peer_.send(ack);
                    }
                    break;
                case core::service::kTunnellingAck:
                    ++acks_;
                    break;
                case core::service::kDisconnectRequest:
                    ++disconnects;
                    peer_.send("06 10 02 0A 00 08 15 00");
                    break;
                default:
                    break;
            }
        }
    }

    Peer peer_;
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> acks_{0};
    std::size_t pushed_ = 0;
    std::thread thread_;
};

std::size_t telegrams_in(const std::vector<SessionEvent>& events) {
    std::size_t count = 0;
    for (const auto& event : events) count += event.kind == SessionEvent::Kind::Telegram;
    return count;
}

TEST(TunnelSession, SendsFromTwoThreadsWhileAConsumerTakesTelegrams) {
    Gateway gateway;
    auto session = TunnelSession::open(gateway.options());
    ASSERT_TRUE(session) << session.error().message();
    EXPECT_EQ((*session)->channel(), kChannel);

    std::atomic<std::size_t> taken{0};
    std::thread consumer([&] {
        // A next that finds nothing returns an empty batch, as the router test shows. So the loop
        // keeps polling until next fails or 40 telegrams are taken.
        while (auto batch = (*session)->next(64, 50ms)) {
            taken += telegrams_in(*batch);
            if (taken == 40) break;
        }
    });
    auto sender = [&] {
        for (int i = 0; i < 25; ++i) {
            auto sent = (*session)->send(core::GroupApci::Write, core::GroupAddress::from_raw(1),
                                         core::GroupPayload::optimized(1), 5s);
            EXPECT_TRUE(sent) << sent.error().message();
        }
    };
    std::thread first(sender);
    std::thread second(sender);
    gateway.push(40);
    first.join();
    second.join();
    consumer.join();
    EXPECT_EQ(taken, 40u);
    // Two threads times 25 sends. The count matches only if each request reached the gateway once.
    EXPECT_EQ(gateway.requests, 50u);
    const TunnelStats stats = (*session)->stats();
    EXPECT_EQ(stats.sent, 50u);
    EXPECT_EQ(stats.received, 40u);
    (*session)->close();
    // Checked right after close returns, so the gateway has answered the disconnect by then.
    EXPECT_EQ(gateway.disconnects, 1u);
}

TEST(TunnelSession, CloseWakesAWaitingNextAndSend) {
    Gateway gateway;
    auto options = gateway.options();
    options.ack_timeout = 10s;
    auto session = TunnelSession::open(options);
    ASSERT_TRUE(session);
    gateway.acknowledging = false;
    std::optional<SessionError> send_error;
    // The gateway no longer acknowledges and the ack timeout is 10 s, so this send stays waiting.
    // The test waits for the gateway to count its request before closing, so close meets a send
    // already in flight.
    std::thread sender([&] {
        auto sent = (*session)->send(core::GroupApci::Read, core::GroupAddress::from_raw(1),
                                     core::GroupPayload::absent(), 10s);
        if (!sent) send_error = sent.error();
    });
    bool ended = false;
    std::thread consumer([&] {
        while (auto batch = (*session)->next(64, 10s)) {
        }
        ended = true;
    });
    while (gateway.requests == 0) std::this_thread::sleep_for(1ms);
    (*session)->close();
    sender.join();
    consumer.join();
    ASSERT_TRUE(send_error);
    // close fails the pending send with this code rather than letting its 10 s timeout run out.
    EXPECT_EQ(send_error->code(), "transport/closed");
    EXPECT_TRUE(ended);
    EXPECT_FALSE((*session)->connected());
    (*session)->close();
}

TEST(TunnelSession, AWithheldAcknowledgementIsReleasedByTheConsumer) {
    Gateway gateway;
    auto options = gateway.options();
    // With room for one telegram, the test expects the session to hold back acknowledgements until
    // the consumer takes what is queued. push() resends until acknowledged, so all three arrive
    // and none are dropped.
    options.monitor_capacity = 1;
    options.ack_timeout = 2s;
    auto session = TunnelSession::open(options);
    ASSERT_TRUE(session);
    std::thread pusher([&] { gateway.push(3); });
    std::size_t taken = 0;
    while (taken < 3) {
        auto batch = (*session)->next(64, 5s);
        ASSERT_TRUE(batch);
        taken += telegrams_in(*batch);
    }
    pusher.join();
    const TunnelStats stats = (*session)->stats();
    EXPECT_EQ(stats.received, 3u);
    EXPECT_EQ(stats.dropped, 0u);
}

// Listener and sender share the same group, port and options, with multicast loopback on so both
// sockets on this host see the group traffic.
TEST(RouterSession, SendsAndHearsOnTheGroupAndCloseEndsNext) {
    RouterSessionOptions options;
    options.group = asio::ip::make_address_v4("239.7.7.7");
    options.port = 47123;
    options.local_ip = asio::ip::address_v4::loopback();
    options.loopback = true;
    auto listener = RouterSession::open(options);
    ASSERT_TRUE(listener) << listener.error().message();
    auto sender = RouterSession::open(options);
    ASSERT_TRUE(sender) << sender.error().message();
    std::atomic<std::size_t> heard{0};
    std::thread consumer([&] {
        while (auto batch = (*listener)->next(64, 10s)) heard += telegrams_in(*batch);
    });
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE((*sender)->send(core::GroupApci::Write, core::GroupAddress::from_raw(2),
                                    core::GroupPayload::octets({1, 2})));
    }
    // Waits up to 500 times 5 ms, 2.5 s in all, for all 20 before close ends the consumer's next.
    for (int wait = 0; wait < 500 && heard < 20; ++wait) std::this_thread::sleep_for(5ms);
    (*listener)->close();
    consumer.join();
    EXPECT_EQ(heard, 20u);
    // The sender never hears itself.
    auto own = (*sender)->next(64, 0ms);
    // A zero wait returns at once, and with nothing queued the result is an empty batch, not an
    // error.
    ASSERT_TRUE(own);
    EXPECT_TRUE(own->empty());
}

}  // namespace
}  // namespace tavrel::knxip
