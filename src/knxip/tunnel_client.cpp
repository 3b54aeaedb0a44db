// The tunnel's session: connecting (with retries), sending and disconnecting. The receive loop
// and the heartbeat are in tunnel_loops.cpp, the monitors in tunnel_monitor.cpp.
#include <algorithm>
#include <array>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>

#include "knxip/tunnel.hpp"
#include "knxip/tunnel_loops.hpp"
#include "knxip/udp_link.hpp"

namespace tavrel::knxip {

using core::Octets;

namespace {

// The answer's value, or why none came: the receive loop stopped, or `timeout`.
std::expected<std::uint8_t, KnxIpError> answered(const Answer& answer, KnxIpError timeout) {
    // A Value falls through to return its byte. Closed and TimedOut each become an error; the
    // caller picks the timeout error, so a send reports AckTimeout and a disconnect reports its
    // own timeout.
    switch (answer.kind) {
        case Answer::Kind::Value:
            break;
        case Answer::Kind::Closed:
            return std::unexpected(KnxIpError::receive_loop_stopped());
        case Answer::Kind::TimedOut:
            return std::unexpected(timeout);
    }
    return answer.value;
}

}  // namespace

// Trace with max_attempts 3: attempt 1 fails, so reconnecting(2, initial_delay) is recorded and
// the loop sleeps. Attempt 2 fails, so reconnecting(3, next delay) is recorded. Attempt 3 fails
// and the result is reconnect_attempts_exhausted(3). The error of each failed attempt is dropped;
// only the count is reported.
asio::awaitable<std::expected<TunnelClient, KnxIpError>> TunnelClient::connect_with_options(
    TunnelOptions options) {
    // With no policy, the one attempt starts with no lifecycle events and its error is returned as
    // it is.
    if (!options.reconnect) co_return co_await connect_once({}, std::move(options));
    const ReconnectPolicy policy = *options.reconnect;
    std::size_t attempt = 1;
    Clock::duration delay = policy.initial_delay;
    std::vector<ConnectionEvent> events;
    for (;;) {
        // The events are copied, not moved, because a failure keeps adding to them. A client that
        // succeeds gets every event recorded so far.
        auto client = co_await connect_once(events, options);
        if (client) {
            // Success on the first attempt records no reconnected event.
            if (attempt >= 2) {
                client->lifecycle_events_.push_back(
                    ConnectionEvent::reconnected(attempt, client->channel_id_));
            }
            co_return client;
        }
        // A max_attempts of 0 or 1 ends the loop at the first failure.
        if (attempt >= policy.max_attempts) {
            co_return std::unexpected(KnxIpError::reconnect_attempts_exhausted(attempt));
        }
        // The event gives the number of the coming attempt and the pause before it. It is recorded
        // before the sleep.
        events.push_back(ConnectionEvent::reconnecting(attempt + 1, delay));
        co_await sleep_until(deadline_after(delay));
        // The first pause is initial_delay; each later pause comes from the policy's next_delay.
        delay = policy.next_delay(delay);
        ++attempt;
    }
}

asio::awaitable<std::expected<TunnelClient, KnxIpError>> TunnelClient::connect_once(
    std::vector<ConnectionEvent> events, TunnelOptions options) {
    using Result = std::expected<TunnelClient, KnxIpError>;
    auto ipv6 = [](const Endpoint& e) { return !e.address().is_v4(); };
    // All four endpoints are checked before any socket is opened. The optional ones are checked
    // only when they are set.
    if (ipv6(options.server_control_endpoint) || ipv6(options.local_bind_endpoint) ||
        (options.control_endpoint && ipv6(*options.control_endpoint)) ||
        (options.data_endpoint && ipv6(*options.data_endpoint))) {
        co_return Result(std::unexpect, KnxIpError::unsupported_ipv6());
    }

    auto executor = co_await asio::this_coro::executor;
    auto udp =
        UdpLink::bind(executor, options.local_bind_endpoint, options.server_control_endpoint);
    if (!udp) co_return Result(std::unexpect, udp.error());
    // The address the link reports after binding becomes the default for both HPAIs.
    auto bound = udp->local_addr();
    if (!bound) co_return Result(std::unexpect, bound.error());
    // Shared, because the client and both loops use the same link.
    std::shared_ptr<Link> link = std::make_shared<UdpLink>(std::move(*udp));

    const Endpoint control = options.control_endpoint.value_or(*bound);
    const Endpoint data = options.data_endpoint.value_or(*bound);
    auto request = encode_connect_request(control, data);
    if (!request) co_return Result(std::unexpect, request.error());
    // send returns something that tests true only on failure. It is wrapped as an io error.
    if (auto failed = link->send(*request)) co_return Result(std::unexpect, KnxIpError::io(failed));

    // The first datagram is taken as the answer, whoever sent it.
    std::array<std::uint8_t, kDatagramBuffer> buffer;
    // The result has two layers. The outer one is empty when the deadline passed first; the inner
    // one carries the receive's own error.
    auto received = co_await until(deadline_after(options.ack_timeout), link->receive(buffer));
    if (!received) co_return Result(std::unexpect, KnxIpError::timeout());
    if (!*received) co_return Result(std::unexpect, KnxIpError::io(received->error()));
    // Only the bytes actually received are decoded, not the whole buffer.
    auto response = decode_connect_response(Octets(buffer.data(), (*received)->length));
    if (!response) co_return Result(std::unexpect, response.error());

    std::optional<Heartbeat> heartbeat;
    // A zero or negative interval starts no heartbeat at all.
    if (options.heartbeat_interval > Clock::duration::zero()) {
        // The request is encoded once, with the granted channel and the control HPAI. The loop
        // resends these same bytes each time.
        auto state_request = encode_connection_state_request(response->channel_id, control);
        if (!state_request) co_return Result(std::unexpect, state_request.error());
        // The attempt count is clamped to at least 1. A setting of 0 therefore behaves like 1: a
        // single missed answer marks the connection lost.
        heartbeat = Heartbeat{std::move(*state_request), options.heartbeat_interval,
                              options.heartbeat_timeout, std::max(options.heartbeat_attempts, 1u)};
    }

    // The receivers created with the channels are not kept: until someone subscribes, published
    // values are dropped.
    BroadcastSender<std::uint8_t> ack(kAckCapacity);
    BroadcastSender<GroupEvent> group_events(kEventCapacity);
    BroadcastSender<std::uint8_t> connection_state(kConnectionStateCapacity);
    BroadcastSender<std::uint8_t> disconnect(kDisconnectCapacity);

    // The heartbeat timer is created on this strand. The destructor also cancels through this
    // strand.
    auto loop = std::make_shared<LoopControl>(asio::make_strand(executor));
    // The loops start before the client object exists, so datagrams that arrive right after the
    // connect are already handled. LoopChannels gets copies of the four senders, and the client
    // keeps the originals.
    start_tunnel_loops(link, loop, response->channel_id,
                       LoopChannels{ack, group_events, connection_state, disconnect},
                       std::move(heartbeat));

    // Holding the current io_context keeps it alive at least as long as the client.
    co_return TunnelClient(Runtime::current_context(), std::move(link), std::move(loop),
                           std::move(events), options, control, *response, std::move(ack),
                           std::move(group_events), std::move(connection_state),
                           std::move(disconnect));
}

TunnelClient::TunnelClient(std::shared_ptr<asio::io_context> context_keepalive,
                           std::shared_ptr<Link> link, std::shared_ptr<LoopControl> loop,
                           std::vector<ConnectionEvent> events, const TunnelOptions& options,
                           Endpoint control_hpai, const core::ConnectResponse& response,
                           BroadcastSender<std::uint8_t> ack, BroadcastSender<GroupEvent> events_tx,
                           BroadcastSender<std::uint8_t> connection_state,
                           BroadcastSender<std::uint8_t> disconnect)
    : context_keepalive_(std::move(context_keepalive)),
      link_(std::move(link)),
      loop_(std::move(loop)),
      lifecycle_events_(std::move(events)),
      ack_timeout_(options.ack_timeout),
      control_hpai_(control_hpai),
      ack_(std::move(ack)),
      events_(std::move(events_tx)),
      connection_state_(std::move(connection_state)),
      disconnect_(std::move(disconnect)),
      individual_address_(response.individual_address),
      channel_id_(response.channel_id) {}

// Pointers and channels are moved and scalars are copied, including the sequence counter. The
// source is left with a null loop_, so its destructor and connection_lost do nothing.
TunnelClient::TunnelClient(TunnelClient&& other) noexcept
    : context_keepalive_(std::move(other.context_keepalive_)),
      link_(std::move(other.link_)),
      loop_(std::move(other.loop_)),
      lifecycle_events_(std::move(other.lifecycle_events_)),
      ack_timeout_(other.ack_timeout_),
      control_hpai_(other.control_hpai_),
      ack_(std::move(other.ack_)),
      events_(std::move(other.events_)),
      connection_state_(std::move(other.connection_state_)),
      disconnect_(std::move(other.disconnect_)),
      individual_address_(other.individual_address_),
      channel_id_(other.channel_id_),
      sequence_(other.sequence_) {}

TunnelClient::~TunnelClient() {
    // Only a moved-from client has no loop.
    if (!loop_) return;
    // The flag is set before the cancel, so a loop woken by the cancel sees it and returns instead
    // of waiting again.
    loop_->stop.store(true);
    // Cancelling on the loop's strand wakes its pending receive without racing it; if the runtime
    // is already shut down the loop never resumes and is released with the io_context.
    asio::post(loop_->strand, [link = link_, loop = loop_] {
        link->cancel();
        loop->heartbeat_timer.cancel();
    });
}

// A moved-from client always reports false.
bool TunnelClient::connection_lost() const {
    return loop_ && loop_->connection_lost.load();
}

asio::awaitable<std::expected<void, KnxIpError>> TunnelClient::send_tunnelling_frame(
    core::CemiFrame frame) {
    using Result = std::expected<void, KnxIpError>;
    // This check comes before anything else, so a lost connection never uses up a sequence number.
    if (connection_lost()) co_return Result(std::unexpect, KnxIpError::heartbeat_timeout());
    const std::uint8_t sequence = sequence_;
    auto datagram = encode_tunnelling_request(channel_id_, sequence, frame);
    if (!datagram) co_return Result(std::unexpect, datagram.error());
    // Subscribed before sending, so an acknowledgement cannot slip past.
    auto acks = ack_.subscribe();
    if (auto failed = link_->send(*datagram))
        co_return Result(std::unexpect, KnxIpError::io(failed));
    // The counter moves on only after a successful send, and it stays moved even if the
    // acknowledgement never comes. 255 wraps to 0.
    sequence_ = static_cast<std::uint8_t>(sequence + 1);
    // The deadline is counted from after the send. Acknowledgements for other sequence numbers are
    // skipped, and the wait goes on.
    auto answer =
        co_await await_answer(acks, deadline_after(ack_timeout_),
                              [sequence](std::uint8_t acked) { return acked == sequence; });
    auto acked = answered(answer, KnxIpError::ack_timeout());
    if (!acked) co_return Result(std::unexpect, acked.error());
    co_return Result();
}

asio::awaitable<std::expected<void, KnxIpError>> TunnelClient::send_built(
    std::expected<core::CemiFrame, core::KnxError> frame) {
    // Only a frame that failed to build ends up here without a send; its core error is wrapped.
    if (!frame) {
        co_return std::expected<void, KnxIpError>(std::unexpect, KnxIpError::core(frame.error()));
    }
    co_return co_await send_tunnelling_frame(std::move(*frame));
}

asio::awaitable<std::expected<void, KnxIpError>> TunnelClient::group_value_write(
    core::GroupAddress destination, core::GroupPayload payload) {
    // This is not a coroutine itself. The frame is built at the call, and the returned awaitable
    // runs send_built.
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
    // The read frame has no payload to check, so it goes straight to the send without going
    // through send_built.
    co_return co_await send_tunnelling_frame(
        core::CemiFrame::group_value_read(individual_address_, destination));
}

asio::awaitable<std::expected<void, KnxIpError>> TunnelClient::disconnect() const {
    using Result = std::expected<void, KnxIpError>;
    if (connection_lost()) co_return Result(std::unexpect, KnxIpError::heartbeat_timeout());
    // The subscription is made before the send, so the response cannot be published before anyone
    // is listening.
    auto statuses = disconnect_.subscribe();
    // The deadline is fixed before encoding and sending, so the timeout covers the whole
    // operation.
    const auto deadline = deadline_after(ack_timeout_);
    auto datagram = encode_disconnect_request(channel_id_, control_hpai_);
    if (!datagram) co_return Result(std::unexpect, datagram.error());
    if (auto failed = link_->send(*datagram))
        co_return Result(std::unexpect, KnxIpError::io(failed));
    // Any status is accepted here; it is judged just below.
    auto answer = co_await await_answer(statuses, deadline, [](std::uint8_t) { return true; });
    auto status = answered(answer, KnxIpError::disconnect_timeout());
    if (!status) co_return Result(std::unexpect, status.error());
    // A non-zero status becomes an error that carries the gateway's byte.
    if (*status != core::ChannelStatus::kNoError) {
        co_return Result(std::unexpect, KnxIpError::gateway_status(*status));
    }
    co_return Result();
}

}  // namespace tavrel::knxip
