// The binned-data record of the model file: 21 fields (the transient
// row-major copy is not stored), written in object form, read in object or
// array form; `signal_gate` may be left out. The entry points are declared
// with the other value kinds in value_codec.hpp.
#pragma once

#include "persist/value_codec.hpp"

namespace korvane::persist {

const RecordSpec& binned_data_record_spec();

}  // namespace korvane::persist
