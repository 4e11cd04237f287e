// The per-class trees of a round as parallel tasks: with one tree per class
// the classes' trees depend only on the round's probabilities, so they grow
// side by side, each on its own gradients, and each adds itself to its own
// margin column. Every draw of the model generator is made first, class by
// class in the order the sequential path makes them, and the trees join the
// model in class order, so the model is the sequential path's.
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "boost/row_samplers.hpp"
#include "grow/kept_histograms.hpp"
#include "multiclass/class_columns.hpp"
#include "multiclass/multiclass_round.hpp"
#include "multiclass/vector_leaf_guard.hpp"
#include "platform/parallel.hpp"

namespace korvane {

namespace {

// Class c's row sample, or all rows in order when nothing is sampled.
std::span<const uint32_t> sample_of(const MulticlassRound& st, const MulticlassConstants& k,
                                    const std::vector<std::vector<uint32_t>>& samples, uint64_t c) {
    return samples_all_rows(k.rows) ? st.all_rows : std::span<const uint32_t>(samples[c]);
}

}  // namespace

std::unique_ptr<ClassTaskScratch::Set> ClassTaskScratch::take() {
    std::lock_guard<std::mutex> guard(lock_);
    if (free_.empty()) return std::make_unique<Set>();
    std::unique_ptr<Set> set = std::move(free_.back());
    free_.pop_back();
    return set;
}

void ClassTaskScratch::give(std::unique_ptr<Set> set) {
    std::lock_guard<std::mutex> guard(lock_);
    free_.push_back(std::move(set));
}

bool class_trees_as_tasks(const MulticlassRound& st, const MulticlassConstants& k, uint64_t r) {
    // Several trees of a class see each other (negative correlation), fold
    // tracks take every tree in turn, leaf shrinkage by the ensemble reads
    // the trees before, and a main-effect round picks on each class's
    // gradients before it draws.
    const bool main_effect_round =
        k.main_effect_interval != 0 && (r + 1) % k.main_effect_interval == 0 && st.binned.n_features > 0;
    return k.n_classes >= 2 && k.trees_per_round == 1 && st.folds == nullptr && !st.model.leaf_eb &&
           !main_effect_round;
}

void grow_class_trees_as_tasks(MulticlassRound& st, const MulticlassConstants& k, uint64_t r) {
    KorvaneModel& m = st.model;
    const uint64_t n_classes = k.n_classes;
    const uint64_t n_rows = st.all_rows.size();
    const double train_scale = k.learning_rate * k.lr_scale;
    const ColumnSampling columns = column_sampling(m);
    std::vector<std::vector<uint32_t>> samples(n_classes);
    std::vector<ClassTreeDraws> draws;
    draws.reserve(n_classes);
    for (uint64_t c = 0; c < n_classes; ++c) {
        if (!samples_all_rows(k.rows)) samples[c] = std::move(sample_rows_for_round(k.rows, st.rng, n_rows, 1)[0]);
        draws.push_back(draw_class_tree(st, columns, r, 0, sample_of(st, k, samples, c), std::nullopt));
    }
    const ClassStepRound guard_round{st.binned, st.probs, st.labels, k.targets, m.jensen_train_temp,
                                      m.monotone_constraints};
    const double step_scale = class_step_scale(k, r);
    const MulticlassRound& view = st;
    std::vector<DecisionTree> trees = platform::parallel_tasks(n_classes, [&](std::size_t c) {
        const std::span<const uint32_t> sample = sample_of(view, k, samples, c);
        ClassTaskScratch own;
        ClassTaskScratch& pool = view.task_scratch ? *view.task_scratch : own;
        std::unique_ptr<ClassTaskScratch::Set> set = pool.take();
        // Every entry is written before it is read.
        set->grad.resize(n_rows);
        set->hess.resize(n_rows);
        set->leaf_of.resize(n_rows);
        std::vector<double>& grad = set->grad;
        std::vector<double>& hess = set->hess;
        std::vector<uint32_t>& leaf_of = set->leaf_of;
        class_gradients(k.targets, view.probs, view.labels, c, grad, hess);
        const ClassVectors vectors{grad, hess, grad, hess, leaf_of};
        DecisionTree tree;
        {
            // Closed before the set goes back, where another task may take it.
            const KeptHistogramScope kept(set->histograms);
            // The tasks never run with leaf_eb: this prior stays empty.
            LeafEbPrior no_prior;
            double no_factor = 1.0;
            tree = grow_drawn_tree(view, k, r, draws[c], sample, vectors, no_prior, no_factor,
                                   m.honest ? nullptr : &set->placed);
        }
        // Only this class's column changes: the tasks write apart.
        const ClassColumn column{view.train_scores, n_classes, c};
        if (m.honest) {
            set->outputs.resize(n_rows);
            tree_outputs_binned(tree, view.binned, set->outputs);
            add_to_column(column, set->outputs, train_scale);
        } else {
            // The class step guard, as on the one-after-another path.
            set->outputs.resize(n_rows);
            class_tree_leaves(set->placed, tree, view.binned, leaf_of);
            // One pass over the sample sums for the guard and the margins.
            const ClassSumRound sum_round{guard_round.probs, guard_round.labels, guard_round.targets};
            class_leaf_sums(leaf_of, sample, grad, hess, tree.values.size(), &sum_round, c, set->sums);
            const std::vector<double> leaf_scale =
                guard_class_step(guard_round, c, tree, sample, step_scale, set->outputs, leaf_of, set->sums);
            add_tree_leave_one_out(tree, leaf_of, set->sums, grad, hess, k.loo, column, train_scale, leaf_scale);
            if (k.loo.anchored)
                add_leaf_output_offsets(tree, view.binned, leaf_of, column, train_scale);
            else
                add_lookup_offsets(tree, view.binned, leaf_of, column, train_scale);
        }
        if (view.eval != nullptr && view.eval->n_rows > 0)
            add_tree_to_eval_column(tree, *view.eval, ClassColumn{view.eval_scores, n_classes, c}, k.learning_rate);
        pool.give(std::move(set));
        return tree;
    });
    for (DecisionTree& tree : trees) {
        m.dart_tree_weights.push_back(1.0);
        m.trees.push_back(std::move(tree));
    }
}

}  // namespace korvane
