// The tunnel against a gateway this test drives by hand on 127.0.0.1.
#include "knxip/tunnel.hpp"

#include "udp_peer.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <sstream>
#include <string>
#include <thread>

namespace tavrel::knxip {
namespace {

using namespace std::chrono_literals;
using core::Buffer;
using core::GroupAddress;
using core::GroupPayload;
using core::IndividualAddress;
using Kind = KnxIpError::Kind;

// Writes the channel as two upper-case hex digits into a fixed prefix and appends crd as the final
// octets, so tests can vary those without writing the whole datagram.
std::string connect_response(std::uint8_t channel, std::string_view crd = "04 04 11 05") {
    char head[64];
    std::snprintf(head, sizeof head, "06 10 02 06 00 14 %02X 00 08 01 7F 00 00 01 0E 57 ", channel);
    return head + std::string(crd);
}

// Each test gets a fresh two-thread Runtime and a Peer acting as the gateway. runtime_ is declared
// last, so it is destroyed before gateway_.
class TunnelTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto started = Runtime::start(2);
        ASSERT_TRUE(started);
        runtime_ = std::move(*started);
    }

    TunnelOptions options(Clock::duration ack_timeout = 300ms) const {
        TunnelOptions o;
        o.ack_timeout = ack_timeout;
        o.server_control_endpoint = gateway_.endpoint();
        return o;
    }

    std::future<std::expected<TunnelClient, KnxIpError>> start_connect(TunnelOptions o) {
        // std::async runs the blocking connect on another thread so the test thread is free to
        // play the gateway. o is captured by value because the task outlives this call.
        return std::async(std::launch::async, [this, o] {
            return runtime_->block_on(TunnelClient::connect_with_options(o));
        });
    }

    // Connects with the gateway answering channel 0x15 and address 1.1.5.
    std::optional<TunnelClient> connected(TunnelOptions o) {
        // The request is received before the response goes out, as in a real exchange. On failure
        // an expectation is recorded and nullopt returned, so callers ASSERT on the result.
        auto pending = start_connect(o);
        auto request = gateway_.recv();
        EXPECT_TRUE(request);
        if (!request) return std::nullopt;
        gateway_.send(connect_response(0x15));
        auto client = pending.get();
        EXPECT_TRUE(client) << client.error().display();
        if (!client) return std::nullopt;
        return std::move(*client);
    }

    template <class T>
    T run(asio::awaitable<T> op) {
        return runtime_->block_on(std::move(op));
    }

    // Runs `op` while the gateway acts; returns the op's result.
    template <class T, class Gateway>
    T run_with(asio::awaitable<T> op, Gateway gateway) {
        // op is captured by reference, which holds because pending.get() below waits for the task
        // before op goes out of scope. A failed ASSERT inside the gateway callable only leaves
        // that callable, and the wait still happens.
        auto pending =
            std::async(std::launch::async, [&] { return runtime_->block_on(std::move(op)); });
        gateway();
        return pending.get();
    }

    MonitorItem next(TunnelMonitor& m, Clock::duration wait = 1s) {
        // Turns the relative wait into the absolute deadline that next() takes.
        return run(m.next(Clock::now() + wait));
    }

    Peer gateway_;
    std::unique_ptr<Runtime> runtime_;
};

TEST_F(TunnelTest, ConnectAnnouncesBoundAddressAndReadsAssignment) {
    auto pending = start_connect(options());
    auto request = gateway_.recv();
    ASSERT_TRUE(request);
    // The announced endpoints must carry the port the request actually came from, and that port
    // must not be zero.
    const std::string port = port_hex(request->from_port);
    EXPECT_NE(request->from_port, 0);
    EXPECT_EQ(to_hex(request->octets), "06 10 02 05 00 1A 08 01 00 00 00 00 " + port +
                                           " 08 01 00 00 00 00 " + port + " 04 04 02 00");
    gateway_.send(connect_response(0x15, "04 04 11 FA"));
    auto client = pending.get();
    ASSERT_TRUE(client) << client.error().display();
    EXPECT_EQ(client->channel_id(), 0x15);
    EXPECT_EQ(client->individual_address().display(), "1.1.250");
    // A direct success leaves no lifecycle events and the first sequence number unused.
    EXPECT_TRUE(client->lifecycle_events().empty());
    EXPECT_EQ(client->next_sequence(), 0);
}

TEST_F(TunnelTest, ConnectAnnouncesConfiguredControlEndpoint) {
    auto o = options();
    o.control_endpoint = Endpoint(asio::ip::make_address_v4("192.168.1.50"), 3671);
    o.local_bind_endpoint = Endpoint(asio::ip::address_v4::loopback(), 0);
    auto pending = start_connect(o);
    auto request = gateway_.recv();
    ASSERT_TRUE(request);
    EXPECT_EQ(to_hex(request->octets),
              "06 10 02 05 00 1A 08 01 C0 A8 01 32 0E 57 08 01 7F 00 00 01 " +
                  port_hex(request->from_port) + " 04 04 02 00");
    gateway_.send(connect_response(0x15));
    ASSERT_TRUE(pending.get());
}

