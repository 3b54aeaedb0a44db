/*
 * Receives KNXnet/IP routing multicast datagrams on a UDP socket, decodes routing indications into
 * events, and hands them to a reader through a bounded RouteQueue. bind opens the socket, joins
 * the group and spawns run on a strand. run receives datagrams, skips other service types, queues
 * decode failures as error items and finishes the queue when it ends. stop, which the destructor
 * and move assignment also call, sets the stop flag, abandons the queue and posts a cancel to the
 * strand. RouteEvents reads the same queue through its monitor and turns each taken entry into a
 * Next.
 */
#include <array>
#include <asio/buffer.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/multicast.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <atomic>
#include <utility>

#include "knxip/link.hpp"
#include "knxip/routing.hpp"

namespace tavrel::knxip {

// An empty optional means a readable header with another service type, which the caller skips. An
// error means an unreadable header or cEMI frame, or bytes left after the frame. The telegram
// payload is moved out of the decoded frame, not copied.
std::expected<std::optional<RouteEvent>, KnxIpError> decode_routing_packet(
    core::Octets datagram, const Endpoint& received_from) {
    auto header = core::KnxNetIpHeader::decode(datagram);
    if (!header) return std::unexpected(KnxIpError::core(header.error()));
    if (header->value.service_type != core::service::kRoutingIndication) {
        return std::optional<RouteEvent>();
    }
    auto frame = core::CemiFrame::decode(header->rest);
    if (!frame) return std::unexpected(KnxIpError::core(frame.error()));
    // A routing indication must hold exactly one cEMI frame, so leftover bytes reject the whole
    // datagram instead of yielding a partial event.
    if (!frame->rest.empty()) {
        return std::unexpected(
            KnxIpError::core(core::KnxError::invalid_frame("routing cEMI has trailing bytes")));
    }
    core::CemiFrame& cemi = frame->value;
    RouteEvent event;
    event.payload = std::move(cemi.telegram.payload);
    event.received_from = received_from;
    event.source = cemi.telegram.source;
    event.destination = cemi.telegram.destination;
    event.apci = cemi.telegram.apci;
    event.message_code = cemi.message_code;
    return std::optional<RouteEvent>(std::move(event));
}

// Steps run in order: open IPv4, bind to settings.bind on settings.port, set multicast loopback,
// then join the group. The first failing step returns its error, and the local socket is destroyed
// with the early return.
std::expected<asio::ip::udp::socket, KnxIpError> bind_routing_socket(
    const asio::any_io_executor& executor, const RouteMonitorSettings& settings) {
    asio::ip::udp::socket socket(executor);
    std::error_code ec;
    socket.open(asio::ip::udp::v4(), ec);
    if (ec) return std::unexpected(KnxIpError::io(ec));
    socket.bind(Endpoint(settings.bind, settings.port), ec);
    if (ec) return std::unexpected(KnxIpError::io(ec));
    socket.set_option(asio::ip::multicast::enable_loopback(settings.loopback), ec);
    if (ec) return std::unexpected(KnxIpError::io(ec));
    // With no interface given, the join uses the any address, so the system picks the interface.
    socket.set_option(asio::ip::multicast::join_group(
                          settings.group, settings.interface.value_or(asio::ip::address_v4::any())),
                      ec);
    if (ec) return std::unexpected(KnxIpError::io(ec));
    return socket;
}

// Shared by a monitor and its task. The task starts every socket operation on `strand`, so the
// monitor stops it from there without racing it.
struct RouteMonitor::TaskControl {
    TaskControl(asio::strand<asio::any_io_executor> strand, asio::ip::udp::socket socket)
        : strand(std::move(strand)), socket(std::move(socket)) {}

