// The one error record of the write path: a message shown to users unchanged, a stable code, and
// the datapoint and field concerned when there is one.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "catalog/id.hpp"
#include "semantic/pipeline.hpp"

namespace tavrel::contract {

// Refusal codes made by this layer; the write bridge (src/compose) keeps its own. Callers match on
// whole codes and the Python surface picks its exception class from the first segment, so these
// texts never change.
namespace code {
inline constexpr std::string_view malformed_address = "adapter/malformed-address";
inline constexpr std::string_view malformed_datapoint = "adapter/malformed-datapoint";
inline constexpr std::string_view invalid_json = "adapter/invalid-json";
inline constexpr std::string_view document_too_deep = "adapter/document-too-deep";
inline constexpr std::string_view kind_mismatch = "adapter/kind-mismatch";
inline constexpr std::string_view unknown_field = "adapter/unknown-field";
inline constexpr std::string_view group_count = "adapter/group-count";
inline constexpr std::string_view off_grid = "adapter/off-grid";
inline constexpr std::string_view text_budget = "adapter/text-budget";
inline constexpr std::string_view text_repertoire = "adapter/text-repertoire";
}  // namespace code

struct Refusal {
    std::string message;
    std::string_view code;  // static text: a layer segment and kinds joined by "/"
    std::optional<catalog::DptId> dpt;
    std::optional<std::string> field;

    // A pipeline refusal with its already formatted message (the error's display form). The code
    // is the pipeline's; a semantic fault keeps its own code and names its field where it has one.
    static Refusal from_pipeline(const semantic::PipelineError& error, std::string message);

    friend bool operator==(const Refusal&, const Refusal&) = default;
};

}  // namespace tavrel::contract