TEST_F(TunnelTest, ConnectFailures) {
    struct Case {
        const char* name;
        std::optional<std::string> first_answer;  // nothing: the gateway stays silent
        std::optional<std::string> second_answer;
        Kind kind;
        const char* text;
    };
    // Each case opens its own connect with a 200 ms timeout. In "search response first", a valid
    // connect response follows the wrong service, yet the expected outcome is still the error, so
    // the client fails on the first answer it hears.
    const Case cases[] = {
        {"silent gateway", std::nullopt, std::nullopt, Kind::Timeout, "operation timed out"},
        {"rejected", "06 10 02 06 00 08 00 24", std::nullopt, Kind::InvalidResponse,
         "invalid KNXnet/IP response: connect response rejected"},
        {"truncated", "06 10 02 06 00 07 15", std::nullopt, Kind::InvalidResponse,
         "invalid KNXnet/IP response: truncated connect response"},
        {"search response first", "06 10 02 02 00 06", connect_response(0x15),
         Kind::InvalidResponse, "invalid KNXnet/IP response: expected connect response"},
        {"not a header", "06 11 02 06 00 06", std::nullopt, Kind::Core,
         "invalid frame: invalid KNXnet/IP protocol version"},
    };
    for (const auto& c : cases) {
        auto started = Clock::now();
        auto pending = start_connect(options(200ms));
        ASSERT_TRUE(gateway_.recv()) << c.name;
        if (c.first_answer) gateway_.send(*c.first_answer);
        if (c.second_answer) gateway_.send(*c.second_answer);
        auto result = pending.get();
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error().kind(), c.kind) << c.name;
        EXPECT_EQ(result.error().display(), c.text) << c.name;
        // Only a silent gateway is timed, and it must not fail before the full 200 ms.
        if (!c.first_answer) {
            EXPECT_GE(Clock::now() - started, 200ms) << c.name;
        }
    }
}

TEST_F(TunnelTest, Ipv6EndpointRefusedBeforeAnythingIsSent) {
    const Endpoint v6(asio::ip::make_address_v6("::1"), 0);
    // Each pass puts an IPv6 address in one of the four endpoint fields. The final receive shows
    // no case sent a datagram.
    for (int which = 0; which < 4; ++which) {
        auto o = options();
        if (which == 0) o.local_bind_endpoint = v6;
        if (which == 1)
            o.server_control_endpoint = Endpoint(asio::ip::make_address_v6("::1"), 3671);
        if (which == 2) o.control_endpoint = v6;
        if (which == 3) o.data_endpoint = v6;
        auto result = run(TunnelClient::connect_with_options(o));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind(), Kind::UnsupportedIpv6) << which;
    }
    EXPECT_FALSE(gateway_.recv(50ms));
}

TEST(TunnelWire, ConnectResponseDecoding) {
    // Each input maps either to the decoded channel and address or to the error text shown by
    // display(). The channel is printed in decimal, so 0x15 appears as 21.
    const std::pair<const char*, const char*> cases[] = {
        {"06 10 02 06 00 14 15 00 08 01 7F 00 00 01 0E 57 04 04 11 FA", "21 1.1.250"},
        {"06 10 02 06 00 08 00 24", "invalid KNXnet/IP response: connect response rejected"},
        {"06 10 02 06 00 07 15", "invalid KNXnet/IP response: truncated connect response"},
        {"06 10 02 02 00 08 15 00", "invalid KNXnet/IP response: expected connect response"},
        {"06 10 02 06 00 10 15 00 08 03 7F 00 00 01 0E 57",
         "invalid KNXnet/IP response: connect response has no data endpoint"},
        {"06 10 02 06 00 0E 15 00 08 01 7F 00 00 01",
         "invalid KNXnet/IP response: connect response has no data endpoint"},
        {"06 10 02 06 00 14 15 00 08 01 7F 00 00 01 0E 57 04 03 11 FA",
         "invalid KNXnet/IP response: connect response has no tunnelling connection response "
         "data"},
        {"06 10 02 06 00 12 15 00 08 01 7F 00 00 01 0E 57 04 04",
         "invalid KNXnet/IP response: connect response has no tunnelling connection response "
         "data"},
        {"06 10 02 06 00 14 15", "buffer too short: needed 20 bytes, got 7"},
    };
    for (const auto& [input, outcome] : cases) {
        auto bytes = hex(input);
        auto got = decode_connect_response(bytes);
        std::string text =
            got ? std::to_string(got->channel_id) + " " + got->individual_address.display()
                : got.error().display();
        EXPECT_EQ(text, outcome) << input;
    }
}

