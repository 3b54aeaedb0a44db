/*
 * Builds a refusal from a pipeline error, taking its code and id, and its field name when it names
 * one.
 */
#include "contract/refusal.hpp"

namespace tavrel::contract {

Refusal Refusal::from_pipeline(const semantic::PipelineError& error, std::string message) {
    std::optional<std::string> field;
    if (auto name = error.field()) field = std::string(*name);
    return Refusal{std::move(message), error.code(), error.id, std::move(field)};
}

}  // namespace tavrel::contract
