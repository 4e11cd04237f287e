/*
 * Counts class labels per integer key in a hash table and turns each key's counts into a row of K
 * + 3 doubles. Both encoders first refuse a bad alpha or prior, then count the fit rows into one
 * full table, so a bad label ends the call before any row is encoded. The out-of-fold form also
 * counts each fold apart and subtracts those counts from the full ones. Entry numbers, given out
 * in first-seen order, link slots, count blocks and encoded rows, so they must not change while a
 * table grows.
 */
#include "encode/posterior.hpp"

#include <algorithm>
#include <cmath>
#include <new>

#include "platform/decimal.hpp"
#include "platform/hash.hpp"

namespace korvane {

// Returns the key's slot, or the free slot where it would go. The mask works because the slot
// count is a power of two, and the walk wraps: with 64 slots, a key that hashes to a taken slot 63
// tries slot 0 next. The table must be non-empty and hold a free slot, or the search for a new key
// would not end.
std::size_t PcfClassCounts::find_slot(int64_t key) const {
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = std::size_t(platform::splitmix64_finalize(uint64_t(key))) & mask;
    while (slots_[i].entry != EMPTY && slots_[i].key != key) i = (i + 1) & mask;
    return i;
}

// Doubles the slots (0, 64, 128, ...) and places the used ones again, since the mask has changed.
// Entry numbers and the count blocks stay as they are.
void PcfClassCounts::grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(std::max<std::size_t>(64, old.size() * 2), Slot{0, EMPTY});
    for (const Slot& s : old)
        if (s.entry != EMPTY) slots_[find_slot(s.key)] = s;
}

std::size_t PcfClassCounts::add(int64_t key, std::size_t label) {
    // Load factor at most 1/2.
    if (2 * (entries() + 1) > slots_.size()) grow();
    // Taken after the growth check, since growing replaces the slots and would leave the reference
    // dangling. With 64 slots the 33rd key doubles the table first, as 2 * 33 > 64.
    Slot& slot = slots_[find_slot(key)];
    if (slot.entry == EMPTY) {
        // The new entry number is the count of entries before entry_keys_ grows, so block_,
        // entry_keys_ and the slot agree on it.
        slot = Slot{key, entries()};
        block_.resize(block_.size() + k_ + 1, 0.0);
        entry_keys_.push_back(key);
    }
    double* entry = block_.data() + slot.entry * (k_ + 1);
    entry[label] += 1.0;
    entry[k_] += 1.0;
    return slot.entry;
}

// Without the empty check the mask would come from a size of 0 and the probe would read a slot
// that does not exist. A free slot already stores EMPTY, so a miss needs no test of its own.
std::size_t PcfClassCounts::find(int64_t key) const {
    return slots_.empty() ? EMPTY : slots_[find_slot(key)].entry;
}

const double* PcfClassCounts::counts(int64_t key, double* total) const {
    const std::size_t entry = find(key);
    if (entry == EMPTY) return nullptr;
    *total = entry_total(entry);
    return entry_counts(entry);
}

namespace {
// How far a prior's sum may lie from 1: about sqrt(f64 epsilon), wide
// enough for frequencies computed in floating point.
constexpr double kPriorSumTolerance = 1.5e-8;
}  // namespace

std::optional<std::string> pcf_argument_refusal(double alpha, std::span<const double> prior) {
    if (!(std::isfinite(alpha) && alpha >= 0.0))
        return "alpha must be finite and non-negative (got " + platform::float_text(alpha) + ")";
    double sum = 0.0;
    for (std::size_t c = 0; c < prior.size(); ++c) {
        if (!(std::isfinite(prior[c]) && prior[c] >= 0.0))
            return "global_prior entry " + std::to_string(c) + " is " + platform::float_text(prior[c]) +
                   "; prior probabilities must be finite and non-negative";
        sum += prior[c];
    }
    // An empty prior sums to 0 and is refused here as well.
    if (!(std::fabs(sum - 1.0) <= kPriorSumTolerance))
        return "global_prior sums to " + platform::float_text(sum) + "; prior probabilities must sum to 1";
    return std::nullopt;
}

std::optional<std::string> pcf_class_counts(PcfClassCounts& table, std::span<const int64_t> keys,
                                            std::span<const int64_t> labels, std::size_t n_classes,
                                            std::vector<std::size_t>* entry_of_row) {
    if (entry_of_row) entry_of_row->resize(keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) {
        int64_t y = labels[i];
        // Must come before add: a label equal to n_classes would land on the entry's total instead
        // of a class count.
        if (y < 0 || uint64_t(y) >= n_classes)
            return "label " + std::to_string(y) + " outside [0, " + std::to_string(n_classes) + ")";
        std::size_t e = table.add(keys[i], std::size_t(y));
        if (entry_of_row) (*entry_of_row)[i] = e;
    }
    return std::nullopt;
}

