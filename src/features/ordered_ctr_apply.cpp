// The columns of ordered target statistics for rows that were not trained
// on: every value read from the full-data maps the fit stored.
#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "encode/ctr_keys.hpp"
#include "encode/key_index.hpp"
#include "features/categorical_stats.hpp"

namespace korvane {

namespace {

// One stored map as a lookup with a default. A call with at least as many
// rows as the map has keys copies it into a flat index first, one probe
// per row instead of a tree walk; a few rows against a large map walk the
// tree instead of paying for the copy.
class MapLookup {
public:
    MapLookup(const CategoryMap* map, double absent, uint64_t n_rows) : map_(map), absent_(absent) {
        if (!map_ || map_->size() > n_rows) return;
        flat_.emplace(map_->size());
        values_.reserve(map_->size());
        for (const auto& [key, value] : *map_) {
            flat_->insert(key);
            values_.push_back(value);
        }
    }
    double operator()(int64_t key) const {
        if (!map_) return absent_;
        if (flat_) {
            const uint32_t i = flat_->find(key);
            return i == KeyIndex::NONE ? absent_ : values_[i];
        }
        const auto it = map_->find(key);
        return it == map_->end() ? absent_ : it->second;
    }

private:
    const CategoryMap* map_;
    double absent_;
    std::optional<KeyIndex> flat_;
    std::vector<double> values_;
};

const CategoryMap* entry(const CategoryMapList& maps, uint64_t i) { return i < maps.size() ? &maps[i] : nullptr; }

// The category keys of column f, or none (every row unseen) when the rows
// do not reach it.
struct KeyColumn {
    std::vector<int64_t> keys;
    bool present = false;
};

KeyColumn keys_of(std::span<const double> x, uint64_t n_rows, uint64_t c, uint64_t f) {
    KeyColumn k;
    if (f >= c) return k;
    k.present = true;
    k.keys.resize(n_rows);
    for (uint64_t r = 0; r < n_rows; ++r) k.keys[r] = category_key(x[r * c + f]);
    return k;
}

// A member of a pair or triple: the value map of the column's first entry
// among the singles, or the global prior for every key.
MapLookup member_lookup(const KorvaneModel& m, uint64_t column, uint64_t n_rows) {
    const auto& singles = m.ordered_ctr_features;
    const auto it = std::find(singles.begin(), singles.end(), column);
    const uint64_t pos = static_cast<uint64_t>(it - singles.begin());
    return MapLookup(it == singles.end() ? nullptr : entry(m.ordered_ctr_maps, pos), m.ordered_ctr_prior, n_rows);
}

// Value, count and residual columns of one pair or triple with columns
// `cols`; `key` combines the members' keys of a row.
template <std::size_t N, class Key>
void combination_columns(const KorvaneModel& m, const std::array<uint64_t, N>& cols, const CategoryMap* values,
                         const CategoryMap* counts, std::span<const double> x, uint64_t n_rows, uint64_t c, Key key,
                         DerivedColumns& out) {
    std::array<KeyColumn, N> member_keys;
    bool present = values != nullptr;
    for (std::size_t i = 0; i < N; ++i) {
        member_keys[i] = keys_of(x, n_rows, c, cols[i]);
        present = present && member_keys[i].present;
    }
    std::vector<MapLookup> members;
    for (uint64_t col : cols) members.push_back(member_lookup(m, col, n_rows));
    const MapLookup value(present ? values : nullptr, m.ordered_ctr_prior, n_rows);
    const MapLookup count(present ? counts : nullptr, 0.0, n_rows);
    std::vector<double> v(n_rows), n(n_rows), residual(n_rows);
    std::array<int64_t, N> row_keys{};
    for (uint64_t r = 0; r < n_rows; ++r) {
        std::array<double, N> mv{};
        for (std::size_t i = 0; i < N; ++i) {
            row_keys[i] = member_keys[i].present ? member_keys[i].keys[r] : 0;
            mv[i] = member_keys[i].present ? members[i](row_keys[i]) : m.ordered_ctr_prior;
        }
        const int64_t k = key(row_keys);
        v[r] = value(k);
        n[r] = count(k);
        // The combination's mean minus its members' mean.
        if constexpr (N == 2) residual[r] = v[r] + (mv[0] + mv[1]) * -0.5;
        else residual[r] = v[r] + (mv[0] + mv[1] + mv[2]) / -3.0;
    }
    out.push_back(std::move(v));
    out.push_back(std::move(n));
    out.push_back(std::move(residual));
}

}  // namespace

DerivedColumns apply_ordered_ctr(const KorvaneModel& m, std::span<const double> x, uint64_t n_rows, uint64_t c) {
    DerivedColumns out;
    out.reserve(ordered_ctr_column_count(m));
    for (uint64_t e = 0; e < m.ordered_ctr_features.size(); ++e) {
        const double prior = e < m.ordered_ctr_priors.size() ? m.ordered_ctr_priors[e] : m.ordered_ctr_prior;
        const KeyColumn keys = keys_of(x, n_rows, c, m.ordered_ctr_features[e]);
        const CategoryMap* values = keys.present ? entry(m.ordered_ctr_maps, e) : nullptr;
        const MapLookup value(values, prior, n_rows);
        const MapLookup count(values ? entry(m.ordered_ctr_count_maps, e) : nullptr, 0.0, n_rows);
        std::vector<double> v(n_rows, prior), n(n_rows, 0.0);
        if (values)
            for (uint64_t r = 0; r < n_rows; ++r) {
                v[r] = value(keys.keys[r]);
                n[r] = count(keys.keys[r]);
            }
        out.push_back(std::move(v));
        out.push_back(std::move(n));
    }
    for (uint64_t p = 0; p < m.ordered_ctr_pair_features.size(); ++p) {
        const auto [a, b] = m.ordered_ctr_pair_features[p];
        combination_columns<2>(m, {a, b}, entry(m.ordered_ctr_pair_maps, p), entry(m.ordered_ctr_pair_count_maps, p),
                               x, n_rows, c, [](const std::array<int64_t, 2>& k) { return ctr_pair_key(k[0], k[1]); },
                               out);
    }
    for (uint64_t t = 0; t < m.ordered_ctr_triple_features.size(); ++t)
        combination_columns<3>(m, m.ordered_ctr_triple_features[t], entry(m.ordered_ctr_triple_maps, t),
                               entry(m.ordered_ctr_triple_count_maps, t), x, n_rows, c,
                               [](const std::array<int64_t, 3>& k) { return ctr_triple_key(k[0], k[1], k[2]); },
                               out);
    return out;
}

}  // namespace korvane