TEST(TunnelWire, DatagramComposition) {
    auto frame = core::CemiFrame::group_value_write(IndividualAddress::from_raw(0x1105),
                                                    GroupAddress::from_raw(0x0A03),
                                                    GroupPayload::optimized(1));
    ASSERT_TRUE(frame);
    auto request = encode_tunnelling_request(0x15, 0, *frame);
    ASSERT_TRUE(request);
    EXPECT_EQ(to_hex(*request), "06 10 04 20 00 15 04 15 00 00 11 00 BC E0 11 05 0A 03 01 00 81");

    auto bad = *frame;
    // Changing only the payload to 64 turns the encode into a Core error, while 1 above encodes.
    bad.telegram.payload = GroupPayload::optimized(64);
    auto refused = encode_tunnelling_request(0x15, 0, bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), Kind::Core);

    auto disconnect =
        encode_disconnect_request(0x15, Endpoint(asio::ip::make_address_v4("192.168.1.50"), 3671));
    ASSERT_TRUE(disconnect);
    EXPECT_EQ(to_hex(*disconnect), "06 10 02 09 00 10 15 00 08 01 C0 A8 01 32 0E 57");
    // An IPv6 endpoint is refused by the disconnect encoder itself, not only by connect.
    EXPECT_EQ(encode_disconnect_request(0x15, Endpoint(asio::ip::make_address_v6("::1"), 1))
                  .error()
                  .kind(),
              Kind::UnsupportedIpv6);

    // The encoded frame is 6 octets longer than its body, so 65529 plus 6 is 65535, the largest
    // size accepted. One more octet of body is rejected.
    EXPECT_EQ(framed(core::encode_frame(0x0530, Buffer(65529, 0)))->size(), 65535u);
    auto too_long = framed(core::encode_frame(0x0530, Buffer(65530, 0)));
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error().display(), "invalid KNXnet/IP response: KNXnet/IP frame too long");
}

// Builds an acknowledgement datagram from its channel, sequence and status octets; status defaults
// to 0.
std::string ack(std::uint8_t channel, std::uint8_t sequence, std::uint8_t status = 0) {
    char text[64];
    std::snprintf(text, sizeof text, "06 10 04 21 00 0A 04 %02X %02X %02X", channel, sequence,
                  status);
    return text;
}

TEST_F(TunnelTest, SendMatchesAcknowledgementBySequenceAndStatus) {
    auto client = connected(options(250ms));
    ASSERT_TRUE(client);
    const auto group = GroupAddress::from_raw(0x0A03);
    // Builds a fresh awaitable on each call, since each run_with consumes one.
    auto write = [&] { return client->group_value_write(group, GroupPayload::optimized(1)); };

    struct Case {
        const char* name;
        std::vector<std::string> answers;  // sent after the request, in order; %S = its sequence
        bool another_port;                 // answers come from a different socket
        bool ok;
    };
    // Every failing case ends in the same ACK timeout after 250 ms. A wrong status, sequence,
    // channel or source port is not an error by itself, just an acknowledgement the send keeps
    // waiting past.
    const Case cases[] = {
        {"matching ack", {"ack"}, false, true},
        {"no ack", {}, false, false},
        {"right sequence, error status", {"status29"}, false, false},
        {"other sequence first, then matching", {"other", "ack"}, false, true},
        {"other channel", {"channel"}, false, false},
        {"ack from another port", {"ack"}, true, false},
        {"after a timeout the next send still works", {"ack"}, false, true},
    };
    // The sequence the client should use for its next request, starting at 0 after connect.
    std::uint8_t expected_sequence = 0;
    for (const auto& c : cases) {
        auto result = run_with(write(), [&] {
            auto request = gateway_.recv();
            ASSERT_TRUE(request) << c.name;
            char seq[4];
            std::snprintf(seq, sizeof seq, "%02X", expected_sequence);
            EXPECT_EQ(to_hex(request->octets), "06 10 04 20 00 15 04 15 " + std::string(seq) +
                                                   " 00 11 00 BC E0 11 05 0A 03 01 00 81")
                << c.name;
            // A separate socket, so its datagrams reach the client from a port other than the
            // gateway's.
            Peer other;
            for (const auto& a : c.answers) {
                // "other" is a sequence 7 ahead of the one in flight, so it matches nothing the
                // client is waiting for.
                std::string datagram = a == "ack"        ? ack(0x15, expected_sequence)
                                       : a == "status29" ? ack(0x15, expected_sequence, 0x29)
                                       : a == "other"    ? ack(0x15, expected_sequence + 7)
                                                         : ack(0x16, expected_sequence);
                if (c.another_port) {
                    other.send(hex(datagram), gateway_.client_port());
                } else {
                    gateway_.send(datagram);
                }
            }
        });
        EXPECT_EQ(result.has_value(), c.ok) << c.name;
        if (!c.ok) {
            EXPECT_EQ(result.error().display(), "tunnel ACK timed out") << c.name;
        }
        // Every send consumes its sequence number, acknowledged or not.
        ++expected_sequence;
        EXPECT_EQ(client->next_sequence(), expected_sequence) << c.name;
    }
}

