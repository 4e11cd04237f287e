#include "persist/model_reader.hpp"

#include <array>
#include <vector>

#include "data/binning.hpp"
#include "persist/binned_json.hpp"
#include "persist/tree_json.hpp"
#include "persist/value_codec.hpp"

namespace korvane::persist {

namespace {

// The seed and the in-sample row indices are plain 64-bit values; every
// other unsigned 64-bit field is a count or an index.
constexpr const char* u64_expectation(std::string_view name) {
    return name == "seed" || name == "tree_in_sample" ? expect::u64 : expect::size;
}

FieldRule field_rule(const FieldInfo& info) {
    if (info.presence == Presence::Req) return FieldRule::required;
    // `binned` may hold null but must hold something in the array form.
    return info.name == "binned" ? FieldRule::defaulted_in_object_only : FieldRule::defaulted;
}

using FieldReader = void (*)(JsonReader&, KorvaneModel&);
using FieldReset = void (*)(KorvaneModel&);

// One reader and one zero-value setter per field, in declaration order.
constexpr std::array<FieldReader, N_MODEL_FIELDS> kFieldReaders = {
#define KORVANE_READ(name, ...) \
    [](JsonReader& r, KorvaneModel& m) { read_value(r, m.name, u64_expectation(#name)); },
    KORVANE_MODEL_FIELDS(KORVANE_READ, KORVANE_READ, KORVANE_READ)
#undef KORVANE_READ
};

constexpr std::array<FieldReset, N_MODEL_FIELDS> kFieldResets = {
#define KORVANE_RESET(name, ...) [](KorvaneModel& m) { m.name = decltype(m.name){}; },
    KORVANE_MODEL_FIELDS(KORVANE_RESET, KORVANE_RESET, KORVANE_RESET)
#undef KORVANE_RESET
};

constexpr FieldSpec kSnapshotFields[] = {{"format_version"}, {"model"}};
constexpr RecordSpec kSnapshotSpec{"struct ModelSnapshot", "struct ModelSnapshot with 2 elements", kSnapshotFields};

}  // namespace

const RecordSpec& model_record_spec() {
    static const std::vector<FieldSpec> fields = [] {
        std::vector<FieldSpec> f;
        for (const FieldInfo& info : MODEL_FIELDS) f.push_back(FieldSpec{info.name, field_rule(info)});
        return f;
    }();
    static const RecordSpec layout{"struct KorvaneModel", "struct KorvaneModel with 230 elements", fields};
    return layout;
}

KorvaneModel deserialize_model(JsonReader& r) {
    KorvaneModel model;
    r.read_record(
        model_record_spec(), [&](std::size_t k) { kFieldReaders[k](r, model); },
        [&](std::size_t k) { kFieldResets[k](model); });
    return model;
}

void derive_loaded_state(KorvaneModel& model) {
    if (!model.binned) return;
    // The overflow and demoted columns are read back from their persisted
    // state.
    mark_overflow_columns(*model.binned);
    mark_demoted_columns(*model.binned, model.cat_features);
}

ModelSnapshot read_model_snapshot(std::string_view document) {
    return read_json_document(document, [](JsonReader& r) {
        ModelSnapshot snap;
        r.read_record(
            kSnapshotSpec,
            [&](std::size_t k) {
                if (k == 0) {
                    snap.format_version = r.read_u32();
                } else {
                    snap.model = deserialize_model(r);
                }
            },
            [](std::size_t) {});
        return snap;
    });
}

}  // namespace korvane::persist