namespace {
// Clamped to [1e-15, 1]; NaN passes through.
double clamp_probability(double q) { return q < 1e-15 ? 1e-15 : (q > 1.0 ? 1.0 : q); }
}  // namespace

double pcf_entropy(std::span<const double> q) {
    double h = 0.0;
    for (double v : q) {
        // The lower clamp keeps the logarithm finite: a probability of 0 adds about 3.5e-14
        // instead of NaN.
        double c = clamp_probability(v);
        h -= c * std::log(c);
    }
    return h;
}

// With counts {3, 1}, prior {0.5, 0.5} and alpha 2, the row is 0.667, 0.333, then log1p(4) =
// 1.609, the weight 4 / 6 = 0.667 and the gain 0.6931 - 0.6365 = 0.0566.
void pcf_posterior_row(const double* counts, double total, std::span<const double> prior,
                       double alpha, double prior_entropy, double* out) {
    const std::size_t k = prior.size();
    if (counts == nullptr) {  // unseen key: the prior, no evidence
        std::copy(prior.begin(), prior.end(), out);
        out[k] = out[k + 1] = out[k + 2] = 0.0;
        return;
    }
    // p_c = (n_c + alpha * prior_c) / (alpha + N), unguarded when alpha + N = 0.
    double h = 0.0;
    for (std::size_t c = 0; c < k; ++c) {
        double p = (counts[c] + alpha * prior[c]) / (alpha + total);
        out[c] = p;
        // Only the entropy sees the clamped value; out keeps p as computed.
        double q = clamp_probability(p);
        h -= q * std::log(q);
    }
    out[k] = std::log1p(total);
    out[k + 1] = alpha + total > 0.0 ? total / (alpha + total) : 0.0;
    out[k + 2] = prior_entropy - h;
}

std::size_t pcf_checked_size(std::size_t rows, std::size_t width) {
    std::size_t n;
    // The max_size test makes an oversized request fail with bad_alloc too, where the vector
    // itself would throw length_error.
    if (__builtin_mul_overflow(rows, width, &n) || n > std::vector<double>().max_size())
        throw std::bad_alloc();
    return n;
}

namespace {

// Each entry's encoded row, computed once: rows repeat per key, and the
// logarithms dominate the cost of a row.
std::vector<double> entry_rows(const PcfClassCounts& table, std::span<const double> prior,
                               double alpha, double prior_entropy) {
    const std::size_t width = prior.size() + 3;
    std::vector<double> rows(pcf_checked_size(table.entries(), width));
    for (std::size_t e = 0; e < table.entries(); ++e)
        pcf_posterior_row(table.entry_counts(e), table.entry_total(e), prior, alpha, prior_entropy,
                          rows.data() + e * width);
    return rows;
}

std::vector<double> encode_keys(std::span<const int64_t> keys, const PcfClassCounts& table,
                                std::span<const double> prior, double alpha, double prior_entropy) {
    const std::size_t width = prior.size() + 3;
    std::vector<double> rows(pcf_checked_size(keys.size(), width));
    std::vector<double> unseen(width);
    pcf_posterior_row(nullptr, 0.0, prior, alpha, prior_entropy, unseen.data());
    const std::vector<double> seen = entry_rows(table, prior, alpha, prior_entropy);
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const std::size_t e = table.find(keys[i]);
        // Entry e's row starts at e * width, as entry_rows writes the rows in entry order.
        const double* src = e == PcfClassCounts::EMPTY ? unseen.data() : seen.data() + e * width;
        std::copy(src, src + width, rows.data() + i * width);
    }
    return rows;
}

}  // namespace

PcfEncoded pcf_posterior_apply(std::span<const int64_t> keys_fit, std::span<const int64_t> y_fit,
                               std::span<const int64_t> keys_apply, std::size_t n_classes,
                               double alpha, std::span<const double> prior) {
    PcfEncoded out;
    if ((out.error = pcf_argument_refusal(alpha, prior))) return out;
    const double h_prior = pcf_entropy(prior);
    PcfClassCounts full(n_classes);
    out.error = pcf_class_counts(full, keys_fit, y_fit, n_classes);
    if (out.error) return out;
    out.apply = encode_keys(keys_apply, full, prior, alpha, h_prior);
    return out;
}

