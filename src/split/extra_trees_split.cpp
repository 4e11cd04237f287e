#include "split/extra_trees_split.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "platform/parallel.hpp"
#include "split/categorical_missing_side.hpp"
#include "split/extra_trees_sums.hpp"
#include "split/histogram.hpp"
#include "split/split_gain.hpp"

namespace korvane {

namespace {

// Odd 64-bit mixing constants of the draw hashes.
constexpr uint64_t kMixA = 0x517CC1B727220A95ull;
constexpr uint64_t kMixB = 0x9FB21C651E98DF25ull;
constexpr uint64_t kMixC = 0x9E3779B97F4A7C15ull;
constexpr uint64_t kMixD = 0xD1B54A32D192ED03ull;

// Row x feature visits a thread must have before a node's search wakes it:
// about a nanosecond each, so some 30 us against a region's few us.
constexpr uint64_t kWorkPerThread = 32768;
// A thread keeps at most this much of its buffers between searches: a
// million rows' gradient pairs, not the hundreds of MiB of a ten-million-row
// root after that fit is done.
constexpr std::size_t kRetainBytes = std::size_t{16} << 20;

// Smoothing weight of the category order: ten units of hessian at the
// node's mean gradient ratio.
constexpr double kCatPriorWeight = 10.0;

// The gain of one drawn partition: Newton gain without L1 (the parent term
// of the whole node), the pessimism shrink over the draws, the missing
// mass penalty.
struct DrawScore {
    double G, H, lambda, gamma, pessimism_strength, missing_penalty;

