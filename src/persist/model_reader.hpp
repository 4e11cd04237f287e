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

// The bytes a model file can start with past its blanks: the envelope's
// object or array. Any other first byte makes read_model_snapshot fail on
// that byte, so the rest of such a file need not be read.
inline constexpr std::string_view MODEL_FILE_STARTS = "{[";

// Reads the whole document; throws JsonError. The version is not checked
// here: the caller compares it once the whole document has been read.
// Nothing is derived from the values read: a count in the file sizes
// nothing until validate_model has held it against the data the file
// holds.
ModelSnapshot read_model_snapshot(std::string_view document);

// The binned data's flags that are not stored but follow from the stored
// state (overflow and demoted columns). Only for a model validate_model
// accepted: the flags are sized by its column count.
void derive_loaded_state(KorvaneModel& model);

}  // namespace korvane::persist