TEST_F(TunnelTest, SequenceCounterWrapsAfter256Sends) {
    auto client = connected(options(1s));
    ASSERT_TRUE(client);
    std::atomic<bool> done{false};
    std::vector<int> heard;
    // The echo thread appends to heard while the test thread waits on sends. heard is read only
    // after join, which orders the two threads.
    std::thread echo([&] {
        while (!done) {
            auto request = gateway_.recv(50ms);
            if (!request) continue;
            // Octet 8 of each request is its sequence, which the acknowledgement echoes.
            heard.push_back(request->octets[8]);
            gateway_.send(ack(0x15, request->octets[8]));
        }
    });
    // 256 sends use every sequence from 0 to 255 and the 257th wraps back to 0, leaving
    // next_sequence at 1.
    for (int i = 0; i < 257; ++i) {
        auto result = run(client->group_read_request(GroupAddress::from_raw(0x0A03)));
        ASSERT_TRUE(result) << i << ": " << result.error().display();
    }
    done = true;
    echo.join();
    ASSERT_EQ(heard.size(), 257u);
    for (int i = 0; i < 257; ++i) EXPECT_EQ(heard[i], i % 256);
    EXPECT_EQ(client->next_sequence(), 1);
}

TEST_F(TunnelTest, ReceiveLoopAcknowledgesAndPublishes) {
    auto client = connected(options());
    ASSERT_TRUE(client);
    auto monitor = client->monitor();
    const std::string kMarker = "29 00 BC E0 22 01 0A 03 01 00 80";  // write 0 from 2.2.1

    struct Case {
        const char* name;
        std::uint8_t channel;
        std::string cemi;
        bool other_port;
        int acks;  // expected acknowledgements
        std::optional<Confirmation> confirmation;
        bool event;
    };
    // An own-channel telegram is acknowledged even when it is not published, as with an
    // unsupported APCI or trailing octets. Another channel or another source port gets neither an
    // acknowledgement nor an event.
    const Case cases[] = {
        {"indication", 0x15, "29 00 BC E0 11 05 0A 03 01 00 81", false, 1, std::nullopt, true},
        {"confirmation ok", 0x15, "2E 00 BC E0 11 05 0A 03 01 00 81", false, 1, Confirmation::Ok,
         true},
        {"confirmation error", 0x15, "2E 00 BD E0 11 05 0A 03 01 00 81", false, 1,
         Confirmation::Error, true},
        {"other channel", 0x16, "29 00 BC E0 11 05 0A 03 01 00 81", false, 0, std::nullopt, false},
        {"unsupported APCI", 0x15, "29 00 BC E0 11 05 0A 03 01 00 C0", false, 1, std::nullopt,
         false},
        {"trailing octets", 0x15, "29 00 BC E0 11 05 0A 03 01 00 81 00 00", false, 1, std::nullopt,
         false},
        {"from another port", 0x15, "29 00 BC E0 11 05 0A 03 01 00 81", true, 0, std::nullopt,
         false},
    };
    // Each case uses two sequences, its own and the marker's, hence the step of 2.
    std::uint8_t sequence = 0x40;
    for (const auto& c : cases) {
        // The case's channel and sequence sit at offsets 1 and 2 of the body, ahead of the cEMI
        // octets.
        Buffer body = {0x04, c.channel, sequence, 0x00};
        auto cemi = hex(c.cemi);
        body.insert(body.end(), cemi.begin(), cemi.end());
        auto datagram = core::encode_frame(core::service::kTunnellingRequest, body);
        Peer other;
        if (c.other_port) {
            // Sent from a separate socket to the client's port, so only the source port differs
            // from the other cases.
            other.send(*datagram, gateway_.client_port());
        } else {
            gateway_.send(*datagram);
        }
        char expected_ack[64];
        std::snprintf(expected_ack, sizeof expected_ack, "06 10 04 21 00 0A 04 %02X %02X 00",
                      c.channel, sequence);
        // Allows up to 2 s for an expected acknowledgement, and 100 ms of silence to show there is
        // none.
        auto heard = gateway_.recv(c.acks ? 2000ms : 100ms);
        if (c.acks) {
            ASSERT_TRUE(heard) << c.name;
            EXPECT_EQ(to_hex(heard->octets), expected_ack) << c.name;
        } else {
            EXPECT_FALSE(heard) << c.name;
        }
        if (c.other_port) {
            // The client must not answer the other socket either.
            EXPECT_FALSE(other.recv(50ms)) << c.name;
        }

        // A marker telegram behind it shows whether the case itself produced an event.
        Buffer marker_body = {0x04, 0x15, static_cast<std::uint8_t>(sequence + 1), 0x00};
        auto marker = hex(kMarker);
        marker_body.insert(marker_body.end(), marker.begin(), marker.end());
        gateway_.send(*core::encode_frame(core::service::kTunnellingRequest, marker_body));
        // Consuming the marker's acknowledgement keeps it from being taken as the next case's.
        ASSERT_TRUE(gateway_.recv()) << c.name;

        auto item = next(monitor);
        ASSERT_EQ(item.kind, MonitorItem::Kind::Event) << c.name;
        if (c.event) {
            EXPECT_EQ(item.event->source.display(), "1.1.5") << c.name;
            EXPECT_EQ(item.event->destination.display(), "1/2/3") << c.name;
            EXPECT_EQ(item.event->apci, core::GroupApci::Write) << c.name;
            EXPECT_EQ(item.event->payload, GroupPayload::optimized(1)) << c.name;
            // The reported message code is the first cEMI octet of the case.
            EXPECT_EQ(item.event->message_code, cemi[0]) << c.name;
            EXPECT_EQ(item.event->confirmation, c.confirmation) << c.name;
            item = next(monitor);
            ASSERT_EQ(item.kind, MonitorItem::Kind::Event) << c.name;
        }
        EXPECT_EQ(item.event->source.display(), "2.2.1") << c.name << ": marker expected";
        sequence = static_cast<std::uint8_t>(sequence + 2);
    }
}