std::vector<int64_t> pcf_fold_ids(std::span<const int64_t> fold_ids) {
    std::vector<int64_t> out;
    for (int64_t f : fold_ids)
        if (f >= 0) out.push_back(f);
    return out;
}

// A fold's rows come from subtraction, not from recounting: if a key has counts {3, 2} over all
// rows and {1, 1} in one fold, its rows in that fold are encoded from {2, 1} with total 3.
PcfEncoded pcf_posterior_oof(std::span<const int64_t> keys_fit, std::span<const int64_t> y_fit,
                             std::span<const int64_t> fold_ids, std::span<const int64_t> keys_apply,
                             std::size_t n_classes, double alpha, std::span<const double> prior) {
    PcfEncoded out;
    if ((out.error = pcf_argument_refusal(alpha, prior))) return out;
    const double h_prior = pcf_entropy(prior);
    // Every label is checked here, before any fold work.
    PcfClassCounts full(n_classes);
    std::vector<std::size_t> full_entry;  // per fit row
    out.error = pcf_class_counts(full, keys_fit, y_fit, n_classes, &full_entry);
    if (out.error) return out;
    out.apply = encode_keys(keys_apply, full, prior, alpha, h_prior);

    // One table per distinct non-negative fold id (ascending). Each fit row
    // remembers its entry in its fold's table, and each fold entry the full
    // entry of the same key, so no key is looked up twice.
    std::vector<int64_t> folds = pcf_fold_ids(fold_ids);
    std::sort(folds.begin(), folds.end());
    folds.erase(std::unique(folds.begin(), folds.end()), folds.end());
    std::vector<PcfClassCounts> per_fold(folds.size(), PcfClassCounts(n_classes));
    std::vector<std::vector<std::size_t>> full_entry_of(folds.size());
    std::vector<std::size_t> fold_of_row(keys_fit.size()), fold_entry(keys_fit.size());
    for (std::size_t i = 0; i < keys_fit.size(); ++i) {
        // Such a row is counted in the full table only; its zero fold_of_row and fold_entry are
        // never read, as the last loop skips it too.
        if (fold_ids[i] < 0) continue;
        // A fold's index is its rank: ids 7, 2, 7 give folds {2, 7} and indices 1, 0, 1.
        const std::size_t f =
            std::size_t(std::lower_bound(folds.begin(), folds.end(), fold_ids[i]) - folds.begin());
        const std::size_t e = per_fold[f].add(keys_fit[i], std::size_t(y_fit[i]));
        // add numbers entries without gaps, so e equals the size just when this row created the
        // entry; the list then stays indexed by fold entry.
        if (e == full_entry_of[f].size()) full_entry_of[f].push_back(full_entry[i]);
        fold_of_row[i] = f;
        fold_entry[i] = e;
    }

    // The out-of-fold row of every (fold, key) entry: the full counts minus
    // that fold's counts, i.e. the rows with the key outside the fold
    // (including rows of no fold). A key only in this fold is unseen.
    const std::size_t width = n_classes + 3;
    std::vector<std::vector<double>> fold_rows(folds.size());
    std::vector<double> rest(n_classes);
    for (std::size_t f = 0; f < folds.size(); ++f) {
        const PcfClassCounts& own = per_fold[f];
        fold_rows[f].resize(pcf_checked_size(own.entries(), width));
        for (std::size_t e = 0; e < own.entries(); ++e) {
            const std::size_t whole = full_entry_of[f][e];
            // Whole counts in doubles subtract exactly (below 2^53), so a key found only in this
            // fold gives exactly 0.
            const double n = full.entry_total(whole) - own.entry_total(e);
            double* row = fold_rows[f].data() + e * width;
            if (n <= 0.0) {
                pcf_posterior_row(nullptr, 0.0, prior, alpha, h_prior, row);
                continue;
            }
            const double* all = full.entry_counts(whole);
            const double* mine = own.entry_counts(e);
            for (std::size_t c = 0; c < n_classes; ++c) rest[c] = all[c] - mine[c];
            pcf_posterior_row(rest.data(), n, prior, alpha, h_prior, row);
        }
    }

    out.oof.assign(pcf_checked_size(keys_fit.size(), width), 0.0);
    for (std::size_t i = 0; i < keys_fit.size(); ++i) {
        if (fold_ids[i] < 0) continue;  // belongs to no fold: stays all zeros
        const double* src = fold_rows[fold_of_row[i]].data() + fold_entry[i] * width;
        std::copy(src, src + width, out.oof.data() + i * width);
    }
    return out;
}

}  // namespace korvane
