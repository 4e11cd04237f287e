/*
 * Turns a model into the text of the model file: write_model_snapshot first has
 * first_infinite_value search the fields, throws if one holds an infinity, and only then writes
 * the envelope around the record from serialize_model.
 */
#include "persist/model_writer.hpp"

#include "persist/binned_json.hpp"
#include "persist/tree_json.hpp"
#include "persist/value_codec.hpp"

namespace korvane::persist {

void serialize_model(JsonWriter& w, const KorvaneModel& model) {
    w.begin_object();
    for_each_model_field(model, [&](const FieldInfo& info, const auto& value) {
        w.key(info.name);
        write_value(w, value);
    });
    w.end_object();
}

std::optional<std::string> first_infinite_value(const KorvaneModel& model) {
    std::string path;
    bool found = false;
    for_each_model_field(model, [&](const FieldInfo& info, const auto& value) {
        // After a hit, path must stay as it is, or it would name a later field.
        if (found) return;
        path.assign(info.name);
        found = first_infinite(value, path);
    });
    if (!found) return std::nullopt;
    return path;
}

std::string write_model_snapshot(const KorvaneModel& model) {
    if (auto place = first_infinite_value(model))
        throw SerializeError("field `" + *place + "` holds an infinite value, which the model file cannot represent");
    std::string out;
    // The bin matrices dominate the text: a few bytes per cell.
    if (model.binned) out.reserve(4 * (model.binned->bin_indices.size() + model.binned->cll_hash_bins.size()) + 4096);
    // The writer keeps a reference to out, so out must outlive it.
    JsonWriter w(out);
    w.begin_object();
    w.key("format_version");
    w.u64(MODEL_FORMAT_VERSION);
    w.key("model");
    serialize_model(w, model);
    w.end_object();
    return out;
}

}  // namespace korvane::persist
