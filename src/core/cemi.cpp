/*
 * Builds, validates, encodes and decodes cEMI L_Data frames that carry group-value telegrams. The
 * Response and Write constructors go through GroupTelegram::create, so the payload is checked
 * before a frame exists, and they pick the standard or extended control field from the payload
 * length. encode validates again before it appends anything, because a frame's fields are public
 * and may have changed since then, and then lays out the octets in wire order. decode walks the
 * same layout at offsets shifted by the additional-info length and refuses service, TPCI and
 * payload shapes that a GroupTelegram could not hold.
 */
#include "core/cemi.hpp"

#include "core/bytes.hpp"

namespace tavrel::core {

namespace {

// These texts are shared by validate and decode, so a bad payload gives the same message whether
// it is built or received.
constexpr std::string_view kReadWithPayload = "group read cannot carry payload";
constexpr std::string_view kMissingPayload = "group write/response must carry payload";
constexpr std::string_view kPayloadTooLong = "group payload too long";

// Response and Write frames are built here: create checks the payload first, then the frame-type
// choice follows its length.
std::expected<CemiFrame, KnxError> valued_frame(IndividualAddress source, GroupAddress destination,
                                                GroupApci apci, GroupPayload payload) {
    auto telegram = GroupTelegram::create(source, destination, apci, std::move(payload));
    if (!telegram) return std::unexpected(telegram.error());
    CemiFrame frame;
    // A standard frame holds at most 15 APDU octets after the TPCI: 14 payload octets.
    bool extended = telegram->payload.kind() == GroupPayload::Kind::Octets &&
                    telegram->payload.octets().size() >= 15;
    // Example: 14 payload octets make data_length 15 in encode and stay standard; 15 octets make
    // 16 and take kControl1Extended, the same bit encode clears at 16.
    frame.control1 = extended ? cemi::kControl1Extended : cemi::kControl1Standard;
    frame.telegram = std::move(*telegram);
    return frame;
}

}  // namespace

// A Read must carry nothing. A Response or Write must carry either a 6-bit value inside the APCI
// octet or 1 to kMaxPayloadOctets octets after it. Example: Optimized 64 needs a seventh bit and
// is refused.
std::expected<void, KnxError> GroupTelegram::validate() const {
    using Kind = GroupPayload::Kind;
    if (apci == GroupApci::Read) {
        if (payload.kind() != Kind::Absent) {
            return std::unexpected(KnxError::invalid_frame(kReadWithPayload));
        }
        return {};
    }
    switch (payload.kind()) {
        case Kind::Absent:
            return std::unexpected(KnxError::invalid_frame(kMissingPayload));
        case Kind::Optimized:
            if (payload.optimized_value() > 63) {
                return std::unexpected(
                    KnxError::invalid_frame("optimized group value exceeds 6 bits"));
            }
            return {};
        case Kind::Octets:
            if (payload.octets().empty()) {
                return std::unexpected(KnxError::invalid_frame(kMissingPayload));
            }
            if (payload.octets().size() > cemi::kMaxPayloadOctets) {
                return std::unexpected(KnxError::invalid_frame(kPayloadTooLong));
            }
            return {};
    }
    return {};
}

// Validates after building, so an invalid telegram is never returned.
std::expected<GroupTelegram, KnxError> GroupTelegram::create(IndividualAddress source,
                                                             GroupAddress destination,
                                                             GroupApci apci, GroupPayload payload) {
    GroupTelegram telegram{source, destination, apci, std::move(payload)};
    if (auto valid = telegram.validate(); !valid) return std::unexpected(valid.error());
    return telegram;
}

// A Read with an Absent payload is valid by construction, so this skips create and cannot fail.
// The frame keeps the default message code and control fields.
CemiFrame CemiFrame::group_value_read(IndividualAddress source, GroupAddress destination) {
    CemiFrame frame;
    frame.telegram = GroupTelegram{source, destination, GroupApci::Read, GroupPayload::absent()};
    return frame;
}

std::expected<CemiFrame, KnxError> CemiFrame::group_value_write(IndividualAddress source,
                                                                GroupAddress destination,
                                                                GroupPayload payload) {
    return valued_frame(source, destination, GroupApci::Write, std::move(payload));
}

std::expected<CemiFrame, KnxError> CemiFrame::group_value_response(IndividualAddress source,
                                                                   GroupAddress destination,
                                                                   GroupPayload payload) {
    return valued_frame(source, destination, GroupApci::Response, std::move(payload));
}

// A Read is sent to group_value_read and the payload is dropped, so a Read never fails here.
std::expected<CemiFrame, KnxError> CemiFrame::group_value(GroupApci apci, IndividualAddress source,
                                                          GroupAddress destination,
                                                          GroupPayload payload) {
    if (apci == GroupApci::Read) return group_value_read(source, destination);
    return valued_frame(source, destination, apci, std::move(payload));
}

// All checks come before the first push_back, so on failure the buffer is left untouched.
std::expected<void, KnxError> CemiFrame::encode(Buffer& buffer) const {
    if (auto valid = telegram.validate(); !valid) return std::unexpected(valid.error());
    // The additional-info length is written as a single octet.
    if (additional_info.size() > 255) {
        return std::unexpected(KnxError::invalid_frame("additional info too long"));
    }
    const auto& payload = telegram.payload;
    // The service goes in the top two bits: Write (2) gives 0x80, Response (1) gives 0x40, Read
    // gives 0x00.
    std::uint8_t apci = static_cast<std::uint8_t>(static_cast<unsigned>(telegram.apci) << 6);
    std::size_t data_length = 1;  // the APCI octet
    // The optimized value fills the low six bits. validate has capped it at 63, so it never
    // reaches the service bits; for example, a Write of 1 gives 0x81.
    if (payload.kind() == GroupPayload::Kind::Optimized) apci |= payload.optimized_value();
    // data_length counts the APCI octet plus any payload octets; the TPCI octet is not counted.
    if (payload.kind() == GroupPayload::Kind::Octets) data_length += payload.octets().size();
    std::uint8_t c1 = control1;
    // Above 15 APDU octets the frame-type bit is cleared whatever control1 holds; for example,
    // kControl1Standard 0xBC becomes 0x3C, which is kControl1Extended.
    if (data_length >= 16) c1 &= 0x7F;

    // The ten fixed octets are the message code, the info length, two control fields, two
    // two-octet addresses, the length and the TPCI.
    buffer.reserve(buffer.size() + 10 + additional_info.size() + data_length);
    buffer.push_back(message_code);
    buffer.push_back(static_cast<std::uint8_t>(additional_info.size()));
    buffer.insert(buffer.end(), additional_info.begin(), additional_info.end());
    buffer.push_back(c1);
    buffer.push_back(control2);
    append_be16(buffer, telegram.source.raw());
    append_be16(buffer, telegram.destination.raw());
    buffer.push_back(static_cast<std::uint8_t>(data_length));
    buffer.push_back(0x00);  // TPCI: unnumbered data
    buffer.push_back(apci);
    if (payload.kind() == GroupPayload::Kind::Octets) {
        buffer.insert(buffer.end(), payload.octets().begin(), payload.octets().end());
    }
    return {};
}

// Layout with n additional-info octets: code at 0, n at 1, info from 2, control fields at 2+n and
// 3+n, source at 4+n, destination at 6+n, length at 8+n, TPCI at 9+n, APCI at 10+n, data from
// 11+n.
std::expected<Decoded<CemiFrame>, KnxError> CemiFrame::decode(Octets bytes) {
    if (bytes.size() < 2) return std::unexpected(KnxError::buffer_too_short(2, bytes.size()));
    std::uint8_t code = bytes[0];
    if (code != cemi::kLDataReq && code != cemi::kLDataInd && code != cemi::kLDataCon) {
        return std::unexpected(KnxError::invalid_frame("unsupported cEMI message code"));
    }
    std::size_t n = bytes[1];
    // Reading the length octet at 8+n needs n+9 octets.
    if (bytes.size() < n + 9)
        return std::unexpected(KnxError::buffer_too_short(n + 9, bytes.size()));
    std::size_t length = bytes[8 + n];
    // Example: n = 0 and length 3 require 13 octets, with data at offsets 11 and 12.
    if (bytes.size() < n + 10 + length) {
        return std::unexpected(KnxError::buffer_too_short(n + 10 + length, bytes.size()));
    }
    // Without an APCI octet there is no service at all.
    if (length == 0) return std::unexpected(KnxError::buffer_too_short(2, 1));
    if (bytes[9 + n] != 0x00)
        return std::unexpected(KnxError::invalid_frame("unsupported TPCI field"));
    std::uint8_t apci_octet = bytes[10 + n];
    // The service comes from the top two bits. Value 3 has no GroupApci, so it is refused before
    // the cast.
    unsigned service = apci_octet >> 6;
    if (service == 3) return std::unexpected(KnxError::invalid_frame("unsupported APCI service"));
    auto apci = static_cast<GroupApci>(service);

    GroupPayload payload = GroupPayload::absent();
    // Length 1 means the APCI octet alone: a Read carries nothing, and a Response or Write carries
    // its low six bits as an optimized value, 0 included.
    if (length == 1) {
        if (apci != GroupApci::Read) payload = GroupPayload::optimized(apci_octet & 0x3F);
    } else {
        // A longer APDU carries its data after the APCI octet, so the low six bits must be zero.
        if ((apci_octet & 0x3F) != 0) {
            return std::unexpected(KnxError::invalid_frame("extended APDU has inline data bits"));
        }
        if (apci == GroupApci::Read)
            return std::unexpected(KnxError::invalid_frame(kReadWithPayload));
        // Length 255 would give 254 data octets, one more than kMaxPayloadOctets; every shorter
        // length fits.
        if (length == 255) return std::unexpected(KnxError::invalid_frame(kPayloadTooLong));
        auto data = bytes.subspan(11 + n, length - 1);
        payload = GroupPayload::octets(std::vector<std::uint8_t>(data.begin(), data.end()));
    }

    CemiFrame frame;
    frame.message_code = code;
    // The info octets are copied into the frame; the cast gives the iterator offset a signed type.
    frame.additional_info.assign(bytes.begin() + 2, bytes.begin() + 2 + static_cast<long>(n));
    frame.control1 = bytes[2 + n];
    frame.control2 = bytes[3 + n];
    frame.telegram =
        GroupTelegram{IndividualAddress::from_raw(read_be16(bytes, 4 + n)),
                      GroupAddress::from_raw(read_be16(bytes, 6 + n)), apci, std::move(payload)};
    // rest starts right after the last data octet, so the caller can go on decoding whatever
    // follows.
    return Decoded<CemiFrame>{std::move(frame), bytes.subspan(10 + n + length)};
}

}  // namespace tavrel::core
