// A judged write composed and sent: the tunnel's write and response, the routing indication. A
// write is judged completely before it gets here (with the interpreter lock held, in the binding),
// and a refused composition never reaches a socket, so it never advances the tunnel's sequence
// counter. Runs on the client's runtime, under the caller's exclusive use of the client.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>

#include <asio/awaitable.hpp>

#include "compose/payload.hpp"
#include "contract/contract.hpp"
#include "contract/refusal.hpp"
#include "core/address.hpp"
#include "knxip/routing.hpp"
#include "knxip/tunnel.hpp"

namespace tavrel::compose {

asio::awaitable<std::expected<void, contract::Refusal>> write(knxip::TunnelClient& client,
                                                              const contract::GroupWrite& write,
                                                              TextOverflow overflow);
asio::awaitable<std::expected<void, contract::Refusal>> respond(knxip::TunnelClient& client,
                                                                const contract::GroupWrite& write,
                                                                TextOverflow overflow);
// The number of octets of the datagram sent.
asio::awaitable<std::expected<std::size_t, contract::Refusal>> route(
    const knxip::RouteSender& sender, const contract::GroupWrite& write,
    core::IndividualAddress source, TextOverflow overflow);
// `route` done on the calling thread when the socket takes the datagram at once; nullopt when it
// would have to wait, and then nothing was sent (the caller awaits `route` on the runtime).
std::expected<std::optional<std::size_t>, contract::Refusal> try_route(
    const knxip::RouteSender& sender, const contract::GroupWrite& write,
    core::IndividualAddress source, TextOverflow overflow);

}  // namespace tavrel::compose
