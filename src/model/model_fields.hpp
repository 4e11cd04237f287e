// The one list of the model record's 230 fields, in declaration order (which
// is also the model file's write order and array-form order).
//
// Three entry kinds; a user defines the three macros it needs and expands
// KORVANE_MODEL_FIELDS(HP, IS, FS):
//   HP(name, type, conversion, default, rule, signature_position, presence)
//       a constructor hyper-parameter: its stored type, the conversion of
//       the Python argument (ParamConversion), the default the constructor
//       uses, the rule new_model applies, its 1-based position in the
//       constructor's signature, and whether a model file may omit it.
//   IS(name, type, value, presence)
//       an internal setting: fixed at construction, changed only by loading
//       a model file.
//   FS(name, type, empty_value, presence)
//       fitted state: empty at construction, filled by training.
// presence: Req (a model file must hold it) or Dflt (a file may leave it out;
// it then takes the zero value of its type, not the value shown here).
//
// Defaults are written as the constructor's signature shows them (the
// docstring stringifies them), so keep them as plain literals.
#pragma once

// clang-format off
#define KORVANE_MODEL_FIELDS(HP, IS, FS) \
    HP(max_depth, uint64_t, Unsigned, 6, rule::unchanged(), 2, Req) \
    HP(learning_rate, double, Float, 0.3, rule::unchanged(), 1, Req) \
    HP(subsample_rate, double, Float, 1.0, rule::unchanged(), 3, Req) \
    HP(base_score, double, Float, 0.0, rule::unchanged(), 4, Req) \
    FS(class_base_scores, F64List, F64List(), Req) \
    HP(vertical_init, bool, Bool, false, rule::unchanged(), 5, Dflt) \
    HP(vertical_init_cycles, uint64_t, Unsigned, 2, rule::at_least_int(1), 6, Dflt) \
    FS(vertical_prior, VerticalPrior, VerticalPrior(), Dflt) \
    HP(lambda_reg, double, Float, 1.0, rule::unchanged(), 7, Req) \
    HP(gamma, double, Float, 0.0, rule::unchanged(), 8, Req) \
    HP(min_child_weight, double, Float, 1.0, rule::unchanged(), 9, Req) \
    HP(colsample_bytree, double, Float, 1.0, rule::unchanged(), 10, Req) \
    HP(task, std::string, Str, "regression", rule::unchanged(), 11, Req) \
    HP(num_bins, uint64_t, Unsigned, 256, rule::unchanged(), 12, Req) \
    HP(seed, uint64_t, OptionalUnsigned, std::nullopt, rule::none_is_zero(), 13, Req) \
    HP(grow_policy, std::string, Str, "depthwise", rule::unchanged(), 14, Req) \
    HP(max_leaves, uint64_t, Unsigned, 0, rule::unchanged(), 15, Req) \
    HP(n_refine, uint64_t, Unsigned, 0, rule::unchanged(), 16, Req) \
    HP(n_leaf_splits, uint64_t, Unsigned, 0, rule::unchanged(), 17, Req) \
    HP(refine_every, uint64_t, Unsigned, 0, rule::unchanged(), 18, Req) \
    HP(early_stopping_rounds, uint64_t, Unsigned, 0, rule::unchanged(), 19, Req) \
    HP(eval_metric, std::string, Str, "auto", rule::unchanged(), 20, Req) \
    HP(verbose, uint64_t, Unsigned, 0, rule::unchanged(), 21, Dflt) \
    HP(l1_reg, double, Float, 0.0, rule::unchanged(), 22, Req) \
    HP(refine_alpha, double, Float, 1.0, rule::unchanged(), 23, Req) \
    HP(honest, bool, Bool, false, rule::unchanged(), 24, Req) \
    HP(honest_fraction, double, Float, 0.5, rule::unchanged(), 25, Req) \
    HP(honest_arbitration, bool, Bool, false, rule::unchanged(), 26, Req) \
    HP(feature_gain_prior, F64List, FloatList, F64List(), rule::unchanged(), 27, Req) \
    HP(thermal, double, Float, 0.0, rule::at_least(0.0), 28, Req) \
    HP(thermal_n_exp, double, Float, 0.5, rule::unchanged(), 31, Req) \
    HP(thermal_depth_gamma, double, Float, 1.0, rule::unchanged(), 32, Req) \
    HP(stein_leaves, bool, Bool, false, rule::unchanged(), 29, Req) \
    HP(stein_levels, bool, Bool, false, rule::unchanged(), 30, Req) \
    IS(split_audit_fraction, double, 0.0, Dflt) \
    HP(colsample_bylevel, double, Float, 1.0, rule::unchanged(), 33, Req) \
    IS(lr_decay, double, 1.0, Req) \
    HP(n_trees_per_round, uint64_t, Unsigned, 1, rule::at_least_int(1), 34, Req) \
    HP(cat_features, BoolList, BoolList, BoolList(), rule::unchanged(), 35, Req) \
    HP(grad_clip, double, Float, 0.0, rule::unchanged(), 36, Req) \
    HP(random_strength, double, Float, 0.0, rule::unchanged(), 37, Req) \
    HP(bagging_temperature, double, Float, 0.0, rule::unchanged(), 38, Req) \
    HP(huber_delta, double, Float, 0.0, rule::unchanged(), 39, Req) \
    HP(cat_smooth, double, Float, 0.0, rule::unchanged(), 40, Req) \
    HP(cat_lookup_smooth, double, Float, 0.0, rule::unchanged(), 41, Req) \
    HP(monotone_constraints, I8List, I8List, I8List(), rule::unchanged(), 42, Req) \
    HP(max_cat_bins, uint64_t, Unsigned, 0, rule::unchanged(), 43, Req) \
    IS(ramp, bool, false, Req) \
    IS(ramp_lambda, double, 10.0, Req) \
    IS(ramp_k, uint64_t, 1, Req) \
    HP(leaf_linear, bool, Bool, false, rule::unchanged(), 44, Req) \
    HP(leaf_quadratic, bool, Bool, false, rule::unchanged(), 45, Req) \
    HP(leaf_correction, uint64_t, Unsigned, 0, rule::unchanged(), 46, Req) \
    HP(grad_momentum, double, Float, 0.0, rule::clamp(0.0, 0.99), 47, Req) \
    HP(gain_penalty, double, Float, 0.0, rule::at_least(0.0), 48, Req) \
    HP(split_pessimism, double, Float, 0.0, rule::at_least(0.0), 49, Req) \
    IS(cat_prototype_bins, uint64_t, 0, Dflt) \
    HP(cat_audit_strength, double, Float, 0.0, rule::at_least(0.0), 50, Dflt) \
    HP(split_contrast_penalty, double, Float, 0.0, rule::at_least(0.0), 51, Dflt) \
    HP(signal_gate, double, Float, 0.0, rule::at_least(0.0), 52, Dflt) \
    HP(supervised_bins, bool, Bool, false, rule::unchanged(), 53, Dflt) \
    HP(fold_ordered, uint64_t, Unsigned, 0, rule::fold_ordered(), 54, Dflt) \
    HP(cat_fold_evidence, bool, Bool, false, rule::unchanged(), 55, Dflt) \
    IS(cfe_folds, uint64_t, 5, Dflt) \
    HP(cfe_max_pairs, uint64_t, Unsigned, 12, rule::at_most_int(64), 56, Dflt) \
    HP(cfe_max_triples, uint64_t, Unsigned, 8, rule::at_most_int(64), 57, Dflt) \
    HP(cfe_max_quads, uint64_t, Unsigned, 6, rule::at_most_int(64), 58, Dflt) \
    IS(cfe_dual_prior, bool, false, Dflt) \
    HP(cfe_smooth, double, Float, 20.0, rule::at_least(0.000001), 59, Dflt) \
    IS(cfe_counter, bool, false, Dflt) \
    IS(cfe_aggmax, bool, true, Dflt) \
    HP(cfe_demote_raw, bool, Bool, true, rule::unchanged(), 60, Dflt) \
    HP(cfe_demote_min_card, uint64_t, Unsigned, 64, rule::at_least_int(2), 61, Dflt) \
    FS(cfe_tuples, U64ListList, U64ListList(), Dflt) \
    FS(cfe_tables, CfeTableList, CfeTableList(), Dflt) \
    FS(cfe_prior, F64List, F64List(), Dflt) \
    IS(cfe_residual_rounds, uint64_t, 0, Dflt) \
    FS(cfe_resid_tables, CfeTableList, CfeTableList(), Dflt) \
    FS(cfe_resid_prior, double, 0.0, Dflt) \
    FS(cfe_n_out, uint64_t, 0, Dflt) \
    HP(self_score_splits, bool, Bool, false, rule::unchanged(), 62, Req) \
    HP(hetero_trees, bool, Bool, false, rule::unchanged(), 63, Req) \
    HP(dart_rate, double, Float, 0.0, rule::clamp(0.0, 0.9), 64, Req) \
    HP(max_delta_step, double, Float, 0.0, rule::at_least(0.0), 65, Req) \
    HP(main_effect_interval, uint64_t, Unsigned, 0, rule::unchanged(), 66, Dflt) \
    HP(main_effect_depth, uint64_t, Unsigned, 1, rule::clamp_int(1, 4), 67, Dflt) \
    HP(cyclic_features, bool, Bool, false, rule::unchanged(), 68, Req) \
    HP(cyclic_max_features_per_round, uint64_t, Unsigned, 0, rule::unchanged(), 69, Req) \
    HP(auto_interactions, bool, Bool, false, rule::unchanged(), 70, Req) \
    HP(auto_cat_interactions, bool, Bool, false, rule::unchanged(), 71, Req) \
    HP(max_interaction_features, uint64_t, Unsigned, 20, rule::unchanged(), 72, Req) \
    HP(lambda_schedule, double, Float, 0.0, rule::at_least(0.0), 73, Req) \
    HP(use_bootstrap, bool, Bool, false, rule::unchanged(), 74, Req) \
    HP(extra_trees, bool, Bool, false, rule::unchanged(), 75, Req) \
    HP(label_smooth, double, Float, 0.0, rule::clamp(0.0, 0.5), 76, Req) \
    HP(multi_output_tree, bool, Bool, false, rule::unchanged(), 77, Req) \
    HP(multiclass_pair_sequence, bool, Bool, false, rule::unchanged(), 78, Dflt) \
    IS(prob_avg, bool, false, Req) \
    IS(honest_tau, double, 0.0, Req) \
    HP(complement_debias_mode, uint8_t, Byte, 0, rule::at_most_int(3), 79, Req) \
    HP(phase_schedule, std::string, Str, "", rule::unchanged(), 80, Req) \
    HP(ncl_lambda, double, Float, 0.0, rule::at_least(0.0), 81, Req) \
    HP(adaptive_cyclic_order, bool, Bool, false, rule::unchanged(), 82, Req) \
    HP(cyclic_partner_features, bool, Bool, false, rule::unchanged(), 83, Req) \
    HP(cyclic_partner_min_pressure_ratio, double, Float, 0.0, rule::clamp(0.0, 10.0), 84, Req) \
    HP(cyclic_partner_bins, uint64_t, Unsigned, 8, rule::clamp_int(2, 32), 85, Req) \
    HP(cyclic_feature_reuse, bool, Bool, false, rule::unchanged(), 86, Req) \
    HP(cyclic_revisit_trees, uint64_t, Unsigned, 0, rule::unchanged(), 87, Req) \
    IS(cyclic_revisit_min_pressure_ratio, double, 0.0, Req) \
    IS(adaptive_feature_mask, bool, false, Req) \
    IS(adaptive_feature_mask_penalty, double, 0.5, Req) \
    HP(adaptive_root_anchor, bool, Bool, false, rule::unchanged(), 88, Req) \
    IS(adaptive_root_anchor_penalty, double, 0.5, Req) \
    HP(sparse_oblique_splits, bool, Bool, false, rule::unchanged(), 89, Req) \
    HP(interval_splits, bool, Bool, false, rule::unchanged(), 90, Req) \
    IS(sibling_block_correction, double, 0.0, Req) \
    HP(adam_beta2, double, Float, 0.0, rule::clamp(0.0, 0.9999), 91, Req) \
    HP(adam_eps, double, Float, 1e-8, rule::at_least(1e-12), 92, Req) \
    HP(ortho_alpha, double, Float, 0.0, rule::clamp(0.0, 2.0), 93, Req) \
    HP(split_criterion, std::string, Str, "newton", rule::unchanged(), 94, Req) \
    HP(rank_mix_alpha, double, Float, 0.0, rule::clamp(0.0, 1.0), 95, Req) \
    HP(rank_mix_start_frac, double, Float, 0.0, rule::clamp(0.0, 1.0), 96, Req) \
    HP(rank_pair_temperature, double, Float, 1.0, rule::clamp(0.05, 20.0), 97, Req) \
    HP(binary_focus_gamma, double, Float, 0.0, rule::clamp(0.0, 4.0), 98, Req) \
    HP(binary_focus_end_frac, double, Float, 0.0, rule::clamp(0.0, 1.0), 99, Req) \
    HP(residual_focus_alpha, double, Float, 0.0, rule::clamp(0.0, 4.0), 100, Dflt) \
    HP(residual_focus_max_scale, double, Float, 2.0, rule::clamp_nan_to(1.0, 8.0, 1.0), 101, Dflt) \
    HP(residual_focus_mode, std::string, Str, "full", rule::unchanged(), 102, Dflt) \
    HP(residual_focus_hessian_mode, std::string, Str, "equal", rule::unchanged(), 103, Dflt) \
    HP(residual_focus_redescend_tau, double, Float, 0.0, rule::at_least(0.0), 104, Dflt) \
    HP(feature_view_groups, U32List, U32List, U32List(), rule::unchanged(), 105, Req) \
    HP(leaf_trim_pct, double, Float, 0.0, rule::clamp(0.0, 0.49), 106, Req) \
    HP(leaf_median, bool, Bool, false, rule::unchanged(), 107, Req) \
    HP(leaf_median_blend, double, Float, 0.0, rule::clamp(0.0, 1.0), 108, Req) \
    HP(leaf_mad_clip, double, Float, 0.0, rule::at_least(0.0), 109, Req) \
    HP(leaf_adaptive_blend_kappa, double, Float, 0.0, rule::at_least(0.0), 110, Req) \
    HP(ordered_boost, bool, Bool, false, rule::unchanged(), 111, Req) \
    IS(ordered_n_buckets, uint64_t, 4, Req) \
    HP(goss_top_rate, double, Float, 0.0, rule::clamp(0.0, 0.99), 112, Req) \
    HP(goss_other_rate, double, Float, 0.0, rule::clamp(0.0, 0.99), 113, Req) \
    IS(goss_mode, std::string, "newton", Req) \
    IS(goss_anneal, double, 0.0, Req) \
    HP(keep_all_trees, bool, Bool, false, rule::unchanged(), 114, Req) \
    HP(corrective_block_refit, bool, Bool, false, rule::unchanged(), 115, Req) \
    HP(corrective_blocks, uint64_t, Unsigned, 16, rule::corrective_blocks(), 116, Req) \
    HP(corrective_lambda, double, Float, 1.0, rule::at_least(0.0), 117, Req) \
    HP(corrective_blend, double, Float, 1.0, rule::clamp(0.0, 1.0), 118, Req) \
    IS(corrective_min_trees, uint64_t, 16, Req) \
    HP(corrective_audit_fraction, double, Float, 0.0, rule::clamp(0.0, 0.5), 119, Req) \
    IS(corrective_min_rel_improve, double, 0.0, Req) \
    HP(leaf_eb, bool, Bool, false, rule::unchanged(), 120, Req) \
    HP(leaf_eb_min_trees, uint64_t, Unsigned, 10, rule::at_least_int(5), 121, Req) \
    HP(leaf_eb_scale, double, Float, 1.0, rule::at_least(0.0), 122, Req) \
    HP(leaf_sibling_smooth, double, Float, 0.0, rule::clamp(0.0, 0.5), 123, Req) \
    HP(hierarchical_shrinkage, double, Float, 0.0, rule::at_least(0.0), 124, Req) \
    HP(multiclass_coupled_leaves, bool, Bool, false, rule::unchanged(), 125, Req) \
    IS(multiclass_joint_cll, bool, false, Req) \
    HP(class_weights, F64List, FloatList, F64List(), rule::unchanged(), 126, Req) \
    HP(adaptive_leaf_experts, bool, Bool, false, rule::unchanged(), 127, Req) \
    HP(adaptive_cat_lookup_smooth, bool, Bool, false, rule::unchanged(), 128, Req) \
    HP(cat_offset_smooth, double, Float, 0.0, rule::at_least(0.0), 129, Req) \
    HP(cat_offset_passes, uint64_t, Unsigned, 0, rule::at_most_int(4), 130, Req) \
    FS(cat_offset_maps, CategoryMapList, CategoryMapList(), Req) \
    IS(ordered_ctr, bool, false, Req) \
    IS(ordered_ctr_top_features, uint64_t, 16, Req) \
    IS(ordered_ctr_smooth, double, 30.0, Req) \
    IS(ordered_ctr_permutations, uint64_t, 1, Req) \
    IS(ordered_ctr_min_count, uint64_t, 2, Req) \
    FS(ordered_ctr_features, U64List, U64List(), Req) \
    FS(ordered_ctr_prior, double, 0.0, Req) \
    FS(ordered_ctr_priors, F64List, F64List(), Dflt) \
    FS(ordered_ctr_maps, CategoryMapList, CategoryMapList(), Req) \
    FS(ordered_ctr_count_maps, CategoryMapList, CategoryMapList(), Req) \
    FS(ordered_ctr_pair_features, U64PairList, U64PairList(), Req) \
    FS(ordered_ctr_pair_maps, CategoryMapList, CategoryMapList(), Req) \
    FS(ordered_ctr_pair_count_maps, CategoryMapList, CategoryMapList(), Req) \
    FS(ordered_ctr_triple_features, U64TripleList, U64TripleList(), Req) \
    FS(ordered_ctr_triple_maps, CategoryMapList, CategoryMapList(), Req) \
    FS(ordered_ctr_triple_count_maps, CategoryMapList, CategoryMapList(), Req) \
    IS(cat_tuple_lookups, bool, false, Req) \
    IS(cat_tuple_max_order, uint64_t, 3, Req) \
    IS(cat_tuple_top_features, uint64_t, 5, Req) \
    IS(cat_tuple_hash_bins, uint64_t, 128, Req) \
    IS(cat_tuple_min_leaf, uint64_t, 64, Req) \
    IS(cat_tuple_gain_margin, double, 0.05, Req) \
    HP(expert_leaf_admission, bool, Bool, false, rule::unchanged(), 131, Req) \
    IS(expert_max_terms, uint64_t, 2, Req) \
    HP(expert_min_leaf, uint64_t, Unsigned, 64, rule::unchanged(), 132, Req) \
    IS(expert_min_cal, uint64_t, 12, Req) \
    IS(expert_ridge_lambda, double, 25.0, Req) \
    IS(expert_alpha_max, double, 1.0, Req) \
    IS(expert_param_penalty, double, 0.0001, Req) \
    IS(expert_se_multiplier, double, 0.5, Req) \
    IS(expert_epsilon, double, 0.00001, Req) \
    IS(expert_shadow_trials, uint64_t, 0, Req) \
    IS(antithetic_subtrees, bool, false, Req) \
    HP(newton_decrement_cap, double, Float, 0.0, rule::at_least(0.0), 133, Req) \
    HP(lookahead_alpha, double, Float, 0.0, rule::clamp(0.0, 2.0), 134, Req) \
    HP(sign_confidence_gamma, double, Float, 0.0, rule::clamp(0.0, 5.0), 135, Req) \
    HP(soft_predict_bandwidth, double, Float, 0.0, rule::clamp(0.0, 5.0), 136, Req) \
    HP(soft_leaf_bandwidth, double, Float, 0.0, rule::clamp(-1.0, 5.0), 137, Req) \
    HP(soft_leaf_passes, uint64_t, Unsigned, 1, rule::at_most_int(6), 138, Req) \
    HP(leaf_var_shrink, double, Float, 0.0, rule::clamp(0.0, 5.0), 139, Req) \
    HP(jensen_train_temp, double, Float, 1.0, rule::clamp(0.5, 5.0), 140, Req) \
    IS(diversity_penalty, double, 0.0, Req) \
    IS(diversity_decay, double, 0.9, Req) \
    FS(feature_usage_ema, F64List, F64List(), Req) \
    HP(jit_catpair_enabled, bool, Bool, false, rule::unchanged(), 141, Req) \
    HP(jit_catpair_top_k, uint64_t, Unsigned, 4, rule::at_least_int(2), 142, Req) \
    HP(jit_catpair_k_buckets, uint8_t, Byte, 8, rule::clamp_int(2, 8), 143, Req) \
    HP(jit_catpair_min_node_rows, uint64_t, Unsigned, 512, rule::at_least_int(16), 144, Req) \
    HP(jit_catpair_max_node_depth, uint64_t, Unsigned, 2, rule::unchanged(), 145, Req) \
    HP(jit_catpair_gain_margin, double, Float, 1.05, rule::at_least(1.0), 146, Req) \
    HP(jit_ltso_enabled, bool, Bool, false, rule::unchanged(), 147, Req) \
    FS(val_losses, F64List, F64List(), Req) \
    FS(best_round, uint64_t, 0, Req) \
    FS(trees, TreeList, TreeList(), Req) \
    FS(dart_tree_weights, F64List, F64List(), Req) \
    FS(binned, OptionalBinned, OptionalBinned(), Dflt) \
    FS(n_features, uint64_t, 0, Req) \
    FS(n_classes, uint64_t, 0, Req) \
    FS(multiclass_trees_per_class, uint64_t, 1, Req) \
    FS(multiclass_tree_lr_scale, double, 1.0, Req) \
    FS(tree_in_sample, U64ListList, U64ListList(), Req) \
    FS(numeric_interaction_pairs, U64PairList, U64PairList(), Req) \
    FS(numeric_interaction_edges, F64ListList, F64ListList(), Req) \
    FS(categorical_interaction_pairs, U64PairList, U64PairList(), Req) \
    FS(categorical_interaction_edges, F64ListList, F64ListList(), Req) \
    FS(sumdiff_pairs, U64PairList, U64PairList(), Req) \
    FS(sumdiff_edges, F64ListList, F64ListList(), Req)
// clang-format on
