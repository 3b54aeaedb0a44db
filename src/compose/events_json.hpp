// The JSON shapes of monitor events, lifecycle events and search results, written with the house
// writer (contract/writer.hpp): compact, keys in byte order, every key always present.
#pragma once

#include <span>
#include <string>

#include "knxip/discovery.hpp"
#include "knxip/reconnect.hpp"
#include "knxip/routing.hpp"
#include "knxip/telegram.hpp"

namespace tavrel::compose {

std::string group_event_to_json(const knxip::GroupEvent& event);
std::string route_event_to_json(const knxip::RouteEvent& event);
std::string lifecycle_events_to_json(std::span<const knxip::ConnectionEvent> events);
std::string gateways_to_json(std::span<const knxip::Gateway> gateways);

}  // namespace tavrel::compose