TEST_F(TunnelTest, RepeatedRequestIsAcknowledgedAndPublishedAgain) {
    auto client = connected(options());
    ASSERT_TRUE(client);
    auto monitor = client->monitor();
    const auto datagram =
        hex("06 10 04 20 00 17 04 15 09 00 29 00 BC E0 11 05 0A 03 03 00 80 0C 1A");
    // Both sends use sequence 9, and each must be acknowledged and published, so a repeat is not
    // filtered out.
    for (int i = 0; i < 2; ++i) {
        gateway_.send(datagram);
        auto heard = gateway_.recv();
        ASSERT_TRUE(heard);
        EXPECT_EQ(to_hex(heard->octets), "06 10 04 21 00 0A 04 15 09 00");
    }
    // Events are read only after both exchanges, so both had to be queued for the monitor.
    auto first = next(monitor);
    auto second = next(monitor);
    ASSERT_EQ(first.kind, MonitorItem::Kind::Event);
    ASSERT_EQ(second.kind, MonitorItem::Kind::Event);
    EXPECT_EQ(*first.event, *second.event);
    EXPECT_EQ(first.event->payload, GroupPayload::octets({0x0C, 0x1A}));
}

TEST_F(TunnelTest, MonitorSeesOnlyLaterEventsAndReportsLag) {
    auto client = connected(options());
    ASSERT_TRUE(client);
    // Builds a write whose last body octet is value, which the later loops read back as payload
    // octet 0.
    auto request = [](std::uint8_t sequence, std::uint8_t value) {
        Buffer body = {0x04, 0x15, sequence, 0x00, 0x29, 0x00, 0xBC, 0xE0,
                       0x11, 0x05, 0x0A,     0x03, 0x02, 0x00, 0x80, value};
        return *core::encode_frame(core::service::kTunnellingRequest, body);
    };
    // early subscribes before any event, while monitor subscribes only after the first one, which
    // it must not see.
    auto early = client->monitor();
    gateway_.send(request(0, 200));
    ASSERT_TRUE(gateway_.recv());
    // The early monitor sees the first event, confirming it is live before the second one
    // subscribes.
    ASSERT_EQ(next(early).kind, MonitorItem::Kind::Event);

    auto monitor = client->monitor();
    // Sends 65 events, values 0 to 64, after monitor subscribes. The expectations show 64 are
    // kept, so value 0 is lost and reported as one Lagged item, followed by values 1 to 64.
    for (int i = 0; i < 65; ++i) {
        gateway_.send(request(static_cast<std::uint8_t>(i + 1), static_cast<std::uint8_t>(i)));
        ASSERT_TRUE(gateway_.recv());
    }
    // The acknowledgement leaves before the event is published, so the last event may still be
    // on its way. Both monitors share one buffer: once the early one holds the last value, the
    // later one has lagged too.
    for (;;) {
        // Drains early until the value 64 event arrives, accepting its own Lagged items on the
        // way.
        auto item = next(early, 10s);
        ASSERT_TRUE(item.kind == MonitorItem::Kind::Event ||
                    item.kind == MonitorItem::Kind::Lagged);
        if (item.kind == MonitorItem::Kind::Event && item.event->payload.octets().at(0) == 64) {
            break;
        }
    }
    // The lag comes first, before any event.
    auto lag = next(monitor);
    ASSERT_EQ(lag.kind, MonitorItem::Kind::Lagged);
    EXPECT_EQ(lag.error->display(), "monitor event stream lagged");
    // The lag came with the 65th event, so all the rest is buffered: taking it without the
    // runtime, alternately with waiting on it, gives the same stream.
    for (int value = 1; value < 65; ++value) {
        // Odd values go through the runtime and even ones through try_next. An empty try_next
        // result is mapped to TimedOut, so the kind check fails clearly.
        auto item =
            value % 2
                ? next(monitor)
                : monitor.try_next().value_or(MonitorItem{MonitorItem::Kind::TimedOut, {}, {}});
        ASSERT_EQ(item.kind, MonitorItem::Kind::Event) << value;
        EXPECT_EQ(item.event->payload.octets().at(0), value);
    }
    EXPECT_FALSE(monitor.try_next().has_value());
    // Nothing buffered: a deadline already passed returns at once.
    EXPECT_EQ(run(monitor.next(Clock::now())).kind, MonitorItem::Kind::TimedOut);
}

