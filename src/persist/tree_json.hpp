// The tree, categorical-lookup and vertical-prior records of the model
// file: written in object form, read in object or array form. The entry
// points are declared with the other value kinds in value_codec.hpp.
#pragma once

#include "persist/value_codec.hpp"

namespace korvane::persist {

const RecordSpec& tree_record_spec();
const RecordSpec& cat_lookup_record_spec();
const RecordSpec& vertical_prior_record_spec();

}  // namespace korvane::persist
