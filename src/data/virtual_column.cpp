/*
 * Works on derived columns as whole columns. virtual_feature_inputs names the raw columns a
 * definition reads, and compute_virtual_column uses that to feed the row evaluator from column
 * data. virtual_value_bin turns a value into a bin, which append_virtual_feature_bins does for
 * row-major rows with the stored edges. append_virtual_column registers a finished column by
 * extending the per-column arrays of BinnedData in step, and the numbering it sets up is what
 * append_virtual_feature_bins relies on to find the edges.
 */
#include "data/virtual_column.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <iterator>
#include <type_traits>

namespace korvane {

// Only the first `count` entries of the result mean anything; the rest are 0 and must not be taken
// for column 0. A definition type not named in a branch falls into the last one and counts as
// reading column i alone, so a new type with more inputs needs its own branch.
VirtualInputs virtual_feature_inputs(const VirtualFeatureDef& def) {
    return std::visit(
        [](const auto& d) -> VirtualInputs {
            using T = std::decay_t<decltype(d)>;
            if constexpr (std::is_same_v<T, vf::Identity>) return {{d.i}, 1};
            else if constexpr (std::is_same_v<T, vf::GatedAbove> || std::is_same_v<T, vf::GatedBelow>)
                return {{d.gate_i, d.value_j}, 2};
            else if constexpr (std::is_same_v<T, vf::CatMeanBy> || std::is_same_v<T, vf::CatStdBy>)
                return {{d.cat_j}, 1};
            else if constexpr (std::is_same_v<T, vf::CatDevBy>) return {{d.num_i, d.cat_j}, 2};
            else if constexpr (std::is_same_v<T, vf::Ratio> || std::is_same_v<T, vf::Diff> ||
                               std::is_same_v<T, vf::Product> || std::is_same_v<T, vf::Walsh2>)
                return {{d.i, d.j}, 2};
            else if constexpr (std::is_same_v<T, vf::Walsh3>) return {{d.i, d.j, d.k}, 3};
            else return {{d.i}, 1};
        },
        def);
}

const char* virtual_feature_short_name(const VirtualFeatureDef& def) {
    static constexpr const char* kNames[] = {
        "identity",  "ratio",      "diff",        "product",    "hinge_pos", "hinge_neg",
        "gated_above", "gated_below", "cat_mean_by", "cat_dev_by", "cat_std_by", "log1p",
        "sqrt_abs",  "square",     "walsh2",      "walsh3"};
    // This checks the number of names, not their order, which has to follow the alternatives of
    // the variant because def.index() picks the name.
    static_assert(std::size(kNames) == std::variant_size_v<VirtualFeatureDef>);
    return kNames[def.index()];
}

std::vector<double> compute_virtual_column(const VirtualFeatureDef& def,
                                           std::span<const std::vector<double>> columns) {
    if (columns.empty()) return {};
    const uint64_t n = columns[0].size();
    const VirtualInputs in = virtual_feature_inputs(def);
    // Checking the inputs once up front lets the row loop index without tests. A column longer
    // than the first is accepted and its extra rows are ignored.
    for (uint32_t k = 0; k < in.count; ++k)
        if (in.columns[k] >= columns.size() || columns[in.columns[k]].size() < n)
            throw std::out_of_range("virtual feature reads a column past the data");
    std::vector<double> out(n);
    // Handled before the loop, which would turn an infinite value into NaN.
    if (std::holds_alternative<vf::Identity>(def)) {
        std::copy_n(columns[in.columns[0]].begin(), n, out.begin());
        return out;
    }
    // One scratch row holds the inputs, so the formulas are the row form's.
    std::vector<double> row(columns.size(), 0.0);
    // The scratch row is reused: the input slots are overwritten for each r and the others stay 0,
    // which is enough because the evaluator reads no other column.
    for (uint64_t r = 0; r < n; ++r) {
        bool finite = true;
        for (uint32_t k = 0; k < in.count; ++k) {
            const double v = columns[in.columns[k]][r];
            finite = finite && std::isfinite(v);
            row[in.columns[k]] = v;
        }
        // The row evaluator tests for NaN but computes with infinities; a HingeNeg of +inf would
        // come out as 0, for example. The finite test here gives NaN instead.
        out[r] = finite ? eval_virtual_feature(def, row) : std::numeric_limits<double>::quiet_NaN();
    }
    return out;
}

uint16_t virtual_value_bin(double v, std::span<const double> edges) {
    // Has to precede the search, since NaN has no place in the order of the edges.
    if (!std::isfinite(v)) return MISSING_BIN;
    if (edges.empty()) return 0;
    // With edges 1, 2, 5 the value 2 has one edge below it and gets bin 1, while 7 has three and
    // is capped to bin 2.
    const auto p = static_cast<uint64_t>(std::lower_bound(edges.begin(), edges.end(), v) - edges.begin());
    return static_cast<uint16_t>(std::min<uint64_t>(p, edges.size() - 1));
}

void append_virtual_feature_bins(const BinnedData& binned, std::vector<uint16_t>& bins,
                                 std::vector<uint16_t>* lookup, std::span<const double> rows,
                                 uint64_t n_rows, uint64_t width) {
    // Definition k owns column virtual_first_id + k, so virtual columns must stay adjacent and in
    // definition order. Without definitions the loop does not run and the first id is not used.
    for (uint64_t k = 0; k < binned.virtual_defs.size(); ++k) {
        const uint64_t id = binned.virtual_first_id + k;
        if (id >= binned.bin_edges.size()) throw std::out_of_range("virtual column without edges");
        if (n_rows > 0 && (n_rows - 1) * width + width > rows.size())
            throw std::out_of_range("virtual feature rows past the row data");
        const std::vector<double>& edges = binned.bin_edges[id];
        for (uint64_t r = 0; r < n_rows; ++r)
            bins.push_back(virtual_value_bin(
                eval_virtual_feature(binned.virtual_defs[k], rows.subspan(r * width, width)), edges));
        if (lookup) lookup->insert(lookup->end(), n_rows, 0);
    }
}

std::vector<double> clip_column_to_quantiles(std::span<const double> column) {
    std::vector<double> finite;
    for (double v : column)
        if (std::isfinite(v)) finite.push_back(v);
    const uint64_t m = finite.size();
    double lo = 0.0, hi = 0.0;
    if (m >= 2) {
        // Two order statistics of the sorted values; selection finds the
        // same values as a full sort would.
        const auto at = [&](uint64_t k) {
            std::nth_element(finite.begin(), finite.begin() + static_cast<std::ptrdiff_t>(k), finite.end());
            return finite[k];
        };
        // Positions are truncated: 501 finite values give 0.5 and 499.5, hence 0 and 499, so the
        // minimum stays and the largest value is pulled down to the second largest. The first
        // selection reorders `finite` but keeps its contents, so the second one is still right.
        // The low position never exceeds the high one, as std::clamp requires of its bounds.
        lo = at(static_cast<uint64_t>(static_cast<double>(m - 1) * 0.001));
        hi = at(static_cast<uint64_t>(static_cast<double>(m - 1) * 0.999));
    }
    std::vector<double> out(column.size());
    for (uint64_t r = 0; r < column.size(); ++r) {
        const double v = column[r];
        // With fewer than two finite values lo and hi are still 0, so a lone finite value is
        // passed through instead of being clamped to 0.
        if (!std::isfinite(v)) out[r] = 0.0;
        else if (m < 2) out[r] = v;
        else out[r] = std::clamp(v, lo, hi);
    }
    return out;
}

void append_virtual_column(BinnedData& binned, const VirtualFeatureDef& def,
                           std::span<const uint16_t> bins, std::vector<double> edges) {
    // Tested before anything is changed, so a wrong length leaves `binned` as it was.
    if (bins.size() != binned.n_rows)
        throw std::logic_error("virtual feature train_bins must have length n_rows");
    // The new column's index is the old column count; n_features is raised last.
    const uint64_t id = binned.n_features;
    binned.row_major_bins.clear();  // a cached copy would miss the new column
    uint32_t non_missing = 0;
    for (uint16_t b : bins) non_missing += b != MISSING_BIN;
    const bool has_missing = non_missing != bins.size();
    binned.bin_indices.insert(binned.bin_indices.end(), bins.begin(), bins.end());
    // Read before `edges` is moved away below. A column without edges counts one bin, matching
    // virtual_value_bin, which puts its finite values in bin 0.
    binned.cll_n_bins.push_back(std::max<uint64_t>(edges.size(), 1));
    binned.bin_edges.push_back(std::move(edges));
    binned.is_categorical.push_back(false);
    binned.feature_has_missing.push_back(has_missing);
    binned.feature_non_missing_count.push_back(non_missing);
    // Only columns with missing rows are listed here: bins 3, missing, 0 add rows 0 and 2 with
    // bins 3 and 0.
    if (has_missing)
        for (uint64_t r = 0; r < bins.size(); ++r)
            if (bins[r] != MISSING_BIN) {
                binned.non_missing_row_indices.push_back(static_cast<uint32_t>(r));
                binned.non_missing_bin_values.push_back(bins[r]);
            }
    // Pushed for a complete column too, which then has an empty slice. Readers take column f from
    // offsets f and f + 1, so skipping one would shift the columns after it.
    binned.non_missing_offsets.push_back(binned.non_missing_row_indices.size());
    binned.cll_is_categorical.push_back(false);
    binned.cll_hash_bins.insert(binned.cll_hash_bins.end(), bins.size(), 0);
    binned.virtual_defs.push_back(def);
    // Set by the first virtual column only; later ones are found by counting on from it.
    if (binned.virtual_first_id == NO_VIRTUAL_FEATURE) binned.virtual_first_id = id;
    binned.n_features = id + 1;
}

}  // namespace korvane