TEST_F(TunnelTest, ReadRequestCompletesOnAckAndAnswerArrivesAsEvent) {
    auto client = connected(options());
    ASSERT_TRUE(client);
    auto monitor = client->monitor();
    // The read completes on the acknowledgement alone. The answer arrives later as an ordinary
    // tunnelling request from the gateway.
    auto result = run_with(client->group_read_request(GroupAddress::from_raw(0x0A03)), [&] {
        auto request = gateway_.recv();
        ASSERT_TRUE(request);
        EXPECT_EQ(to_hex(request->octets),
                  "06 10 04 20 00 15 04 15 00 00 11 00 BC E0 11 05 0A 03 01 00 00");
        gateway_.send(ack(0x15, 0));
    });
    ASSERT_TRUE(result) << result.error().display();
    gateway_.send("06 10 04 20 00 15 04 15 00 00 29 00 BC E0 11 01 0A 03 01 00 41");
    // Takes the client's acknowledgement of the answer before looking at the monitor.
    ASSERT_TRUE(gateway_.recv());
    auto item = next(monitor);
    ASSERT_EQ(item.kind, MonitorItem::Kind::Event);
    EXPECT_EQ(item.event->apci, core::GroupApci::Response);
    EXPECT_EQ(item.event->payload, GroupPayload::optimized(1));
}

TEST_F(TunnelTest, ResponseAndWriteSendComposedPayloads) {
    auto client = connected(options());
    ASSERT_TRUE(client);
    auto result = run_with(
        client->group_value_response(GroupAddress::from_raw(0x0A03),
                                     GroupPayload::octets({0x0C, 0x1A})),
        [&] {
            auto request = gateway_.recv();
            ASSERT_TRUE(request);
            EXPECT_EQ(to_hex(request->octets),
                      "06 10 04 20 00 17 04 15 00 00 11 00 BC E0 11 05 0A 03 03 00 40 0C 1A");
            // Sequence 0, because this is the client's first send since connect.
            gateway_.send(ack(0x15, 0));
        });
    EXPECT_TRUE(result);
    // A payload the frame cannot carry is refused before anything is sent, and uses no sequence.
    auto refused =
        run(client->group_value_write(GroupAddress::from_raw(0x0A03), GroupPayload::octets({})));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "invalid frame: group write/response must carry payload");
    EXPECT_FALSE(gateway_.recv(50ms));
    EXPECT_EQ(client->next_sequence(), 1);
}

TEST_F(TunnelTest, DisconnectOutcomes) {
    auto client = connected(options(200ms));
    ASSERT_TRUE(client);
    struct Case {
        const char* name;
        std::optional<std::string> answer;
        const char* outcome;
    };
    // The cases share one client and run in order. After a rejected status and two timeouts a
    // disconnect can still be sent, and the final one succeeds.
    const Case cases[] = {
        {"status 0x21", "06 10 02 0A 00 08 15 21", "gateway returned status 0x21"},
        {"other channel, then silence", "06 10 02 0A 00 08 16 00", "tunnel disconnect timed out"},
        {"silence", std::nullopt, "tunnel disconnect timed out"},
        {"status 0", "06 10 02 0A 00 08 15 00", "ok"},
    };
    for (const auto& c : cases) {
        auto result = run_with(client->disconnect(), [&] {
            auto request = gateway_.recv();
            ASSERT_TRUE(request) << c.name;
            EXPECT_EQ(to_hex(request->octets),
                      "06 10 02 09 00 10 15 00 08 01 00 00 00 00 " + port_hex(request->from_port))
                << c.name;
            if (c.answer) gateway_.send(*c.answer);
        });
        // A success is mapped to "ok" so all outcomes compare as text.
        EXPECT_EQ(result ? "ok" : result.error().display(), c.outcome) << c.name;
    }
}

// What the gateway heard: service type and the octets.
std::uint16_t service_of(const Peer::Heard& heard) {
    // Datagrams shorter than 4 octets yield 0, which matches no service the test looks for.
    return heard.octets.size() >= 4 ? core::read_be16(heard.octets, 2) : 0;
}

