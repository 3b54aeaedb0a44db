/*
 * A KNXnet/IP tunnelling client: encoders and a decoder for the tunnel's datagrams, and a client
 * that connects, runs a receive loop and an optional heartbeat, and sends group telegrams that
 * wait for their acknowledgement. connect_once binds a UDP socket, sends CONNECT_REQUEST and reads
 * the first reply. From then on the receive loop parses each datagram from the server and
 * publishes acks, group events, connection-state and disconnect statuses on four broadcast
 * channels, which senders subscribe to before transmitting. Both loops run on one strand and share
 * LoopControl with the client, whose destructor sets its stop flag and cancels the socket and
 * timer.
 */
#include "knxip/tunnel.hpp"

#include <algorithm>
#include <array>
#include <asio/buffer.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>

namespace tavrel::knxip {

using core::Buffer;
using core::Octets;

namespace {

// Size of the receive buffer used both for the connect reply and by the receive loop.
constexpr std::size_t kDatagramBuffer = 1500;

// Saturates instead of overflowing: a wait as large as Clock::duration::max() gives
// time_point::max(), which the waits treat as a deadline that never comes.
Clock::time_point deadline_after(Clock::duration wait) {
    auto now = Clock::now();
    if (wait > Clock::time_point::max() - now) return Clock::time_point::max();
    return now + wait;
}

// An HPAI can only carry an IPv4 address and port, so any other address is refused here.
std::expected<core::Hpai, KnxIpError> hpai_of(const Endpoint& endpoint) {
    if (!endpoint.address().is_v4()) return std::unexpected(KnxIpError::unsupported_ipv6());
    core::Hpai hpai;
    hpai.protocol = core::Hpai::kIpv4Udp;
    hpai.address = endpoint.address().to_v4().to_bytes();
    hpai.port = endpoint.port();
    return hpai;
}

// Core's refusal of a frame it cannot carry, in the words the tunnel has always used.
std::expected<Buffer, KnxIpError> framed(std::expected<Buffer, core::KnxError> datagram) {
    // Only InvalidFrame is renamed; every other core error is passed through wrapped as
    // KnxIpError::core.
    if (!datagram) {
        if (datagram.error().kind == core::KnxError::Kind::InvalidFrame) {
            return std::unexpected(KnxIpError::invalid_response("KNXnet/IP frame too long"));
        }
        return std::unexpected(KnxIpError::core(datagram.error()));
    }
    return std::move(*datagram);
}

// DISCONNECT_REQUEST and CONNECTIONSTATE_REQUEST share this body, the channel id followed by the
// client's control HPAI, and differ only in service type.
std::expected<Buffer, KnxIpError> channel_request(std::uint16_t service, std::uint8_t channel_id,
                                                  const Endpoint& control) {
    auto hpai = hpai_of(control);
    if (!hpai) return std::unexpected(hpai.error());
    return framed(core::ChannelRequest{channel_id, *hpai}.encode_frame(service));
}

}  // namespace

std::expected<Buffer, KnxIpError> encode_knxnetip(std::uint16_t service_type, Octets body) {
    return framed(core::encode_frame(service_type, body));
}

std::expected<Buffer, KnxIpError> encode_connect_request(const Endpoint& control,
                                                         const Endpoint& data) {
    auto control_hpai = hpai_of(control);
    if (!control_hpai) return std::unexpected(control_hpai.error());
    auto data_hpai = hpai_of(data);
    if (!data_hpai) return std::unexpected(data_hpai.error());
    return framed(core::ConnectRequest{*control_hpai, *data_hpai}.encode_frame());
}

// Reads body[0] as the channel id and body[1] as the status; a nonzero status is returned as
// "connect response rejected" and the status value itself is not kept.
std::expected<ConnectResponse, KnxIpError> decode_connect_response(Octets datagram) {
    auto header = core::KnxNetIpHeader::decode(datagram);
    if (!header) return std::unexpected(KnxIpError::core(header.error()));
    if (header->value.service_type != core::service::kConnectResponse) {
        return std::unexpected(KnxIpError::invalid_response("expected connect response"));
    }
    Octets body = header->rest;
    // The channel id and status octets must both be present before any HPAI is read.
    if (body.size() < 2) {
        return std::unexpected(KnxIpError::invalid_response("truncated connect response"));
    }
    if (body[1] != 0x00) {
        return std::unexpected(KnxIpError::invalid_response("connect response rejected"));
    }
    // The announced data endpoint is checked for form only: all traffic goes to the control
    // endpoint we were given.
    auto hpai = core::Hpai::decode(body.subspan(2));
    if (!hpai) {
        return std::unexpected(
            KnxIpError::invalid_response("connect response has no data endpoint"));
    }
    // The CRD follows the data HPAI; its individual address becomes the source address of every
    // frame this client sends.
    auto crd = core::TunnellingCrd::decode(hpai->rest);
    if (!crd) {
        return std::unexpected(KnxIpError::invalid_response(
            "connect response has no tunnelling connection response data"));
    }
    return ConnectResponse{body[0], crd->value.individual_address};
}

// The connection header's last field, the status, is 0 in a request; the cEMI frame is appended
// after it in the same body before the KNXnet/IP header is added.
std::expected<Buffer, KnxIpError> encode_tunnelling_request(std::uint8_t channel_id,
                                                            std::uint8_t sequence,
                                                            const core::CemiFrame& frame) {
    Buffer body;
    if (auto ok = core::ConnectionHeader{channel_id, sequence, 0}.encode(body); !ok) {
        return std::unexpected(KnxIpError::core(ok.error()));
    }
    if (auto ok = frame.encode(body); !ok) return std::unexpected(KnxIpError::core(ok.error()));
    return encode_knxnetip(core::service::kTunnellingRequest, body);
}

std::expected<Buffer, KnxIpError> encode_disconnect_request(std::uint8_t channel_id,
                                                            const Endpoint& control) {
    return channel_request(core::service::kDisconnectRequest, channel_id, control);
}

std::expected<Buffer, KnxIpError> encode_connection_state_request(std::uint8_t channel_id,
                                                                  const Endpoint& control) {
    return channel_request(core::service::kConnectionStateRequest, channel_id, control);
}

namespace {

// Empty and TimedOut both become TimedOut; Lagged carries monitor_lagged as its error and no
// event.
MonitorItem monitor_item(Received<GroupEvent> got) {
    using Kind = Received<GroupEvent>::Kind;
    switch (got.kind) {
        case Kind::Value:
            return MonitorItem{MonitorItem::Kind::Event, std::move(got.value), std::nullopt};
        case Kind::Lagged:
            return MonitorItem{MonitorItem::Kind::Lagged, std::nullopt,
                               KnxIpError::monitor_lagged()};
        case Kind::Closed:
            return MonitorItem{MonitorItem::Kind::Ended, std::nullopt, std::nullopt};
        case Kind::Empty:
        case Kind::TimedOut:
            break;
    }
    return MonitorItem{MonitorItem::Kind::TimedOut, std::nullopt, std::nullopt};
}

}  // namespace

asio::awaitable<MonitorItem> TunnelMonitor::next(std::optional<Clock::time_point> deadline) {
    co_return monitor_item(co_await receiver_.recv(deadline));
}

// Unlike next, an empty channel here gives nullopt instead of a timed-out item, so callers can
// poll without waiting.
std::optional<MonitorItem> TunnelMonitor::try_next() {
    auto got = receiver_.try_recv();
    if (got.kind == Received<GroupEvent>::Kind::Empty) return std::nullopt;
    return monitor_item(std::move(got));
}

// Shared between the client and its receive loop. The loop's socket operations are all started on
// `strand`, so stopping it from there never races with them.
struct TunnelClient::LoopControl {
    // The timer is bound to the strand, so its waits complete there alongside the loops' other
    // work.
    explicit LoopControl(asio::strand<asio::any_io_executor> strand)
        : strand(strand), heartbeat_timer(strand) {}
    asio::strand<asio::any_io_executor> strand;
    // Set by the destructor; both loops test it after every wait, because a cancelled operation
    // alone does not tell them whether to end.
    std::atomic<bool> stop{false};
    // The heartbeat's pause between requests, cancelled on the strand when the client goes.
    asio::steady_timer heartbeat_timer;
    // Set only by the heartbeat loop after too many misses in a row; from then on sends and
    // disconnect fail with heartbeat_timeout without sending.
    std::atomic<bool> connection_lost{false};
};

namespace {

// The publishing ends of the four channels, copied into the receive loop so it can publish for as
// long as it runs.
struct LoopChannels {
    BroadcastSender<std::uint8_t> ack;
    BroadcastSender<GroupEvent> events;
    BroadcastSender<std::uint8_t> connection_state;
    BroadcastSender<std::uint8_t> disconnect;
};

// Drops anything that fails to decode or names another channel, without answering; the one reply
// it sends is the ack for a tunnelling request on our channel.
void handle_datagram(asio::ip::udp::socket& socket, const Endpoint& server, std::uint8_t channel_id,
                     const LoopChannels& out, Octets datagram) {
    auto header = core::KnxNetIpHeader::decode(datagram);
    if (!header) return;
    Octets body = header->rest;
    switch (header->value.service_type) {
        case core::service::kTunnellingRequest: {
            auto connection = core::ConnectionHeader::decode(body);
            if (!connection || connection->value.channel_id != channel_id) return;
            // Acknowledge before judging the content: the gateway repeats anything unanswered,
            // whether or not we can use it.
            const auto ack =
                core::encode_tunnelling_ack(channel_id, connection->value.sequence_counter);
            std::error_code ignored;
            // Sent synchronously, with any error ignored, so a failed ack never stops the loop.
            socket.send_to(asio::buffer(ack), server, 0, ignored);
            auto frame = core::CemiFrame::decode(connection->rest);
            // A frame that fails to decode or has trailing octets is dropped, though it was
            // already acknowledged.
            if (!frame || !frame->rest.empty()) return;
            out.events.publish(GroupEvent::from_frame(std::move(frame->value)));
            return;
        }
        case core::service::kTunnellingAck: {
            auto connection = core::ConnectionHeader::decode(body);
            // An ack with a nonzero status is not published, so the waiting sender goes on to its
            // ack timeout.
            if (!connection || connection->value.status != 0x00 ||
                connection->value.channel_id != channel_id) {
                return;
            }
            out.ack.publish(connection->value.sequence_counter);
            return;
        }
        case core::service::kDisconnectResponse:
            // Only the status octet is published; the channel id has already been matched.
            if (body.size() >= 2 && body[0] == channel_id) out.disconnect.publish(body[1]);
            return;
        case core::service::kConnectionStateResponse:
            if (body.size() >= 2 && body[0] == channel_id) out.connection_state.publish(body[1]);
            return;
        default:
            return;
    }
}

asio::awaitable<void> receive_loop(std::shared_ptr<asio::ip::udp::socket> socket,
                                   std::shared_ptr<const std::atomic<bool>> stop, Endpoint server,
                                   std::uint8_t channel_id, LoopChannels out) {
    std::array<std::uint8_t, kDatagramBuffer> buffer;
    // Stop is checked before and after each receive: the destructor's cancel ends the wait with an
    // error, and a datagram already received after stop is not handled.
    while (!stop->load()) {
        Endpoint sender;
        auto [ec, length] =
            co_await socket->async_receive_from(asio::buffer(buffer), sender, use_nothrow);
        if (ec || stop->load()) co_return;
        // Only the control endpoint we connected to speaks for the gateway.
        if (sender != server) continue;
        handle_datagram(*socket, server, channel_id, out, Octets(buffer.data(), length));
    }
}

struct HeartbeatSettings {
    Clock::duration interval;
    Clock::duration timeout;
    unsigned attempts;
};

// Runs on the loop's strand. Holds only a receiver of the connection-state channel, so it sees
// the channel close once the client and its receive loop are gone, and ends then at the latest.
asio::awaitable<void> heartbeat_loop(std::shared_ptr<asio::ip::udp::socket> socket,
                                     std::shared_ptr<TunnelClient::LoopControl> loop,
                                     Endpoint server, Buffer request,
                                     BroadcastReceiver<std::uint8_t> states,
                                     HeartbeatSettings settings) {
    using Kind = Received<std::uint8_t>::Kind;
    // Counts consecutive misses; while it is nonzero the next request is sent at once, without
    // first waiting out the interval.
    unsigned missed = 0;
    while (!loop->stop.load()) {
        if (missed == 0) {
            loop->heartbeat_timer.expires_at(deadline_after(settings.interval));
            // The wait's error is not examined: the destructor sets stop before it cancels the
            // timer, and the flag is checked next.
            auto [ec] = co_await loop->heartbeat_timer.async_wait(use_nothrow);
            (void)ec;
            if (loop->stop.load()) co_return;
        }
        // Answers to earlier requests must not count for this one.
        for (;;) {
            // Drains answers that arrived after an earlier request timed out; lag notices are
            // thrown away with them.
            auto stale = states.try_recv();
            if (stale.kind == Kind::Closed) co_return;
            if (stale.kind == Kind::Empty) break;
        }
        bool answered = false;
        std::error_code send_error;
        // A failed send counts as a miss, with no wait for an answer.
        socket->send_to(asio::buffer(request), server, 0, send_error);
        if (!send_error) {
            const auto deadline = deadline_after(settings.timeout);
            for (;;) {
                auto got = co_await states.recv(deadline);
                // After lagging, the receiver goes on with newer values, so the wait continues
                // against the same deadline.
                if (got.kind == Kind::Lagged) continue;
                if (got.kind == Kind::Closed) co_return;
                // A nonzero status or a timeout leaves answered false and counts as a miss.
                answered = got.kind == Kind::Value && *got.value == 0;
                break;
            }
        }
        if (loop->stop.load()) co_return;
        // With attempts 3: answered, miss, miss, miss gives missed 0, 1, 2, 3, and the third miss
        // marks the connection lost; one answer between misses resets the count to 0.
        missed = answered ? 0 : missed + 1;
        if (missed >= settings.attempts) {
            // Only the flag is set; no disconnect is sent, and the receive loop keeps running.
            loop->connection_lost.store(true);
            co_return;
        }
    }
}

}  // namespace

asio::awaitable<std::expected<TunnelClient, KnxIpError>> TunnelClient::connect_with_options(
    TunnelOptions options) {
    // Without a policy there is exactly one attempt and no lifecycle events.
    if (!options.reconnect) co_return co_await connect_once({}, std::move(options));
    const ReconnectPolicy policy = *options.reconnect;
    std::size_t attempt = 1;
    // The delay grows through policy.next_delay after each failed attempt.
    Clock::duration delay = policy.initial_delay;
    std::vector<ConnectionEvent> events;
    for (;;) {
        auto client = co_await connect_once(events, options);
        if (client) {
            // Reconnected is recorded only after an earlier attempt failed; the reconnecting
            // events gathered so far are passed into connect_once, so they come before it.
            if (attempt >= 2) {
                client->lifecycle_events_.push_back(
                    ConnectionEvent::reconnected(attempt, client->channel_id_));
            }
            co_return client;
        }
        // With max_attempts 3: attempts 1 and 2 fail and sleep, and a failing attempt 3 returns
        // reconnect_attempts_exhausted(3); the error of each attempt is not returned.
        if (attempt >= policy.max_attempts) {
            co_return std::unexpected(KnxIpError::reconnect_attempts_exhausted(attempt));
        }
        // The event names the coming attempt's number and the delay before it.
        events.push_back(ConnectionEvent::reconnecting(attempt + 1, delay));
        co_await sleep_until(deadline_after(delay));
        delay = policy.next_delay(delay);
        ++attempt;
    }
}

asio::awaitable<std::expected<TunnelClient, KnxIpError>> TunnelClient::connect_once(
    std::vector<ConnectionEvent> events, TunnelOptions options) {
    using Result = std::expected<TunnelClient, KnxIpError>;
    auto ipv6 = [](const Endpoint& e) { return !e.address().is_v4(); };
    // Every endpoint is checked up front, so no socket is opened for a request that involves IPv6.
    if (ipv6(options.server_control_endpoint) || ipv6(options.local_bind_endpoint) ||
        (options.control_endpoint && ipv6(*options.control_endpoint)) ||
        (options.data_endpoint && ipv6(*options.data_endpoint))) {
        co_return Result(std::unexpect, KnxIpError::unsupported_ipv6());
    }

    auto executor = co_await asio::this_coro::executor;
    auto transport = UdpTransport::bind(executor, options.local_bind_endpoint);
    if (!transport) co_return Result(std::unexpect, transport.error());
    auto bound = transport->local_addr();
    if (!bound) co_return Result(std::unexpect, bound.error());
    // The socket moves out of the transport into shared ownership, held by the client, the receive
    // loop, the heartbeat and the destructor's cancel task.
    auto socket = std::make_shared<Socket>(std::move(transport->socket()));

    // Without explicit endpoints both HPAIs announce the bound address; when bound to the
    // unspecified address, that is what the gateway receives.
    const Endpoint control = options.control_endpoint.value_or(*bound);
    const Endpoint data = options.data_endpoint.value_or(*bound);
    auto request = encode_connect_request(control, data);
    if (!request) co_return Result(std::unexpect, request.error());
    auto [send_error, sent] = co_await socket->async_send_to(
        asio::buffer(*request), options.server_control_endpoint, use_nothrow);
    (void)sent;
    if (send_error) co_return Result(std::unexpect, KnxIpError::io(send_error));

    // The first datagram is taken as the answer, whoever sent it.
    std::array<std::uint8_t, kDatagramBuffer> buffer;
    Endpoint sender;
    auto received =
        co_await until(deadline_after(options.ack_timeout),
                       socket->async_receive_from(asio::buffer(buffer), sender, use_nothrow));
    if (!received) co_return Result(std::unexpect, KnxIpError::timeout());
    auto [receive_error, length] = *received;
    if (receive_error) co_return Result(std::unexpect, KnxIpError::io(receive_error));
    auto response = decode_connect_response(Octets(buffer.data(), length));
    if (!response) co_return Result(std::unexpect, response.error());

    // The receivers created with the channels are not kept: until someone subscribes, published
    // values are dropped.
    BroadcastSender<std::uint8_t> ack(kAckCapacity);
    BroadcastSender<GroupEvent> group_events(kEventCapacity);
    BroadcastSender<std::uint8_t> connection_state(kConnectionStateCapacity);
    BroadcastSender<std::uint8_t> disconnect(kDisconnectCapacity);

    auto loop = std::make_shared<LoopControl>(asio::make_strand(executor));
    // Aliasing constructor: the pointer shares ownership of the whole LoopControl but exposes only
    // the flag, keeping it alive while the receive loop runs.
    std::shared_ptr<const std::atomic<bool>> stop(loop, &loop->stop);
    asio::co_spawn(
        loop->strand,
        receive_loop(socket, std::move(stop), options.server_control_endpoint, response->channel_id,
                     LoopChannels{ack, group_events, connection_state, disconnect}),
        asio::detached);
    // A zero or negative interval disables the heartbeat, and connection_lost then stays false.
    if (options.heartbeat_interval > Clock::duration::zero()) {
        auto heartbeat = encode_connection_state_request(response->channel_id, control);
        if (!heartbeat) co_return Result(std::unexpect, heartbeat.error());
        // The heartbeat subscribes here, before the client exists, so no connection-state answer
        // is published unseen; attempts below 1 are raised to 1.
        asio::co_spawn(
            loop->strand,
            heartbeat_loop(socket, loop, options.server_control_endpoint, std::move(*heartbeat),
                           connection_state.subscribe(),
                           HeartbeatSettings{options.heartbeat_interval, options.heartbeat_timeout,
                                             std::max(options.heartbeat_attempts, 1u)}),
            asio::detached);
    }

    // The current io_context is held in context_keepalive_, keeping the runtime alive as long as
    // the client exists.
    co_return TunnelClient(Runtime::current_context(), std::move(socket), std::move(loop),
                           std::move(events), options, control, *response, std::move(ack),
                           std::move(group_events), std::move(connection_state),
                           std::move(disconnect));
}

TunnelClient::TunnelClient(std::shared_ptr<asio::io_context> context_keepalive,
                           std::shared_ptr<Socket> socket, std::shared_ptr<LoopControl> loop,
                           std::vector<ConnectionEvent> events, const TunnelOptions& options,
                           Endpoint control_hpai, ConnectResponse response,
                           BroadcastSender<std::uint8_t> ack, BroadcastSender<GroupEvent> events_tx,
                           BroadcastSender<std::uint8_t> connection_state,
                           BroadcastSender<std::uint8_t> disconnect)
    : context_keepalive_(std::move(context_keepalive)),
      socket_(std::move(socket)),
      loop_(std::move(loop)),
      lifecycle_events_(std::move(events)),
      ack_timeout_(options.ack_timeout),
      server_(options.server_control_endpoint),
      control_hpai_(control_hpai),
      ack_(std::move(ack)),
      events_(std::move(events_tx)),
      connection_state_(std::move(connection_state)),
      disconnect_(std::move(disconnect)),
      individual_address_(response.individual_address),
      channel_id_(response.channel_id) {}

// The moved-from client is left without loop_, so its destructor does nothing; the plain fields
// are copied.
TunnelClient::TunnelClient(TunnelClient&& other) noexcept
    : context_keepalive_(std::move(other.context_keepalive_)),
      socket_(std::move(other.socket_)),
      loop_(std::move(other.loop_)),
      lifecycle_events_(std::move(other.lifecycle_events_)),
      ack_timeout_(other.ack_timeout_),
      server_(other.server_),
      control_hpai_(other.control_hpai_),
      ack_(std::move(other.ack_)),
      events_(std::move(other.events_)),
      connection_state_(std::move(other.connection_state_)),
      disconnect_(std::move(other.disconnect_)),
      individual_address_(other.individual_address_),
      channel_id_(other.channel_id_),
      sequence_(other.sequence_) {}

TunnelClient::~TunnelClient() {
    // A moved-from client has no loop and must not stop the one it handed over.
    if (!loop_) return;
    loop_->stop.store(true);
    // Cancelling on the loop's strand wakes its pending receive without racing it; if the runtime
    // is already shut down the loop never resumes and is released with the io_context.
    asio::post(loop_->strand, [socket = socket_, loop = loop_] {
        std::error_code ignored;
        socket->cancel(ignored);
        loop->heartbeat_timer.cancel();
    });
}

// Always false for a moved-from client.
bool TunnelClient::connection_lost() const {
    return loop_ && loop_->connection_lost.load();
}

asio::awaitable<std::expected<void, KnxIpError>> TunnelClient::send_tunnelling_frame(
    core::CemiFrame frame) {
    using Result = std::expected<void, KnxIpError>;
    if (connection_lost()) co_return Result(std::unexpect, KnxIpError::heartbeat_timeout());
    // The sequence number is read before sending, so the ack is matched against the number
    // actually sent.
    const std::uint8_t sequence = sequence_;
    auto datagram = encode_tunnelling_request(channel_id_, sequence, frame);
    if (!datagram) co_return Result(std::unexpect, datagram.error());
    // Subscribed before sending, so an acknowledgement cannot slip past.
    auto acks = ack_.subscribe();
    std::error_code ec;
    socket_->send_to(asio::buffer(*datagram), server_, 0, ec);
    if (ec) co_return Result(std::unexpect, KnxIpError::io(ec));
    // Advanced only after a successful send, whether or not an ack comes; 255 + 1 wraps to 0
    // through the cast.
    sequence_ = static_cast<std::uint8_t>(sequence + 1);
    const auto deadline = deadline_after(ack_timeout_);
    for (;;) {
        auto got = co_await acks.recv(deadline);
        using Kind = Received<std::uint8_t>::Kind;
        switch (got.kind) {
            case Kind::Value:
                // Acks for other sequence numbers, such as a late ack for an earlier request, are
                // skipped and the wait continues toward the same deadline.
                if (*got.value == sequence) co_return Result();
                break;
            case Kind::Lagged:
                break;
            case Kind::Closed:
                co_return Result(std::unexpect, KnxIpError::receive_loop_stopped());
            // Empty is handled together with TimedOut, so every kind either returns or loops.
            case Kind::Empty:
            case Kind::TimedOut:
                co_return Result(std::unexpect, KnxIpError::ack_timeout());
        }
    }
}

// A frame that cannot be built returns its core error without sending and without using a sequence
// number.
asio::awaitable<std::expected<void, KnxIpError>> TunnelClient::send_built(
    std::expected<core::CemiFrame, core::KnxError> frame) {
    if (!frame) {
        co_return std::expected<void, KnxIpError>(std::unexpect, KnxIpError::core(frame.error()));
    }
    co_return co_await send_tunnelling_frame(std::move(*frame));
}

asio::awaitable<std::expected<void, KnxIpError>> TunnelClient::group_value_write(
    core::GroupAddress destination, core::GroupPayload payload) {
    // Not a coroutine itself: the frame is built at call time and send_built's awaitable is
    // returned, so payload is consumed before anything is awaited.
    return send_built(
        core::CemiFrame::group_value_write(individual_address_, destination, std::move(payload)));
}

asio::awaitable<std::expected<void, KnxIpError>> TunnelClient::group_value_response(
    core::GroupAddress destination, core::GroupPayload payload) {
    return send_built(core::CemiFrame::group_value_response(individual_address_, destination,
                                                            std::move(payload)));
}

asio::awaitable<std::expected<void, KnxIpError>> TunnelClient::group_read_request(
    core::GroupAddress destination) {
    // group_value_read returns the frame directly, with no error case, so it goes straight to
    // send_tunnelling_frame.
    co_return co_await send_tunnelling_frame(
        core::CemiFrame::group_value_read(individual_address_, destination));
}

// Waits only for the gateway's DISCONNECT_RESPONSE status; it sets no stop flag, so the loops keep
// running until the client is destroyed.
asio::awaitable<std::expected<void, KnxIpError>> TunnelClient::disconnect() const {
    using Result = std::expected<void, KnxIpError>;
    if (connection_lost()) co_return Result(std::unexpect, KnxIpError::heartbeat_timeout());
    // Subscribing and fixing the deadline before encoding and sending means a quick response is
    // not missed, and encoding time counts against ack_timeout.
    auto statuses = disconnect_.subscribe();
    const auto deadline = deadline_after(ack_timeout_);
    auto datagram = encode_disconnect_request(channel_id_, control_hpai_);
    if (!datagram) co_return Result(std::unexpect, datagram.error());
    std::error_code ec;
    socket_->send_to(asio::buffer(*datagram), server_, 0, ec);
    if (ec) co_return Result(std::unexpect, KnxIpError::io(ec));
    for (;;) {
        auto got = co_await statuses.recv(deadline);
        using Kind = Received<std::uint8_t>::Kind;
        switch (got.kind) {
            case Kind::Value:
                if (*got.value == 0) co_return Result();
                // A nonzero status is returned as gateway_status carrying that value.
                co_return Result(std::unexpect, KnxIpError::gateway_status(*got.value));
            case Kind::Lagged:
                break;
            case Kind::Closed:
                co_return Result(std::unexpect, KnxIpError::receive_loop_stopped());
            case Kind::Empty:
            case Kind::TimedOut:
                co_return Result(std::unexpect, KnxIpError::disconnect_timeout());
        }
    }
}

}  // namespace tavrel::knxip