    double operator()(double GL, double HL, double GR, double HR) const {
        double g = newton_gain(G, H, GL, HL, GR, HR, lambda, 0.0, gamma);
        g = pessimism_shrink(g, HL, HR, H, lambda, pessimism_strength);
        return g - missing_penalty;
    }
};

// Child value -G / (lambda + H), for the monotone test.
double child_value(double G, double H, double lambda) { return -G / (lambda + H); }

bool monotone_ok(int8_t c, double GL, double HL, double GR, double HR, double lambda) {
    if (c == 0) return true;
    const double wl = child_value(GL, HL, lambda), wr = child_value(GR, HR, lambda);
    return c > 0 ? wl <= wr : wl >= wr;
}

struct NodeInput {
    double G, H, lambda, gamma, mcw, pessimism;
    uint64_t n_features;
};

// The threshold list L into `list` (at least n - 1 long); returns |L|.
uint64_t threshold_list(std::span<const double> sh, uint64_t* list) {
    uint64_t count = 0;
    for (uint64_t t = 0; t + 1 < sh.size(); ++t)
        if (sh[t] > 0.0 || sh[t + 1] > 0.0) list[count++] = t;
    return count;
}

// Turns the per-bin sums into sums over bins 0..t: the same adds, in the
// same order, as summing each drawn prefix from zero.
void running_sums(std::span<double> s) {
    double sum = 0.0;
    for (double& v : s) v = sum += v;
}

void numeric_draws(const NodeInput& in, uint64_t f, uint64_t position, uint64_t seed, int8_t c,
                   std::span<double> sg, std::span<double> sh, double Gm, double Hm,
                   uint64_t* thresholds, SplitCandidate& best) {
    const uint64_t n_thresholds = threshold_list(sh, thresholds);
    if (n_thresholds == 0) return;
    running_sums(sg);
    running_sums(sh);
    const uint64_t k = std::min<uint64_t>(n_thresholds, kExtraTreesDraws);
    const double Gnm = in.G - Gm, Hnm = in.H - Hm;
    const DrawScore score{in.G, in.H, in.lambda, in.gamma,
                          pessimism_strength(in.pessimism, in.n_features, k),
                          missing_mass_penalty(in.H, Hm)};
    for (uint64_t j = 0; j < k; ++j) {
        const uint64_t t = thresholds[extra_trees_threshold_index(position, seed, j, n_thresholds)];
        const double GL = sg[t], HL = sh[t];
        const double GR = Gnm - GL, HR = Hnm - HL;
        for (bool missing_left : {true, false}) {
            const double gl = missing_left ? GL + Gm : GL, hl = missing_left ? HL + Hm : HL;
            const double gr = missing_left ? GR : GR + Gm, hr = missing_left ? HR : HR + Hm;
            if (!(hl >= in.mcw && hr >= in.mcw)) continue;
            if (!monotone_ok(c, gl, hl, gr, hr, in.lambda)) continue;
            const double g = score(gl, hl, gr, hr);
            if (std::isfinite(g) && g > best.gain) {
                best = empty_split_candidate(f);
                best.gain = g;
                best.bin = t;
                best.missing_goes_left = missing_left;
            }
        }
    }
}

void categorical_draws(const NodeInput& in, uint64_t f, uint64_t position, uint64_t seed,
                       std::span<const double> sg, std::span<const double> sh, double Gm,
                       double Hm, SplitCandidate& best) {
    std::vector<CategoryStat> cats = category_list(sg.data(), sh.data(), sg.size());
    if (cats.size() < 2) return;
    const double Gnm = in.G - Gm, Hnm = in.H - Hm;
    const double prior = Hnm > 1e-10 ? Gnm / Hnm : 0.0;
    sort_extra_trees_cat_stats(cats, prior);
    const uint64_t count = cats.size();
    const uint64_t k = std::min<uint64_t>(count - 1, kExtraTreesDraws);
    const DrawScore score{in.G, in.H, in.lambda, in.gamma,
                          pessimism_strength(in.pessimism, in.n_features, k),
                          missing_mass_penalty(in.H, Hm)};
    for (uint64_t cut = 0; cut < k; ++cut) {
        const uint64_t m = extra_trees_cut_size(position, seed, cut, count);
        double GL = 0.0, HL = 0.0;
        for (uint64_t i = 0; i < m; ++i) {
            GL += cats[i].grad_sum;
            HL += cats[i].hess_sum;
        }
        // Missing rows go left in the search.
        const double gl = GL + Gm, hl = HL + Hm, gr = Gnm - GL, hr = Hnm - HL;
        if (!(hl >= in.mcw && hr >= in.mcw)) continue;
        const double g = score(gl, hl, gr, hr);
        if (!(std::isfinite(g) && g > best.gain)) continue;
        best = empty_split_candidate(f);
        best.gain = g;
        best.is_cat_split = true;
        best.missing_goes_left = categorical_missing_side(true, Gm, Hm, hl, in.H);
        uint64_t top = 0;
        for (uint64_t i = 0; i < m; ++i) top = std::max(top, cats[i].bin);
        best.cat_left_mask.assign(top / 64 + 1, 0);
        for (uint64_t i = 0; i < m; ++i)
            best.cat_left_mask[cats[i].bin / 64] |= uint64_t{1} << (cats[i].bin % 64);
    }
}

// A thread's buffers of the search, kept from node to node so a tree
// allocates them once.
struct DrawBuffers {
    std::vector<BinPair> slots;
    std::vector<double> grad, hess;
    std::vector<uint64_t> thresholds;
    std::vector<FeatureSlots> features;
    std::vector<uint64_t> positions;
};

DrawBuffers& thread_buffers() {
    thread_local DrawBuffers buffers;
    return buffers;
}

// The node's gradient pairs in row order; only the calling thread's, read
// by the workers through a plain pointer.
std::vector<BinPair>& thread_pairs() {
    thread_local std::vector<BinPair> pairs;
    return pairs;
}

template <class T>
T* grown(std::vector<T>& buf, std::size_t n) {
    if (buf.size() < n) buf.resize(n);
    return buf.data();
}

template <class T>
void trim(std::vector<T>& buf) {
    if (buf.capacity() * sizeof(T) > kRetainBytes) std::vector<T>().swap(buf);
}

// The search of one node: every candidate feature's sums and draws.
struct NodeDrawSearch {
    const BinnedData& data;
    NodeInput in;
    std::span<const uint64_t> features;
    std::span<const uint32_t> rows;
    const BinPair* pairs;
    uint64_t seed;
    std::span<const int8_t> monotone;

    // Whether a feature has anything to draw: a numeric one needs two
    // edges, a categorical one an edge.
    bool drawable(uint64_t f) const {
        if (f >= data.n_features) return false;
        return data.is_categorical[f] ? !data.bin_edges[f].empty() : data.bin_edges[f].size() >= 2;
    }

