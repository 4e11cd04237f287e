// Reading the model file: the envelope (object or two-element array form)
// and the model record (object form with keys in any order, or the array of
// its 230 values). Reading checks kinds and ranges only; the invariants
// between fields are model_validate's.
#pragma once

#include <cstdint>
#include <string_view>

#include "model/model_record.hpp"
#include "persist/json_reader.hpp"

namespace korvane::persist {

struct ModelSnapshot {
    std::uint32_t format_version = 0;
    KorvaneModel model;
};

const RecordSpec& model_record_spec();

// Reads one model record at the reader's position. Absent defaulted fields
// take the zero value of their kind, not a new model's value.
KorvaneModel deserialize_model(JsonReader& r);

// Reads the whole document; throws JsonError. The version is not checked
// here: the caller compares it once the whole document has been read.
ModelSnapshot read_model_snapshot(std::string_view document);

}  // namespace korvane::persist
