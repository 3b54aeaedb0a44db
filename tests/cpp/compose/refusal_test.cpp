/*
 * Checks how transport refusals are built and what reaches the caller. Every composition refusal
 * kind is compared in full against a `Refusal` holding its message, code, row and field. Every
 * client error kind must map to its own code, with the error's display text as the message. A last
 * test runs the client's write path: the contract judges a document for `9.001`, `compose_payload`
 * replays it, and any semantic refusal must arrive with its code, row and field intact.
 */
#include "compose/refusal.hpp"

#include <gtest/gtest.h>

#include <string>

#include "compose/payload.hpp"
#include "contract/contract.hpp"

namespace tavrel::compose {
namespace {

using contract::Refusal;
using knxip::KnxIpError;

// The row every case uses; its messages print it as `9.001`.
const catalog::DptId temp{9, 1};

TEST(ComposeRefusal, EveryCompositionKindHasItsCodeAndMessage) {
    // Each pair holds the refusal as built and the refusal expected. The aggregate order is
    // message, code, row, field, and the two transport-level kinds, closed and unavailable, name
    // no row.
    const Refusal cases[][2] = {
        {payload_budget(temp, 300, 253),
         {"`9.001` needs 300 octets, a group telegram carries at most 253",
          "transport/payload-budget", temp, std::nullopt}},
        {refusal(Refused::VariableRow, temp),
         {"`9.001` has no declared width; a whole-row variable row writes its content with "
          "`group_write_text`, a prefixed row composes through `group_write_prefixed`",
          "transport/variable-row", temp, std::nullopt}},
        {refusal(Refused::FixedRow, catalog::DptId{16, 0}),
         {"`16.000` is not a whole-row variable row; a declared width composes with "
          "`group_write`, a prefixed row through `group_write_prefixed`",
          "transport/fixed-row", catalog::DptId{16, 0}, std::nullopt}},
        {refusal(Refused::PrefixedRow, temp),
         {"`9.001` is a prefixed-variable row; compose its prefix and content through "
          "`group_write_prefixed`",
          "transport/prefixed-row", temp, std::nullopt}},
        {refusal(Refused::NoValue, temp),
         {"the telegram asked for `9.001` and carries no value: it is a group read request",
          "transport/no-value", temp, std::nullopt}},
        {closed("tunnel client"),
         {"the tunnel client is closed", "transport/closed", std::nullopt, std::nullopt}},
        {unavailable("monitor"),
         {"the transport is unavailable: monitor", "transport/unavailable", std::nullopt,
          std::nullopt}},
    };
    // Any mismatch is tagged with the expected code, so a failing case is named by its kind.
    for (const auto& [made, expected] : cases) EXPECT_EQ(made, expected) << expected.code;
}

// Client errors name no row or field, so only the code and message tell them apart.
TEST(ComposeRefusal, EveryClientKindHasItsCode) {
    const std::pair<KnxIpError, std::string_view> cases[] = {
        {KnxIpError::io(std::make_error_code(std::errc::connection_refused)), "transport/io"},
        {KnxIpError::core(core::KnxError::invalid_frame("bad")), "transport/core"},
        {KnxIpError::timeout(), "transport/timeout"},
        {KnxIpError::ack_timeout(), "transport/ack-timeout"},
        {KnxIpError::heartbeat_timeout(), "transport/heartbeat-timeout"},
        {KnxIpError::disconnect_timeout(), "transport/disconnect-timeout"},
        {KnxIpError::gateway_status(0x21), "transport/gateway-status"},
        {KnxIpError::receive_loop_stopped(), "transport/receive-loop-stopped"},
        {KnxIpError::unsupported_ipv6(), "transport/unsupported-ipv6"},
        {KnxIpError::reconnect_attempts_exhausted(3), "transport/reconnect-attempts-exhausted"},
        {KnxIpError::invalid_response("expected search response"), "transport/invalid-response"},
        {KnxIpError::monitor_lagged(), "transport/monitor-lagged"},
    };
    for (const auto& [error, code] : cases) {
        // Each expected refusal is built from `error.display()`, so this loop pins only the code
        // mapping and leaves the message wording to the check below.
        EXPECT_EQ(from_client(error), (Refusal{error.display(), code, std::nullopt, std::nullopt}))
            << code;
    }
    // Pins one display text: the status byte is printed as two-digit hex after `0x`.
    EXPECT_EQ(from_client(KnxIpError::gateway_status(0x21)).message,
              "gateway returned status 0x21");
}

// The write path as the client runs it: the contract's composition fills the builder, and a
// refusal of the replay reaches the caller with the semantic code, identifier and field.
TEST(ComposeRefusal, ReplayedCompositionRefusalsReachTheCaller) {
    // An empty `code` marks a document that must compose. A null `message` means only the row
    // prefix of the message is checked.
    struct Case {
        const char* document;
        std::string_view code;
        std::optional<std::string> field;
        const char* message;
    };
    // On the 0.01 grid, 100.01 is the raw value 10001. That number is odd, so no exponent above
    // zero divides it evenly, and with exponent zero it exceeds the 11-bit mantissa, which makes
    // it unrepresentable. -273.01 lies below the range the message states.
    const Case cases[] = {
        {"100.01", "semantic/unrepresentable", "FloatValue", nullptr},
        {"-273.01", "semantic/range", "FloatValue",
         "`9.001`: `FloatValue` must be between -273 and 670433.28, got -273.01"},
        {"21.5", {}, {}, nullptr},
    };
    for (const auto& c : cases) {
        auto form = contract::group_write(temp, c.document);
        ASSERT_TRUE(form.has_value()) << c.document;
        // `Refuse` is the overflow policy for text. None of these cases has a text field.
        auto payload = compose_payload(*form, TextOverflow::Refuse);
        if (c.code.empty()) {
            ASSERT_TRUE(payload.has_value()) << c.document;
            // 21.5 is 2150 hundredths. That exceeds the 11-bit mantissa, so exponent 1 halves it
            // to 1075 (0x433), and with the exponent in bits 11 to 14 the two octets are 0x0C
            // 0x33.
            EXPECT_EQ(*payload, core::GroupPayload::octets({0x0C, 0x33}));
            continue;
        }
        ASSERT_FALSE(payload.has_value()) << c.document;
        const Refusal& r = payload.error();
        EXPECT_EQ(r.code, c.code) << c.document;
        EXPECT_EQ(r.dpt, temp) << c.document;
        EXPECT_EQ(r.field, c.field) << c.document;
        // Every semantic refusal message starts with the row in backticks, whatever its wording
        // after that.
        EXPECT_TRUE(r.message.starts_with("`9.001`: ")) << r.message;
        if (c.message != nullptr) {
            EXPECT_EQ(r.message, c.message);
        }
    }
}

}  // namespace
}  // namespace tavrel::compose
