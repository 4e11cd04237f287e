/*
 * Writes and reads the binned-data record and searches it, and derived-feature definitions, for an
 * infinite number. One walker over the fields, walk_binned, drives the field table, the writer,
 * the reader and the search, so a change to it reaches all four.
 */
#include "persist/binned_json.hpp"

#include <string>
#include <variant>

namespace korvane::persist {

namespace {

// A generic lambda, so that it can be passed as an object and take const data when writing and
// mutable data when reading.
constexpr auto walk_binned = [](auto& b, auto&& fn) { binned_fields(b, fn); };

// The floating-point members of a derived-feature definition.
template <class Def, class Fn>
void def_numbers(const Def& d, Fn&& fn) {
    // Members a definition type lacks drop out at compile time, so this one list serves every
    // alternative of the variant.
    if constexpr (requires { d.eps_floor; }) fn("eps_floor", d.eps_floor);
    if constexpr (requires { d.threshold; }) fn("threshold", d.threshold);
    if constexpr (requires { d.threshold_i; }) fn("threshold_i", d.threshold_i);
    if constexpr (requires { d.threshold_j; }) fn("threshold_j", d.threshold_j);
    if constexpr (requires { d.threshold_k; }) fn("threshold_k", d.threshold_k);
    if constexpr (requires { d.shift; }) fn("shift", d.shift);
    if constexpr (requires { d.levels; }) fn("levels", d.levels);
    if constexpr (requires { d.values; }) fn("values", d.values);
    if constexpr (requires { d.means; }) fn("means", d.means);
    if constexpr (requires { d.default_value; }) fn("default", d.default_value);
    if constexpr (requires { d.default_mean; }) fn("default_mean", d.default_mean);
}

}  // namespace

const RecordSpec& binned_data_record_spec() {
    static const std::vector<FieldSpec> fields = collect_field_specs<BinnedData>(walk_binned);
    static const RecordSpec layout{"struct BinnedData", "struct BinnedData with 21 elements", fields};
    return layout;
}

void write_binned_data(JsonWriter& w, const BinnedData& data) { write_record(w, data, walk_binned); }

BinnedData read_binned_data(JsonReader& r) {
    return read_record_value<BinnedData>(r, binned_data_record_spec(), walk_binned);
}

bool first_infinite(const BinnedData& data, std::string& path) {
    return first_infinite_field(data, walk_binned, path);
}

bool first_infinite(const VirtualFeatureDef& def, std::string& path) {
    return std::visit(
        [&](const auto& d) {
            // def_numbers cannot stop early, so after a hit this flag turns the remaining calls
            // into no-ops.
            bool found = false;
            def_numbers(d, [&](const char* name, const auto& member) {
                if (found) return;
                std::size_t mark = path.size();
                path += ".";
                path += name;
                if (first_infinite(member, path)) {
                    found = true;
                    return;
                }
                // Cuts the name off again after a miss; after a hit the path keeps it.
                path.resize(mark);
            });
            return found;
        },
        def);
}

}  // namespace korvane::persist
