/*
 * Composes a judged GroupWrite into its payload and hands it to a client. Tunnel writes and
 * responses go through tunnel_send, and routing goes through route or try_route. Composition
 * always comes first, so a refused payload returns before any client or sender call. A client
 * failure is then translated by from_client into a transport Refusal.
 */
#include "compose/send.hpp"

#include "compose/refusal.hpp"

namespace tavrel::compose {
namespace {

// `client` and `write` are held by reference inside the coroutine, so both must stay alive until
// the returned awaitable has completed.
asio::awaitable<std::expected<void, contract::Refusal>> tunnel_send(
    knxip::TunnelClient& client, const contract::GroupWrite& write, core::GroupApci service,
    TextOverflow overflow) {
    auto payload = compose_payload(write.form, overflow);
    if (!payload) co_return std::unexpected(std::move(payload.error()));
    // The APCI chooses the client call: Response sends a group value response, and every other
    // service sends a group value write.
    auto sent = service == core::GroupApci::Response
                    ? co_await client.group_value_response(write.group, std::move(*payload))
                    : co_await client.group_value_write(write.group, std::move(*payload));
    if (!sent) co_return std::unexpected(from_client(sent.error()));
    co_return std::expected<void, contract::Refusal>{};
}

}  // namespace

// Not itself a coroutine: it returns tunnel_send's awaitable, which still refers to the caller's
// client and write.
asio::awaitable<std::expected<void, contract::Refusal>> write(knxip::TunnelClient& client,
                                                              const contract::GroupWrite& write,
                                                              TextOverflow overflow) {
    return tunnel_send(client, write, core::GroupApci::Write, overflow);
}

asio::awaitable<std::expected<void, contract::Refusal>> respond(knxip::TunnelClient& client,
                                                                const contract::GroupWrite& write,
                                                                TextOverflow overflow) {
    return tunnel_send(client, write, core::GroupApci::Response, overflow);
}

// Every write form is the same telegram on the wire once its payload is composed.
asio::awaitable<std::expected<std::size_t, contract::Refusal>> route(
    const knxip::RouteSender& sender, const contract::GroupWrite& write,
    core::IndividualAddress source, TextOverflow overflow) {
    // The routed telegram takes its source address from the caller, since routing has no tunnel
    // connection to assign one.
    auto payload = compose_payload(write.form, overflow);
    if (!payload) co_return std::unexpected(std::move(payload.error()));
    auto sent = co_await sender.send_group_write(source, write.group, std::move(*payload));
    if (!sent) co_return std::unexpected(from_client(sent.error()));
    co_return *sent;
}

// Composition errors and client errors are reported the same way as in route. A nullopt from the
// sender is passed through as success with nothing sent, and the payload composed for it is
// dropped.
std::expected<std::optional<std::size_t>, contract::Refusal> try_route(
    const knxip::RouteSender& sender, const contract::GroupWrite& write,
    core::IndividualAddress source, TextOverflow overflow) {
    auto payload = compose_payload(write.form, overflow);
    if (!payload) return std::unexpected(std::move(payload.error()));
    auto sent = sender.try_send_group_write(source, write.group, std::move(*payload));
    if (!sent) return std::unexpected(from_client(sent.error()));
    return *sent;
}

}  // namespace tavrel::compose