TEST_F(TunnelTest, HeartbeatKeepsTheTunnelAliveAndGivesUpAfterUnansweredRequests) {
    // Heartbeat requests every 100 ms, each given 150 ms for an answer, and 3 misses in a row end
    // the tunnel.
    auto o = options(200ms);
    o.heartbeat_interval = 100ms;
    o.heartbeat_timeout = 150ms;
    o.heartbeat_attempts = 3;
    auto client = connected(o);
    ASSERT_TRUE(client);
    const std::string state_request = "06 10 02 07 00 10 15 00 08 01 00 00 00 00 ";

    // Answered requests keep coming at the interval, and writes go on between them.
    for (int round = 0; round < 3; ++round) {
        auto request = gateway_.recv(1s);
        ASSERT_TRUE(request) << round;
        // Each heartbeat request ends with the client's port, appended to the fixed part of the
        // expected datagram.
        EXPECT_EQ(to_hex(request->octets), state_request + port_hex(request->from_port));
        gateway_.send("06 10 02 08 00 08 15 00");
    }
    auto written = run_with(
        client->group_value_write(GroupAddress::from_raw(0x0A03), GroupPayload::optimized(1)), [&] {
            // Requests of the service the first rounds answered, 0x0207, are answered and skipped
            // until the write's 0x0420 request arrives.
            for (;;) {
                auto heard = gateway_.recv(1s);
                ASSERT_TRUE(heard);
                if (service_of(*heard) == 0x0207) {
                    gateway_.send("06 10 02 08 00 08 15 00");
                    continue;
                }
                ASSERT_EQ(service_of(*heard), 0x0420);
                // Sequence 0, because the write is the first tunnelling request since connect.
                gateway_.send("06 10 04 21 00 0A 04 15 00 00");
                return;
            }
        });
    ASSERT_TRUE(written) << written.error().display();
    EXPECT_FALSE(client->connection_lost());

    // A status other than 0 counts as unanswered, and so does silence; each miss is repeated
    // at once, and the third in a row ends the heartbeat.
    auto first = gateway_.recv(1s);
    ASSERT_TRUE(first);
    // Other datagrams are skipped until a heartbeat request arrives. Answering that one with a
    // non-zero status is the first miss.
    while (service_of(*first) != 0x0207) {
        first = gateway_.recv(1s);
        ASSERT_TRUE(first);
    }
    gateway_.send("06 10 02 08 00 08 15 21");
    for (int repeat = 0; repeat < 2; ++repeat) {
        auto again = gateway_.recv(1s);
        ASSERT_TRUE(again) << repeat;
        EXPECT_EQ(service_of(*again), 0x0207) << repeat;
    }
    EXPECT_FALSE(gateway_.recv(500ms)) << "a lost connection is not probed any further";
    const auto give_up = Clock::now() + 2s;
    while (!client->connection_lost() && Clock::now() < give_up) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(client->connection_lost());

    // From then on every exchange fails at once, without a datagram and without its timeout.
    const auto started = Clock::now();
    auto write =
        run(client->group_value_write(GroupAddress::from_raw(0x0A03), GroupPayload::optimized(0)));
    auto read = run(client->group_read_request(GroupAddress::from_raw(0x0A03)));
    auto disconnect = run(client->disconnect());
    for (const auto* outcome : {&write, &read, &disconnect}) {
        ASSERT_FALSE(*outcome);
        EXPECT_EQ(outcome->error().kind(), Kind::HeartbeatTimeout);
        EXPECT_EQ(outcome->error().display(), "tunnel heartbeat timed out");
    }
    // A bound below the 200 ms acknowledgement timeout shows that none of the three waited for an
    // answer.
    EXPECT_LT(Clock::now() - started, 200ms) << "waited for an acknowledgement timeout";
    EXPECT_FALSE(gateway_.recv(100ms));
    EXPECT_EQ(client->next_sequence(), 1) << "a refused send must not use a sequence number";
}

// Each Python client owns a runtime and a client; neither may leave a thread, a socket or a task
// behind when dropped, however often that happens.
TEST_F(TunnelTest, DroppedClientsAndRuntimesLeaveNoThreadsOrSocketsBehind) {
    // Counts entries in the Linux /proc listings: one per thread of this process under task, and
    // one per open descriptor under fd.
    auto count_entries = [](const char* directory) {
        std::size_t n = 0;
        for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(directory)) {
            ++n;
        }
        return n;
    };
    // Taken with the fixture's runtime and gateway already in place, so they count in both totals.
    const std::size_t threads_before = count_entries("/proc/self/task");
    const std::size_t fds_before = count_entries("/proc/self/fd");
    for (int round = 0; round < 20; ++round) {
        auto started = Runtime::start(2);
        ASSERT_TRUE(started);
        std::unique_ptr<Runtime> runtime = std::move(*started);
        auto o = options();
        o.heartbeat_interval = 20ms;  // a heartbeat pending when the client goes
        auto pending = std::async(std::launch::async, [&] {
            return runtime->block_on(TunnelClient::connect_with_options(o));
        });
        ASSERT_TRUE(gateway_.recv());
        gateway_.send(connect_response(0x15));
        auto client = pending.get();
        ASSERT_TRUE(client) << client.error().display();
        auto monitor = client->monitor();
        if (round % 2) runtime.reset();  // the client outlives its runtime every other round
        // Assigning an error destroys the TunnelClient while monitor is still alive. Locals go in
        // reverse order at the end of the round, so the monitor is released after the runtime.
        client = std::unexpected(KnxIpError::timeout());
        runtime.reset();
    }
    // Release may finish after the resets return, so the counts get up to 3 s to fall back before
    // being compared.
    const auto give_up = Clock::now() + 3s;
    while ((count_entries("/proc/self/task") > threads_before ||
            count_entries("/proc/self/fd") > fds_before) &&
           Clock::now() < give_up) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(count_entries("/proc/self/task"), threads_before);
    EXPECT_EQ(count_entries("/proc/self/fd"), fds_before);
    // Nothing of the dropped clients is still probing the gateway.
    while (gateway_.recv(50ms)) {
    }
    // Stale datagrams are drained first, so only a request sent after that can fail this check.
    EXPECT_FALSE(gateway_.recv(200ms));
}

