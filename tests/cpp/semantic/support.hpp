// Small helpers shared by the semantic tests: catalogue rows and fields by identifier and name.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

#include "catalog/id.hpp"
#include "catalog/schema.hpp"
#include "semantic/fields.hpp"
#include "semantic/pipeline.hpp"

namespace tavrel::semantic::testing {

inline const catalog::Row& row_of(std::string_view id) {
    auto parsed = catalog::DptId::parse(id);
    EXPECT_TRUE(parsed.has_value()) << id;
    const catalog::Row* row = catalog::find(*parsed);
    if (row == nullptr) {
        ADD_FAILURE() << "row " << id << " is not in the catalogue";
        static const catalog::Row empty{};
        return empty;
    }
    return *row;
}

// The encode proof of a row the pipeline supports; a refusal fails the test.
inline Support support_of(catalog::DptId id) {
    auto support = group_support(id, Direction::Encode);
    if (!support) {
        ADD_FAILURE() << support.error().message();
        std::abort();
    }
    return *support;
}

inline const catalog::FieldNode& scalar_of(std::string_view id, std::string_view name) {
    const catalog::FieldNode* node = find_named_scalar(row_of(id).fields, name);
    if (node == nullptr) {
        ADD_FAILURE() << id << " has no scalar " << name;
        static const catalog::FieldNode empty{};
        return empty;
    }
    return *node;
}

}  // namespace tavrel::semantic::testing
