/*
 * Renders received group telegrams, routed telegrams, connection lifecycle changes and gateway
 * search results as JSON text, using one JsonWriter per call. Each public function opens a fresh
 * writer, writes its keys in byte order and returns the taken string. The anonymous helpers write
 * the pieces that several event kinds share: the APCI name, the message code name and the payload
 * octets. A span of events or gateways becomes a JSON array, and an empty span gives [].
 */
#include "compose/events_json.hpp"

#include <chrono>

#include "compose/options.hpp"
#include "contract/writer.hpp"

namespace tavrel::compose {
namespace {

using contract::JsonWriter;

// The octets a received payload carries: none for a read, the 6-bit value of an optimized one.
void payload(JsonWriter& json, const core::GroupPayload& payload) {
    // An Absent payload yields []. An optimized payload yields a one-element list holding its
    // 6-bit value. Otherwise each octet becomes its own integer, so two octets give a two-element
    // list.
    json.begin_list();
    switch (payload.kind()) {
        case core::GroupPayload::Kind::Absent:
            break;
        case core::GroupPayload::Kind::Optimized:
            json.integer(payload.optimized_value());
            break;
        case core::GroupPayload::Kind::Octets:
            for (std::uint8_t octet : payload.octets()) json.integer(octet);
            break;
    }
    json.end_list();
}

// Read and Response have their own names. Write, and any value outside the three enumerators,
// falls through to "group_value_write".
std::string_view apci_text(core::GroupApci apci) {
    switch (apci) {
        case core::GroupApci::Read:
            return "group_value_read";
        case core::GroupApci::Response:
            return "group_value_response";
        case core::GroupApci::Write:
            break;
    }
    return "group_value_write";
}

// Only 0x11 and 0x2E have their own names. Every other code, including unknown ones, is reported
// as "l_data_ind".
std::string_view message_code_text(std::uint8_t code) {
    if (code == 0x11) return "l_data_req";
    if (code == 0x2E) return "l_data_con";
    return "l_data_ind";
}

void lifecycle_event(JsonWriter& json, const knxip::ConnectionEvent& event) {
    using Kind = knxip::ConnectionEvent::Kind;
    // Each kind writes only the keys it has, in byte order with "type" last, so a Disconnected
    // event is just {"type":"disconnected"}.
    json.begin_object();
    switch (event.kind) {
        case Kind::Connected:
            json.key("channel_id");
            json.integer(event.channel_id);
            json.key("type");
            json.text("connected");
            break;
        case Kind::Disconnected:
            json.key("type");
            json.text("disconnected");
            break;
        case Kind::Reconnecting: {
            // The delay is truncated to whole milliseconds, and a negative delay is written as 0.
            auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(event.delay).count();
            json.key("attempt");
            json.integer(static_cast<std::int64_t>(event.attempt));
            json.key("delay_ms");
            json.integer(ms < 0 ? 0 : ms);
            json.key("type");
            json.text("reconnecting");
            break;
        }
        case Kind::Reconnected:
            json.key("attempt");
            json.integer(static_cast<std::int64_t>(event.attempt));
            json.key("channel_id");
            json.integer(event.channel_id);
            json.key("type");
            json.text("reconnected");
            break;
    }
    json.end_object();
}

}  // namespace

std::string group_event_to_json(const knxip::GroupEvent& event) {
    JsonWriter json;
    json.begin_object();
    json.key("apci");
    json.text(apci_text(event.apci));
    json.key("confirmation");
    // An absent confirmation is written as JSON null so the key is always present. Any
    // confirmation other than Ok is written as "error".
    if (!event.confirmation) {
        json.null();
    } else {
        json.text(*event.confirmation == knxip::Confirmation::Ok ? "ok" : "error");
    }
    json.key("destination");
    json.text(event.destination.display());
    json.key("message_code");
    json.text(message_code_text(event.message_code));
    json.key("payload");
    payload(json, event.payload);
    json.key("source");
    json.text(event.source.display());
    json.end_object();
    return json.take();
}

std::string route_event_to_json(const knxip::RouteEvent& event) {
    JsonWriter json;
    json.begin_object();
    json.key("apci");
    json.text(apci_text(event.apci));
    json.key("destination");
    json.text(event.destination.display());
    json.key("message_code");
    json.text(message_code_text(event.message_code));
    json.key("payload");
    payload(json, event.payload);
    json.key("received_from");
    // Unlike a group event, a routed event has no confirmation key and names the sender's endpoint
    // in the endpoint_text form.
    json.text(endpoint_text(event.received_from));
    json.key("source");
    json.text(event.source.display());
    json.end_object();
    return json.take();
}

std::string lifecycle_events_to_json(std::span<const knxip::ConnectionEvent> events) {
    JsonWriter json;
    json.begin_list();
    for (const auto& event : events) lifecycle_event(json, event);
    json.end_list();
    return json.take();
}

std::string gateways_to_json(std::span<const knxip::Gateway> gateways) {
    JsonWriter json;
    json.begin_list();
    for (const auto& gateway : gateways) {
        json.begin_object();
        json.key("control_endpoint");
        json.text(endpoint_text(gateway.control_endpoint));
        json.key("received_from");
        json.text(endpoint_text(gateway.received_from));
        // Each service family becomes an object with "id" and "version". A gateway with no
        // families gets an empty list.
        json.key("service_families");
        json.begin_list();
        for (const auto& family : gateway.service_families) {
            json.begin_object();
            json.key("id");
            json.integer(family.id);
            json.key("version");
            json.integer(family.version);
            json.end_object();
        }
        json.end_list();
        json.end_object();
    }
    json.end_list();
    return json.take();
}

}  // namespace tavrel::compose
