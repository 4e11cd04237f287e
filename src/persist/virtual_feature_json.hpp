// The file form of derived-feature definitions: each definition is an
// object with one key, the variant name; `Identity` carries its column
// index, every other variant an object of its fields (or, when reading, the
// positional array of the same values).
#pragma once

#include <string_view>
#include <vector>

#include "data/virtual_feature.hpp"
#include "persist/json_reader.hpp"
#include "persist/json_writer.hpp"

namespace korvane::persist {

void write_virtual_def(JsonWriter& w, const VirtualFeatureDef& def);
void write_virtual_defs(JsonWriter& w, const std::vector<VirtualFeatureDef>& defs);

// Reads the list at the reader's position.
std::vector<VirtualFeatureDef> read_virtual_defs(JsonReader& r);
// Reads one definition after its opening brace: name, colon and value (the
// closing brace is left to the caller).
VirtualFeatureDef read_virtual_def_fields(JsonReader& r);

// The variant index of a name (exact, case-sensitive), or -1.
int virtual_def_variant_index(std::string_view name);
// "unknown variant `{}`, expected one of `Identity`, ..., `Walsh3`".
std::string unknown_virtual_feature_variant(std::string_view name);

}  // namespace korvane::persist