    // The best draw over positions [lo, hi): one call sums all their
    // features, then each is drawn in position order; `sg_all`, `sh_all`
    // receive one feature's sums at a time.
    SplitCandidate draw_range(std::size_t lo, std::size_t hi, std::span<double> sg_all,
                              std::span<double> sh_all, DrawBuffers& buffers) const {
        SplitCandidate best = empty_split_candidate(0);
        buffers.features.clear();
        buffers.positions.clear();
        std::size_t width = 0;
        for (std::size_t p = lo; p < hi; ++p) {
            const uint64_t f = features[p];
            if (!drawable(f)) continue;
            const uint64_t n = feature_slot_count(data, f);
            if (sg_all.size() < n || sh_all.size() < n)
                throw std::logic_error("extra-trees search: scratch shorter than the feature's bins");
            buffers.features.push_back(FeatureSlots{f, static_cast<uint32_t>(n), nullptr});
            buffers.positions.push_back(p);
            width += bin_sum_slots(data, n);
        }
        if (buffers.features.empty()) return best;
        BinPair* at = grown(buffers.slots, width);
        for (FeatureSlots& fs : buffers.features) {
            fs.slots = at;
            at += bin_sum_slots(data, fs.count);
        }
        if (!row_order_bin_sums(data, rows, pairs, buffers.features))
            throw std::logic_error("extra-trees search: bin beyond the feature's slots");
        for (std::size_t j = 0; j < buffers.features.size(); ++j)
            draw_feature(buffers.features[j], buffers.positions[j], sg_all, sh_all, buffers, best);
        trim(buffers.slots);
        return best;
    }

    void draw_feature(const FeatureSlots& fs, uint64_t position, std::span<double> sg_all,
                      std::span<double> sh_all, DrawBuffers& buffers, SplitCandidate& best) const {
        const uint64_t f = fs.feature, n = fs.count;
        std::span<double> sg = sg_all.first(n), sh = sh_all.first(n);
        for (uint64_t b = 0; b < n; ++b) {
            sg[b] = fs.slots[b].g;
            sh[b] = fs.slots[b].h;
        }
        const double Gm = fs.slots[n].g, Hm = fs.slots[n].h;
        if (data.is_categorical[f]) {
            categorical_draws(in, f, position, seed, sg, sh, Gm, Hm, best);
        } else {
            const int8_t c = f < monotone.size() ? monotone[f] : int8_t{0};
            numeric_draws(in, f, position, seed, c, sg, sh, Gm, Hm, grown(buffers.thresholds, n), best);
        }
    }

    uint64_t work() const { return static_cast<uint64_t>(rows.size()) * features.size(); }

