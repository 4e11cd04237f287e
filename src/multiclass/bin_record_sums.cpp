#include "multiclass/bin_record_sums.hpp"

#include <stdexcept>

#include "data/binned_data.hpp"
#include "platform/cpu_features.hpp"

namespace korvane {

namespace {

// Values summed at once per pass over a bin's rows: 32 doubles are eight
// AVX2 registers (sixteen SSE2 ones), 64 are eight of AVX-512's 32,
// leaving room for the loads.
constexpr uint64_t WIDEST_BLOCK = 32;
constexpr uint64_t WIDEST_BLOCK_AVX512 = 64;
// Past this many bytes of records, taking them bin by bin would fetch them
// from beyond the core's cache in scattered order: they are read in row
// order instead (half of a 2 MiB second-level cache).
constexpr uint64_t GROUPED_RECORD_BYTES = uint64_t{1} << 20;

void fault(const char* what) { throw std::logic_error(std::string("bin record sums: ") + what); }

uint64_t slot_of(uint16_t b, uint64_t n_bins) {
    if (b == MISSING_BIN) return n_bins;
    if (b >= n_bins) fault("bin beyond the feature's bins");
    return b;
}

// Lanes of doubles with per-lane IEEE addition; spelled out so that the
// compiler keeps a bin's sums in registers instead of vectorising across
// rows.
typedef double Quad __attribute__((vector_size(32)));
typedef double Pair __attribute__((vector_size(16)));
typedef double Oct __attribute__((vector_size(64)));

// The first NV * L values (L lanes of V) of the records at positions
// idx[0..n), summed in that order from 0.
template <class V, uint64_t NV>
inline __attribute__((always_inline)) void sum_block(const uint32_t* idx, uint64_t n, const double* records,
                                                     uint64_t w, double* out) {
    V acc[NV] = {};
    for (uint64_t i = 0; i < n; ++i) {
        const double* r = records + uint64_t(idx[i]) * w;
        for (uint64_t v = 0; v < NV; ++v) {
            V x;
            __builtin_memcpy(&x, r + v * sizeof(V) / sizeof(double), sizeof(V));
            acc[v] += x;
        }
    }
    __builtin_memcpy(out, acc, sizeof(acc));
}

inline __attribute__((always_inline)) void sum_single(const uint32_t* idx, uint64_t n, const double* records,
                                                      uint64_t w, double* out) {
    double acc = 0.0;
    for (uint64_t i = 0; i < n; ++i) acc += records[uint64_t(idx[i]) * w];
    *out = acc;
}

// Every slot's sums, a bin's values in blocks of V lanes: B at a time,
// then halving blocks, at most five more passes.
template <class V, uint64_t B>
inline __attribute__((always_inline)) void sum_slots_in(const uint32_t* start, const uint32_t* idx,
                                                        uint64_t n_slots, uint64_t w, const double* records,
                                                        double* sums) {
    constexpr uint64_t L = sizeof(V) / sizeof(double);
    for (uint64_t s = 0; s < n_slots; ++s) {
        const uint32_t* first = idx + start[s];
        const uint64_t n = start[s + 1] - start[s];
        double* out = sums + s * w;
        uint64_t off = 0;
        for (; off + B <= w; off += B) sum_block<V, B / L>(first, n, records + off, w, out + off);
        if (B > 32 && w - off >= 32) { sum_block<V, 32 / L>(first, n, records + off, w, out + off); off += 32; }
        if (w - off >= 16) { sum_block<Quad, 4>(first, n, records + off, w, out + off); off += 16; }
        if (w - off >= 8) { sum_block<Quad, 2>(first, n, records + off, w, out + off); off += 8; }
        if (w - off >= 4) { sum_block<Quad, 1>(first, n, records + off, w, out + off); off += 4; }
        if (w - off >= 2) { sum_block<Pair, 1>(first, n, records + off, w, out + off); off += 2; }
        if (w - off >= 1) sum_single(first, n, records + off, w, out + off);
    }
}

// Plain additions only, so every instruction set gives the same bits.
KORVANE_WIDE_CLONES
void sum_slots(const uint32_t* start, const uint32_t* idx, uint64_t n_slots, uint64_t w, const double* records,
               double* sums) {
    sum_slots_in<Quad, WIDEST_BLOCK>(start, idx, n_slots, w, records, sums);
}

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
__attribute__((target("avx512f"))) void sum_slots_wide(const uint32_t* start, const uint32_t* idx,
                                                         uint64_t n_slots, uint64_t w, const double* records,
                                                         double* sums) {
    sum_slots_in<Oct, WIDEST_BLOCK_AVX512>(start, idx, n_slots, w, records, sums);
}
bool have_wide() { return platform::cpu_has_avx512f_vl(); }
#else
void sum_slots_wide(const uint32_t*, const uint32_t*, uint64_t, uint64_t, const double*, double*) {}
bool have_wide() { return false; }
#endif

// Row order: each record added to its slot's sums in memory.
KORVANE_WIDE_CLONES
void scatter_rows(const uint32_t* slots, uint64_t n, uint64_t w, const double* records, double* sums) {
    for (uint64_t i = 0; i < n; ++i) {
        double* dst = sums + uint64_t(slots[i]) * w;
        const double* row = records + i * w;
        for (uint64_t j = 0; j < w; ++j) dst[j] += row[j];
    }
}

}  // namespace

void order_rows_by_bin(const uint16_t* column, std::span<const uint32_t> rows, uint64_t row_limit,
                       uint64_t n_bins, BinOrder& order) {
    order.n_bins = n_bins;
    order.grouped = false;
    order.slots.resize(rows.size());
    for (uint64_t i = 0; i < rows.size(); ++i) {
        if (rows[i] >= row_limit) fault("row beyond the data");
        order.slots[i] = uint32_t(slot_of(column[rows[i]], n_bins));
    }
}

namespace {

// The positions grouped by slot, ascending within a slot. Slot s's count
// goes to start[s + 2]; after the prefix sums start[s + 1] is slot s's
// first position, advanced as its positions are placed, so that it ends as
// slot s + 1's first.
void group_by_slot(BinOrder& order) {
    const uint64_t n_bins = order.n_bins, n = order.slots.size();
    order.start.assign(n_bins + 3, 0);
    uint32_t* start = order.start.data();
    for (uint32_t slot : order.slots) ++start[slot + 2];
    for (uint64_t s = 2; s < n_bins + 3; ++s) start[s] += start[s - 1];
    order.rows.resize(n);
    for (uint64_t i = 0; i < n; ++i) order.rows[start[order.slots[i] + 1]++] = uint32_t(i);
    order.start.resize(n_bins + 2);
    order.grouped = true;
}

}  // namespace

void bin_record_sums(BinOrder& order, uint64_t n_bins, uint64_t w, const double* records,
                     std::vector<double>& sums) {
    if (order.n_bins != n_bins) fault("ordering made for another bin count");
    const uint64_t n = order.slots.size();
    if (n * w * sizeof(double) > GROUPED_RECORD_BYTES) {
        sums.assign((n_bins + 1) * w, 0.0);
        scatter_rows(order.slots.data(), n, w, records, sums.data());
        return;
    }
    if (!order.grouped) group_by_slot(order);
    sums.resize((n_bins + 1) * w);
    if (have_wide())
        sum_slots_wide(order.start.data(), order.rows.data(), n_bins + 1, w, records, sums.data());
    else
        sum_slots(order.start.data(), order.rows.data(), n_bins + 1, w, records, sums.data());
}

void bin_record_sums_reference(const uint16_t* column, std::span<const uint32_t> rows, uint64_t n_bins,
                               uint64_t w, const double* records, std::vector<double>& sums) {
    sums.assign((n_bins + 1) * w, 0.0);
    for (uint64_t i = 0; i < rows.size(); ++i) {
        double* dst = sums.data() + slot_of(column[rows[i]], n_bins) * w;
        for (uint64_t j = 0; j < w; ++j) dst[j] += records[i * w + j];
    }
}

}  // namespace korvane