TEST_F(TunnelTest, DroppingTheClientStopsTheLoopAndEndsMonitors) {
    auto client = connected(options());
    ASSERT_TRUE(client);
    auto monitor = client->monitor();
    // Dropping the client must end the monitor with Ended within 2 s rather than leave it waiting.
    client.reset();
    EXPECT_EQ(next(monitor, 2s).kind, MonitorItem::Kind::Ended);
    gateway_.send("06 10 04 20 00 15 04 15 00 00 29 00 BC E0 11 05 0A 03 01 00 81");
    EXPECT_FALSE(gateway_.recv(100ms)) << "a stopped loop acknowledges nothing";
}

TEST_F(TunnelTest, ClientAndMonitorMayOutliveTheirRuntime) {
    auto client = connected(options());
    ASSERT_TRUE(client);
    auto monitor = client->monitor();
    EXPECT_EQ(next(monitor, 10ms).kind, MonitorItem::Kind::TimedOut);  // it has waited once
    // The runtime goes first here, before the client and monitor that ran on it.
    runtime_.reset();
    // Neither may hang or touch the runtime's freed state (the sanitizer builds check the latter).
    client.reset();
}  // the monitor goes last

TEST(ReconnectPolicy, NextDelayDoublesCapsAndSaturates) {
    // Doubling is capped by the third argument: 300 ms becomes 600 ms, 600 ms would become 1200 ms
    // and is capped at 1 s, and 1 s stays.
    ReconnectPolicy policy{5, 300ms, 1s};
    EXPECT_EQ(policy.next_delay(300ms), 600ms);
    EXPECT_EQ(policy.next_delay(600ms), 1s);
    EXPECT_EQ(policy.next_delay(1s), 1s);
    ReconnectPolicy wide{5, 1ns, Clock::duration::max()};
    // 999,999,999 ns doubles exactly. Doubling max/2 + 1 ns would overflow, and the result
    // saturates at max instead.
    EXPECT_EQ(wide.next_delay(999'999'999ns), 1'999'999'998ns);
    EXPECT_EQ(wide.next_delay(Clock::duration::max() / 2 + 1ns), Clock::duration::max());
}

TEST_F(TunnelTest, ReconnectRecordsPausesAndSuccess) {
    auto o = options(100ms);
    // Pauses start at 20 ms and double up to 30 ms: 20 ms before the second attempt, then 40 ms
    // capped to 30 ms before the third, matching the events below.
    o.reconnect = ReconnectPolicy{4, 20ms, 30ms};
    auto pending = start_connect(o);
    std::vector<Clock::time_point> heard_at;
    for (int attempt = 1; attempt <= 3; ++attempt) {
        auto request = gateway_.recv();
        ASSERT_TRUE(request) << attempt;
        heard_at.push_back(Clock::now());
        // The first two attempts are refused outright, the third is accepted on channel 7.
        gateway_.send(attempt < 3 ? "06 10 02 06 00 08 00 24" : connect_response(0x07));
    }
    auto client = pending.get();
    ASSERT_TRUE(client) << client.error().display();
    // Attempts 2 and 3 each record the pause before them, and the success records attempt 3 and
    // the new channel.
    const std::vector<ConnectionEvent> expected = {
        ConnectionEvent::reconnecting(2, 20ms),
        ConnectionEvent::reconnecting(3, 30ms),
        ConnectionEvent::reconnected(3, 7),
    };
    EXPECT_EQ(client->lifecycle_events(), expected);
    // The receive times show the pauses were actually waited, not only recorded.
    EXPECT_GE(heard_at[1] - heard_at[0], 20ms);
    EXPECT_GE(heard_at[2] - heard_at[1], 30ms);
}

TEST_F(TunnelTest, ReconnectExhaustionReportsAttemptCount) {
    struct Case {
        std::size_t max_attempts;
        std::size_t attempts;
    };
    // max_attempts 0 still makes one attempt, like 1. From there on, the attempt count equals the
    // limit.
    for (auto c : {Case{0, 1}, Case{1, 1}, Case{3, 3}, Case{4, 4}}) {
        auto o = options(100ms);
        o.reconnect = ReconnectPolicy{c.max_attempts, 5ms, 10ms};
        auto pending = start_connect(o);
        // The gateway refuses each expected attempt, and the later 50 ms receive shows none
        // follows.
        for (std::size_t i = 0; i < c.attempts; ++i) {
            ASSERT_TRUE(gateway_.recv()) << i;
            gateway_.send("06 10 02 06 00 08 00 24");
        }
        auto result = pending.get();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().display(), "tunnel reconnect attempts exhausted after " +
                                                std::to_string(c.attempts) + " attempts");
        EXPECT_FALSE(gateway_.recv(50ms)) << "no attempt beyond the limit";
    }
    // Success on the first attempt records nothing, with a policy as without one.
    auto o = options();
    o.reconnect = ReconnectPolicy{3, 5ms, 10ms};
    auto pending = start_connect(o);
    ASSERT_TRUE(gateway_.recv());
    gateway_.send(connect_response(0x15));
    auto client = pending.get();
    ASSERT_TRUE(client);
    EXPECT_TRUE(client->lifecycle_events().empty());
}

}  // namespace
}  // namespace tavrel::knxip