    asio::strand<asio::any_io_executor> strand;
    asio::ip::udp::socket socket;
    // Read before each receive and again after each completes, so a datagram arriving after stop
    // is not queued.
    std::atomic<bool> stop{false};
};

asio::awaitable<void> RouteMonitor::run(std::shared_ptr<TaskControl> control,
                                        std::shared_ptr<RouteQueue> queue) {
    // The stream ends after what is queued, however the task ends.
    struct FinishQueue {
        RouteQueue& queue;
        ~FinishQueue() { queue.finish(); }
    } finish_queue{*queue};

    std::array<std::uint8_t, kDatagramBuffer> buffer;
    while (!control->stop.load()) {
        Endpoint sender;
        auto [ec, length] =
            co_await control->socket.async_receive_from(asio::buffer(buffer), sender, use_nothrow);
        // The flag is checked after the receive as well, because a datagram can complete the
        // receive before the posted cancel reaches it.
        if (ec || control->stop.load()) break;
        auto decoded = decode_routing_packet(core::Octets(buffer.data(), length), sender);
        // Datagrams of other services are dropped silently, while decode failures become error
        // items so the reader sees them and the stream goes on.
        if (decoded && !decoded->has_value()) continue;
        RouteItem item = decoded ? RouteItem(std::move(**decoded))
                                 : RouteItem(std::unexpect, std::move(decoded.error()));
        // push gives false once the queue is abandoned or its wait fails; the task then ends.
        if (!co_await queue->push(std::move(item))) break;
    }
    std::error_code ignored;
    control->socket.close(ignored);
}

RouteMonitor::RouteMonitor(std::shared_ptr<asio::io_context> context_keepalive,
                           std::shared_ptr<TaskControl> task, std::shared_ptr<RouteQueue> queue)
    : context_keepalive_(std::move(context_keepalive)),
      task_(std::move(task)),
      queue_(std::move(queue)) {}

asio::awaitable<std::expected<RouteMonitor, KnxIpError>> RouteMonitor::bind(
    RouteMonitorSettings settings) {
    auto executor = co_await asio::this_coro::executor;
    auto socket = bind_routing_socket(executor, settings);
    if (!socket) co_return std::unexpected(std::move(socket.error()));
    // The socket moves into the control block that the task and the monitor share; the strand
    // comes from the awaiting coroutine's executor.
    auto task = std::make_shared<TaskControl>(asio::make_strand(executor), std::move(*socket));
    auto queue = std::make_shared<RouteQueue>(kRouteQueueCapacity);
    // The task holds its own references to control and queue, so it keeps running, and keeps them
    // alive, after the monitor is gone.
    asio::co_spawn(task->strand, run(task, queue), asio::detached);
    // current_context is null when bind runs off a runtime worker thread, and the monitor then
    // keeps no io_context alive.
    co_return RouteMonitor(Runtime::current_context(), std::move(task), std::move(queue));
}

// The current task is stopped before the other monitor's is taken over; the moved-from pointers
// leave other with a null task, so its own stop and destructor do nothing.
RouteMonitor& RouteMonitor::operator=(RouteMonitor&& other) noexcept {
    if (this != &other) {
        stop();
        queue_ = std::move(other.queue_);
        task_ = std::move(other.task_);
        context_keepalive_ = std::move(other.context_keepalive_);
    }
    return *this;
}

RouteMonitor::~RouteMonitor() {
    stop();
}

// A second call returns at once, because the first resets task_.
void RouteMonitor::stop() {
    if (!task_) return;
    task_->stop.store(true);
    // Wakes a task waiting for room in the queue; one waiting for a datagram is woken by the
    // cancel. If the runtime is already shut down, the task never resumes and is released with
    // the io_context.
    queue_->abandon();
    // The cancel runs on the strand where every socket operation starts; the lambda holds its own
    // copy of the control block, so the socket outlives the reset below.
    asio::post(task_->strand, [task = task_] {
        std::error_code ignored;
        task->socket.cancel(ignored);
    });
    task_.reset();
    queue_.reset();
}

namespace {

// An item holding an event gives Event, an item holding an error gives Error, TimedOut gives
// TimedOut, and Ended gives Ended.
RouteEvents::Next next_of(RouteQueue::Taken taken) {
    using Next = RouteEvents::Next;
    switch (taken.kind) {
        case RouteQueue::Taken::Kind::Item:
            if (*taken.item) return Next{Next::Kind::Event, std::move(**taken.item), std::nullopt};
            return Next{Next::Kind::Error, std::nullopt, std::move(taken.item->error())};
        case RouteQueue::Taken::Kind::Ended:
            break;
        case RouteQueue::Taken::Kind::TimedOut:
            return Next{Next::Kind::TimedOut, std::nullopt, std::nullopt};
    }
    return Next{Next::Kind::Ended, std::nullopt, std::nullopt};
}

}  // namespace

// Without a deadline this waits until an item arrives or the producer has finished.
asio::awaitable<RouteEvents::Next> RouteEvents::next(std::optional<Clock::time_point> deadline) {
    co_return next_of(co_await monitor_.queue_->pop(deadline));
}

// Returns nullopt when nothing is queued and the producer has not finished; it never waits.
std::optional<RouteEvents::Next> RouteEvents::try_next() {
    auto taken = monitor_.queue_->try_pop();
    if (!taken) return std::nullopt;
    return next_of(std::move(*taken));
}

std::size_t RouteEvents::queued() const {
    return monitor_.queue_->size();
}

}  // namespace tavrel::knxip
