#include "grow/kept_histograms.hpp"

#include <iterator>
#include <utility>

namespace korvane {

namespace {
thread_local HistogramPool* open_scope = nullptr;
}  // namespace

KeptHistogramScope::KeptHistogramScope() : saved_(open_scope) { open_scope = &kept_; }

KeptHistogramScope::~KeptHistogramScope() { open_scope = saved_; }

void take_kept_histograms(HistogramPool& pool) {
    HistogramPool* kept = open_scope;
    if (kept == nullptr || kept->n_columns != pool.n_columns || kept->max_bins != pool.max_bins) return;
    pool.free_histograms.insert(pool.free_histograms.end(), std::make_move_iterator(kept->free_histograms.begin()),
                                std::make_move_iterator(kept->free_histograms.end()));
    kept->free_histograms.clear();
}

void keep_histograms(HistogramPool& pool) {
    HistogramPool* kept = open_scope;
    if (kept == nullptr) return;
    kept->free_histograms = std::move(pool.free_histograms);
    pool.free_histograms.clear();
    kept->n_columns = pool.n_columns;
    kept->max_bins = pool.max_bins;
}

}  // namespace korvane
