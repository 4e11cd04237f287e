// Writing the model file: the envelope {"format_version":1,"model":{...}}
// and the model record with its 230 fields in declaration order.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>

#include "model/model_record.hpp"
#include "persist/json_writer.hpp"

namespace korvane::persist {

inline constexpr std::uint32_t MODEL_FORMAT_VERSION = 1;

// A model the file cannot hold; what() names the field.
class SerializeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Appends the model record in object form.
void serialize_model(JsonWriter& w, const KorvaneModel& model);

// The place of the first infinite value of the model (for example
// "trees[2].values[0]"); the file writes non-finite numbers as null, which
// reads back as NaN, so an infinity would not survive a save.
std::optional<std::string> first_infinite_value(const KorvaneModel& model);

// The whole document. Throws SerializeError (and builds nothing) when the
// model holds an infinite value.
std::string write_model_snapshot(const KorvaneModel& model);

}  // namespace korvane::persist
