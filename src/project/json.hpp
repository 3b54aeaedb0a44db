// A project import as one compact JSON object: its group addresses, its area/line/device topology
// and its warnings, each record's members in declaration order and an absent name as null.
#pragma once

#include "contract/writer.hpp"
#include "project/project.hpp"

namespace tavrel::project {

void write_json(contract::JsonWriter& out, const Project& project);

}  // namespace tavrel::project
