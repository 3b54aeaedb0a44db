// The KNXnet/IP services the tunnels, the router and discovery exchange, built and read by core:
// exact octets out, and what a truncated or oversized body comes to.
#include <gtest/gtest.h>

#include <string>

#include "core/cemi.hpp"
#include "core/knxnetip.hpp"
#include "hex.hpp"

namespace tavrel::core {
namespace {

using test::expect_outcomes;
using test::hex;
using test::HexCase;
using test::to_hex;

// Both raw values appear as they are in every expected cEMI frame below: the source is 11 05 and
// the group destination is 0A 03.
const IndividualAddress kSource = IndividualAddress::from_raw(0x1105);
const GroupAddress kGroup = GroupAddress::from_raw(0x0A03);

Hpai hpai(std::array<std::uint8_t, 4> address, std::uint16_t port) {
    return Hpai{Hpai::kIpv4Udp, address, port};
}

// A success is shown as hex and a failure as its error text, so a single string column can expect
// either outcome.
std::string shown(const std::expected<Buffer, KnxError>& datagram) {
    return datagram ? to_hex(*datagram) : datagram.error().display();
}

// The frame is a group write of the one-bit optimized value 1. Only the message code is swapped,
// so the same frame serves as a tunnelled request and as a routed indication. Its first octet is
// 11 or 29 in the expected octets.
CemiFrame write_frame(std::uint8_t message_code) {
    auto frame = CemiFrame::group_value_write(kSource, kGroup, GroupPayload::optimized(1));
    frame->message_code = message_code;
    return *frame;
}

TEST(Services, EncodeTheExactDatagram) {
    const auto control = hpai({192, 168, 1, 10}, 3671);
    const auto data = hpai({192, 168, 1, 10}, 3672);
    Buffer cemi;
    // The frame is encoded here on its own so that a tunnelling request built from these octets
    // can be compared byte for byte with one built from the frame.
    ASSERT_TRUE(write_frame(cemi::kLDataReq).encode(cemi));
    // Channel 0x15, sequence 0x07 and status 0x29 appear in that order after the 04
    // connection-header length in "04 15 07 29".
    const auto ack = encode_tunnelling_ack(0x15, 0x07, 0x29);

    // Each case holds the finished expected result, so a refusal at encode time still prints,
    // through shown, as a row failure.
    struct Case {
        const char* name;
        std::expected<Buffer, KnxError> datagram;
        const char* octets;
    };
    // Every datagram starts with 06 10, then the service and the 16-bit total length. For example,
    // search request 0x0E = 6 + 8, connect request 0x1A = 6 + 8 + 8 + 4, tunnelling request 0x15 =
    // 6 + 4 + 11 cEMI octets, and routing indication 0x11 = 6 + 11.
    const Case cases[] = {
        {"search request", SearchRequest{control}.encode_frame(),
         "06 10 02 01 00 0E 08 01 C0 A8 01 0A 0E 57"},
        {"connect request", ConnectRequest{control, data}.encode_frame(),
         "06 10 02 05 00 1A 08 01 C0 A8 01 0A 0E 57 08 01 C0 A8 01 0A 0E 58 04 04 02 00"},
        {"connection state request",
         ChannelRequest{0x15, control}.encode_frame(service::kConnectionStateRequest),
         "06 10 02 07 00 10 15 00 08 01 C0 A8 01 0A 0E 57"},
        {"disconnect request",
         ChannelRequest{0x15, control}.encode_frame(service::kDisconnectRequest),
         "06 10 02 09 00 10 15 00 08 01 C0 A8 01 0A 0E 57"},
        {"disconnect response, not our channel",
         ChannelStatus{0x15, ChannelStatus::kConnectionId}.encode_frame(
             service::kDisconnectResponse),
         "06 10 02 0A 00 08 15 21"},
        {"tunnelling request of a frame",
         encode_tunnelling_request({0x15, 0x07, 0}, write_frame(cemi::kLDataReq)),
         "06 10 04 20 00 15 04 15 07 00 11 00 BC E0 11 05 0A 03 01 00 81"},
        {"tunnelling request of encoded octets", encode_tunnelling_request({0x15, 0x07, 0}, cemi),
         "06 10 04 20 00 15 04 15 07 00 11 00 BC E0 11 05 0A 03 01 00 81"},
        {"routing indication", encode_routing_indication(write_frame(cemi::kLDataInd)),
         "06 10 05 30 00 11 29 00 BC E0 11 05 0A 03 01 00 81"},
        {"tunnelling ack", Buffer(ack.begin(), ack.end()), "06 10 04 21 00 0A 04 15 07 29"},
        {"frame of an empty body", encode_frame(service::kSearchRequest, {}), "06 10 02 01 00 06"},
    };
    // A mismatch names the case, because the datagrams themselves are not readable in the failure
    // output.
    for (const auto& c : cases) EXPECT_EQ(shown(c.datagram), c.octets) << c.name;
}

TEST(Services, RefuseWhatTheHeaderCannotCarry) {
    // The body is sized so that header plus body is exactly 0xFFFF, the largest total the 16-bit
    // length field can state; the header then shows FF FF.
    const Buffer longest(0xFFFF - KnxNetIpHeader::kSize, 0);
    auto fits = encode_frame(service::kRoutingIndication, longest);
    ASSERT_TRUE(fits);
    EXPECT_EQ(fits->size(), 0xFFFFu);
    EXPECT_EQ(to_hex(Octets(*fits).first(6)), "06 10 05 30 FF FF");

    // One octet more would make the total 0x10000, which the length field cannot hold, so the
    // frame is refused rather than truncated.
    const Buffer one_more(longest.size() + 1, 0);
    EXPECT_EQ(shown(encode_frame(service::kRoutingIndication, one_more)),
              "invalid frame: KNXnet/IP frame too long");
    // A tunnelling request adds its four-octet connection header on top of the body, so even the
    // longest plain body no longer fits.
    EXPECT_EQ(shown(encode_tunnelling_request({0x15, 0, 0}, Octets(longest))),
              "invalid frame: KNXnet/IP frame too long");

    // A frame that cannot be encoded is refused in its own words, not as a length.
    auto unfit = write_frame(cemi::kLDataInd);
    // A 64-octet optimized payload cannot be encoded; the assertion that follows proves the cEMI
    // encoder refuses it.
    unfit.telegram.payload = GroupPayload::optimized(64);
    Buffer ignored;
    auto own_words = unfit.encode(ignored);
    ASSERT_FALSE(own_words);
    // Both wrappers must pass the cEMI encoder's own error through unchanged, not replace it with
    // a length error.
    EXPECT_EQ(shown(encode_routing_indication(unfit)), own_words.error().display());
    EXPECT_EQ(shown(encode_tunnelling_request({0x15, 0, 0}, unfit)), own_words.error().display());
}

TEST(ConnectResponse, DecodesAcceptedAndRefusedBodies) {
    const HexCase cases[] = {
        {"15 00 08 01 7F 00 00 01 0E 57 04 04 11 FA",
         "channel 21, status 0, 1.1.250 via port 3671"},
        // A refusal is complete at its status, whatever follows.
        {"15 24", "channel 21, status 36"},
        {"15 22 08", "channel 21, status 34"},
        {"15", "invalid frame: truncated connect response"},
        {"", "invalid frame: truncated connect response"},
        {"15 00 08 01 7F 00 00 01", "invalid frame: connect response has no data endpoint"},
        {"15 00 08 03 7F 00 00 01 0E 57 04 04 11 FA",
         "invalid frame: connect response has no data endpoint"},
        {"15 00 08 01 7F 00 00 01 0E 57 04 03 11 FA",
         "invalid frame: connect response has no tunnelling connection response data"},
        {"15 00 08 01 7F 00 00 01 0E 57 04 04 11",
         "invalid frame: connect response has no tunnelling connection response data"},
    };
    // Address and port are printed only for status kNoError, so refused rows compare on channel
    // and status alone.
    expect_outcomes(cases, [](Octets body) {
        auto got = ConnectResponse::decode(body);
        if (!got) return got.error().display();
        std::string text = "channel " + std::to_string(got->channel_id) + ", status " +
                           std::to_string(got->status);
        if (got->status == ChannelStatus::kNoError) {
            text += ", " + got->individual_address.display() + " via port " +
                    std::to_string(got->data.port);
        }
        return text;
    });
}

// Whole datagrams are decoded here. A request with no cEMI octets is still accepted, while a
// missing status, a connection-header length of 05, header version 11, or a stated length of 0x0A
// over only nine octets each yield nothing. Routing indications and connect responses (02 06) are
// not tunnel traffic.
TEST(TunnelMessage, RoutesWhatATunnelHearsAndDropsTheRest) {
    const HexCase cases[] = {
        {"06 10 04 20 00 0D 04 15 07 00 29 00 BC", "request 21 seq 7 cemi 29 00 BC"},
        {"06 10 04 20 00 0A 04 15 07 00", "request 21 seq 7 cemi "},
        {"06 10 04 21 00 0A 04 15 07 29", "ack 21 seq 7 status 41"},
        {"06 10 02 08 00 08 15 21", "state 21 status 33"},
        {"06 10 02 0A 00 08 15 00", "disconnect response 21 status 0"},
        {"06 10 02 09 00 10 15 00 08 01 7F 00 00 01 0E 57", "disconnect request 21"},
        // The gateway is leaving: its channel octet is enough.
        {"06 10 02 09 00 07 15", "disconnect request 21"},
        {"06 10 02 09 00 06", "nothing"},
        {"06 10 04 21 00 09 04 15 07", "nothing"},
        {"06 10 04 20 00 0A 05 15 07 00", "nothing"},
        {"06 10 02 08 00 07 15", "nothing"},
        {"06 10 05 30 00 11 29 00 BC E0 11 05 0A 03 01 00 81", "nothing"},
        {"06 10 02 06 00 08 15 00", "nothing"},
        {"06 11 04 21 00 0A 04 15 07 29", "nothing"},
        {"06 10 04 21 00 0A 04 15 07", "nothing"},
    };
    expect_outcomes(cases, [](Octets datagram) -> std::string {
        using Kind = TunnelMessage::Kind;
        auto got = TunnelMessage::decode(datagram);
        // Every refusal collapses to "nothing", so these rows check only what is accepted, not why
        // something was refused.
        if (!got) return "nothing";
        const std::string channel = std::to_string(got->channel_id);
        const std::string sequence = " seq " + std::to_string(got->sequence);
        const std::string status = " status " + std::to_string(got->status);
        switch (got->kind) {
            case Kind::TunnellingRequest:
                return "request " + channel + sequence + " cemi " + to_hex(got->cemi);
            case Kind::TunnellingAck:
                return "ack " + channel + sequence + status;
            case Kind::ConnectionStateResponse:
                return "state " + channel + status;
            case Kind::DisconnectRequest:
                return "disconnect request " + channel;
            case Kind::DisconnectResponse:
                return "disconnect response " + channel + status;
        }
        // This is reached only if kind holds a value outside the five enumerators handled above.
        return "unknown kind";
    });
}

// The first block is split off by its length octet, and anything after it is returned as rest. For
// example, 06 02 02 01 04 02 is a six-octet type 2 block listing families 2.1 and 4.2. A length
// below 2, a length above the octets present, or an odd-length family list (05 …) is refused.
TEST(Dib, SplitsBlocksAndReadsServiceFamilies) {
    const HexCase cases[] = {
        {"06 02 02 01 04 02", "type 2 [2.1 4.2] rest "},
        {"02 02 AA", "type 2 [] rest AA"},
        {"04 07 01 02 08 02 05 01 03 01 04 01", "type 7 [] rest 08 02 05 01 03 01 04 01"},
        {"05 02 02 01 04", "invalid frame: invalid service family list"},
        {"", "invalid frame: truncated DIB header"},
        {"06", "invalid frame: truncated DIB header"},
        {"01 02", "invalid frame: invalid DIB length"},
        {"00 02 00", "invalid frame: invalid DIB length"},
        {"06 02 02 01 04", "invalid frame: invalid DIB length"},
    };
    expect_outcomes(cases, [](Octets bytes) {
        auto dib = Dib::decode(bytes);
        if (!dib) return dib.error().display();
        std::vector<ServiceFamily> families;
        // Only the supported-service-families type has its contents read as id/version pairs;
        // other types, such as 7, print an empty list.
        if (dib->value.type == Dib::kSupportedServiceFamilies) {
            if (auto read = decode_service_families(dib->value, families); !read) {
                return read.error().display();
            }
        }
        std::string text = "type " + std::to_string(dib->value.type) + " [";
        for (const auto& f : families) {
            // A space goes before every family except the first.
            if (text.back() != '[') text += ' ';
            text += std::to_string(f.id) + "." + std::to_string(f.version);
        }
        return text + "] rest " + to_hex(dib->rest);
    });
}

TEST(DeviceInformation, ReadsTheFieldsAtTheirPlaces) {
    // medium TP1, status 0, 1.1.250, installation 0, serial, 224.0.23.12, MAC, "Gw" NUL-padded.
    Buffer octets =
        hex("36 01 02 00 11 FA 00 00 00 C5 01 02 03 04 E0 00 17 0C 00 24 6D 01 02 03 47 77");
    // Zero padding fills the block to its fixed size, and it also supplies the NUL octets after
    // "Gw" that the friendly-name check below reads.
    octets.resize(DeviceInformation::kSize, 0x00);
    auto dib = Dib::decode(octets);
    ASSERT_TRUE(dib);
    auto info = DeviceInformation::decode(dib->value);
    ASSERT_TRUE(info) << info.error().display();
    // The octets 11 FA at offset 4 read as 1.1.250.
    EXPECT_EQ(info->individual_address.display(), "1.1.250");
    EXPECT_EQ(to_hex(info->serial), "00 C5 01 02 03 04");
    EXPECT_EQ(to_hex(info->multicast), "E0 00 17 0C");
    EXPECT_EQ(to_hex(info->mac), "00 24 6D 01 02 03");
    ASSERT_EQ(info->friendly_name.size(), DeviceInformation::kFriendlyNameSize);
    EXPECT_EQ(to_hex(info->friendly_name.first(3)), "47 77 00");

    // The size is one octet short or one octet long, and the length octet is rewritten to match,
    // so Dib::decode still accepts the block. Only the device-information exact-size rule then
    // refuses it.
    for (std::size_t size : {DeviceInformation::kSize - 1, DeviceInformation::kSize + 1}) {
        Buffer other = octets;
        other.resize(size, 0x00);
        other[0] = static_cast<std::uint8_t>(size);
        auto resized = Dib::decode(other);
        ASSERT_TRUE(resized);
        auto refused = DeviceInformation::decode(resized->value);
        ASSERT_FALSE(refused) << size;
        EXPECT_EQ(refused.error().display(),
                  "invalid frame: invalid device information DIB length");
    }
}

TEST(CemiFrame, GroupValueByServiceIsTheConstructorOfThatService) {
    const auto payload = GroupPayload::octets({0x0C, 0x1A});
    // group_value must give the same result as the named constructor for each service, and this
    // holds for the refusals too.
    EXPECT_EQ(CemiFrame::group_value(GroupApci::Read, kSource, kGroup, payload),
              CemiFrame::group_value_read(kSource, kGroup));
    EXPECT_EQ(CemiFrame::group_value(GroupApci::Write, kSource, kGroup, payload),
              CemiFrame::group_value_write(kSource, kGroup, payload));
    EXPECT_EQ(CemiFrame::group_value(GroupApci::Response, kSource, kGroup, payload),
              CemiFrame::group_value_response(kSource, kGroup, payload));
    auto refused =
        CemiFrame::group_value(GroupApci::Write, kSource, kGroup, GroupPayload::absent());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              CemiFrame::group_value_write(kSource, kGroup, GroupPayload::absent()).error());
}

}  // namespace
}  // namespace tavrel::core