    // Largest slot count of the drawable candidates (0 when none).
    uint64_t widest() const {
        uint64_t widest = 0;
        for (uint64_t f : features)
            if (drawable(f)) widest = std::max(widest, feature_slot_count(data, f));
        return widest;
    }
};

// A run of positions of one node, the task of one thread.
struct DrawTask {
    std::size_t node, lo, hi;
};

// Every node's search in one region: a node gets a task per
// kWorkPerThread of its work (at most one a feature or a thread, since each
// task walks all the node's rows), the region as many threads as its whole
// work pays for. Each node's runs are combined left to
// right, a later one replacing only when strictly better. The sums do not
// depend on how the features are grouped, so no result depends on the
// thread count. A lone task draws into `scratch` when one is given.
std::vector<SplitCandidate> draw_nodes(std::span<const NodeDrawSearch> searches, std::span<double> scratch_grad,
                                       std::span<double> scratch_hess) {
    std::vector<DrawTask> tasks;
    uint64_t total = 0, widest = 0;
    const std::size_t available = platform::current_threads();
    for (std::size_t i = 0; i < searches.size(); ++i) {
        const NodeDrawSearch& s = searches[i];
        const std::size_t k = s.features.size();
        if (k == 0) continue;
        const std::size_t runs = std::clamp<uint64_t>(s.work() / kWorkPerThread, 1, std::min(k, available));
        const std::size_t chunk = (k + runs - 1) / runs;
        for (std::size_t lo = 0; lo < k; lo += chunk) tasks.push_back(DrawTask{i, lo, std::min(k, lo + chunk)});
        total += s.work();
        widest = std::max(widest, s.widest());
    }
    std::vector<SplitCandidate> found(tasks.size(), empty_split_candidate(0));
    const std::size_t threads =
        std::min<uint64_t>({tasks.size(), std::max<uint64_t>(total / kWorkPerThread, 1), available});
    auto run = [&](std::size_t t, std::span<double> sg, std::span<double> sh) {
        const DrawTask& task = tasks[t];
        found[t] = searches[task.node].draw_range(task.lo, task.hi, sg, sh, thread_buffers());
    };
    if (tasks.size() == 1 && !scratch_grad.empty()) {
        run(0, scratch_grad, scratch_hess);
    } else {
        platform::parallel_for_capped(0, tasks.size(), 1, threads, [&](std::size_t lo, std::size_t hi) {
            DrawBuffers& buffers = thread_buffers();
            const std::span<double> sg(grown(buffers.grad, widest), widest);
            const std::span<double> sh(grown(buffers.hess, widest), widest);
            for (std::size_t t = lo; t < hi; ++t) run(t, sg, sh);
        });
    }
    std::vector<SplitCandidate> best(searches.size(), empty_split_candidate(0));
    for (std::size_t t = 0; t < tasks.size(); ++t)
        if (found[t].gain > best[tasks[t].node].gain) best[tasks[t].node] = std::move(found[t]);
    return best;
}

}  // namespace

uint64_t extra_trees_threshold_index(uint64_t position, uint64_t seed, uint64_t draw,
                                     uint64_t n_thresholds) {
    const uint64_t h = (position + seed * kMixA + draw * kMixB) * kMixC;
    return (h >> 33) % n_thresholds;
}

uint64_t extra_trees_cut_size(uint64_t position, uint64_t seed, uint64_t cut,
                              uint64_t n_categories) {
    const uint64_t h = (position + seed * kMixC + cut * kMixD) * kMixA;
    return 1 + (h >> 33) % (n_categories - 1);
}

void sort_extra_trees_cat_stats(std::vector<CategoryStat>& stats, double prior) {
    auto key = [prior](const CategoryStat& s) {
        return (s.grad_sum + kCatPriorWeight * prior) / (s.hess_sum + kCatPriorWeight);
    };
    // A NaN key compares false both ways, which a stable sort could mix
    // with the other keys inconsistently; rank NaN keys after every number.
    std::stable_sort(stats.begin(), stats.end(), [&](const CategoryStat& a, const CategoryStat& b) {
        const double ka = key(a), kb = key(b);
        if (std::isnan(ka)) return false;
        if (std::isnan(kb)) return true;
        return ka < kb;
    });
}

SplitCandidate best_split_extra_trees(const BinnedData& data, std::span<const double> grad,
                                      std::span<const double> hess,
                                      std::span<const uint32_t> rows, double node_grad_sum,
                                      double node_hess_sum, double lambda_reg, double gamma,
                                      double min_child_weight, std::span<const uint64_t> features,
                                      std::span<double> scratch_grad,
                                      std::span<double> scratch_hess, uint64_t seed,
                                      std::span<const int8_t> monotone) {
    NodeDrawSearch search{data,
                          {node_grad_sum, node_hess_sum, lambda_reg, gamma, min_child_weight,
                           data.split_pessimism, data.n_features},
                          features,
                          rows,
                          nullptr,
                          seed,
                          monotone};
    const uint64_t widest = search.widest();
    if (widest == 0) return empty_split_candidate(0);
    if (scratch_grad.size() < widest || scratch_hess.size() < widest)
        throw std::logic_error("extra-trees search: scratch shorter than the feature's bins");
    std::vector<BinPair>& pairs = thread_pairs();
    gather_row_pairs(data, grad, hess, rows, grown(pairs, rows.size()));
    search.pairs = pairs.data();
    SplitCandidate best =
        std::move(draw_nodes(std::span<const NodeDrawSearch>(&search, 1), scratch_grad, scratch_hess)[0]);
    trim(pairs);
    return best;
}

std::vector<SplitCandidate> best_splits_extra_trees(const BinnedData& data, std::span<const ExtraTreesNode> nodes,
                                                    double lambda_reg, double gamma, double min_child_weight,
                                                    std::span<const int8_t> monotone) {
    std::vector<NodeDrawSearch> searches;
    searches.reserve(nodes.size());
    for (const ExtraTreesNode& n : nodes)
        searches.push_back(NodeDrawSearch{data,
                                          {n.grad_sum, n.hess_sum, lambda_reg, gamma, min_child_weight,
                                           data.split_pessimism, data.n_features},
                                          n.features,
                                          n.rows,
                                          n.pairs,
                                          n.seed,
                                          monotone});
    return draw_nodes(searches, {}, {});
}

}  // namespace korvane
