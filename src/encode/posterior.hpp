// Posterior encoding of integer category keys: each key becomes K + 3
// values (the smoothed class posterior, log1p of the key's row count, the
// evidence weight N / (alpha + N) and the information gain H(prior) - H(p))
// learnt from labelled fit rows; the out-of-fold form encodes every fit row
// without the rows of its own fold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace korvane {

// Messages of the shape checks, which the Python layer runs in order.
inline constexpr const char* PCF_N_CLASSES_ZERO = "n_classes must be positive";
inline constexpr const char* PCF_PRIOR_LENGTH = "global_prior length must equal n_classes";
inline constexpr const char* PCF_APPLY_LENGTHS = "keys_fit and y_fit must have the same length";
inline constexpr const char* PCF_OOF_LENGTHS =
    "keys_fit, y_fit, and fold_ids must have the same length";

// Per key: class counts and the total row count. Only looked up, never
// iterated, so its layout never affects a result.
class PcfClassCounts {
public:
    explicit PcfClassCounts(std::size_t n_classes) : k_(n_classes) {}
    // Counts one row (the label must already lie in [0, K)); returns the
    // key's entry.
    std::size_t add(int64_t key, std::size_t label);
    // The key's K counts (and its total in *total); nullptr when never counted.
    const double* counts(int64_t key, double* total) const;

    // Entries in first-seen order: entry e holds one key's counts.
    static constexpr std::size_t EMPTY = ~std::size_t(0);
    std::size_t entries() const { return entry_keys_.size(); }
    std::size_t find(int64_t key) const;  // EMPTY when never counted
    int64_t entry_key(std::size_t e) const { return entry_keys_[e]; }
    const double* entry_counts(std::size_t e) const { return block_.data() + e * (k_ + 1); }
    double entry_total(std::size_t e) const { return block_[e * (k_ + 1) + k_]; }

private:
    // Open addressing with linear probing over {key, entry} slots, and each
    // entry's counts and total side by side: a lookup of a large key set
    // costs about two cache misses.
    struct Slot {
        int64_t key;
        std::size_t entry;  // EMPTY for a free slot
    };
    std::size_t find_slot(int64_t key) const;
    void grow();

    std::size_t k_;
    std::vector<Slot> slots_;
    std::vector<double> block_;  // entry * (K + 1): K class counts, then the total
    std::vector<int64_t> entry_keys_;
};

// The refusal of an `alpha` or `global_prior` no posterior can take, or
// nullopt: "alpha must be finite and non-negative (got {v})" (a negative
// strength can cancel a key's counts, alpha + N = 0), "global_prior entry
// {c} is {v}; prior probabilities must be finite and non-negative", and
// "global_prior sums to {s}; prior probabilities must sum to 1" past a
// rounding tolerance (about the square root of the f64 epsilon): the
// prior is used as given, and one of another sum would leave posteriors
// that do not sum to 1.
std::optional<std::string> pcf_argument_refusal(double alpha, std::span<const double> prior);

// Counts every (key, label) row into `table`; returns "label {} outside
// [0, {})" for the first label outside [0, K) (nothing useful is left in
// the table then). When given, entry_of_row receives each row's entry.
std::optional<std::string> pcf_class_counts(PcfClassCounts& table, std::span<const int64_t> keys,
                                            std::span<const int64_t> labels, std::size_t n_classes,
                                            std::vector<std::size_t>* entry_of_row = nullptr);

// H(q) = -sum q_c ln q_c with each q_c clamped to [1e-15, 1] (NaN kept).
double pcf_entropy(std::span<const double> q);

// One encoded row (K + 3 values) into `out`: the posterior row for counts
// n_c and total N, or (counts == nullptr) the unseen-key row.
void pcf_posterior_row(const double* counts, double total, std::span<const double> prior,
                       double alpha, double prior_entropy, double* out);

// rows x width, checked: throws std::bad_alloc when the product overflows.
std::size_t pcf_checked_size(std::size_t rows, std::size_t width);

struct PcfEncoded {
    std::vector<double> apply;  // len(keys_apply) x (K + 3), row-major
    std::vector<double> oof;    // len(keys_fit) x (K + 3) (out-of-fold form only)
    std::optional<std::string> error;
};

// Encodes keys_apply with the counts of every fit row, after
// pcf_argument_refusal (its text in `error`). Needs: K > 0, len(prior) = K,
// len(keys_fit) = len(y_fit).
PcfEncoded pcf_posterior_apply(std::span<const int64_t> keys_fit, std::span<const int64_t> y_fit,
                               std::span<const int64_t> keys_apply, std::size_t n_classes,
                               double alpha, std::span<const double> prior);

// As pcf_posterior_apply, and also encodes each fit row with the counts of
// the rows outside its fold (a negative fold id: a row of zeros; it still
// counts for everyone else). Needs equal lengths of keys_fit, y_fit, fold_ids.
PcfEncoded pcf_posterior_oof(std::span<const int64_t> keys_fit, std::span<const int64_t> y_fit,
                             std::span<const int64_t> fold_ids, std::span<const int64_t> keys_apply,
                             std::size_t n_classes, double alpha, std::span<const double> prior);

// The non-negative fold ids in input order.
std::vector<int64_t> pcf_fold_ids(std::span<const int64_t> fold_ids);

}  // namespace korvane
