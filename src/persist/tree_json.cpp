/*
 * Gives three model-file records their JSON entry points by binding each one's field walker to the
 * generic codec. The same walker drives writing, the search for infinite values and the RecordSpec
 * that reading is checked against, so the three agree on fields and order. Readers fetch that spec
 * themselves, so no set-up call is needed.
 */
#include "persist/tree_json.hpp"

#include <string>
#include <variant>

namespace korvane::persist {

namespace {

// Generic lambdas, so that one object can be passed to the codec and still be called with a const
// record when writing and a mutable one when reading.
constexpr auto walk_tree = [](auto& t, auto&& fn) { tree_fields(t, fn); };
constexpr auto walk_cat_lookup = [](auto& c, auto&& fn) { cat_lookup_fields(c, fn); };
constexpr auto walk_vertical_prior = [](auto& p, auto&& fn) { vertical_prior_fields(p, fn); };

}  // namespace

const RecordSpec& tree_record_spec() {
    static const std::vector<FieldSpec> fields = collect_field_specs<DecisionTree>(walk_tree);
    // Static because a reference to it is handed out; it is built on the first call. The element
    // count in the text is typed by hand, not taken from fields, so it must change together with
    // tree_fields.
    static const RecordSpec layout{"struct DecisionTree", "struct DecisionTree with 28 elements", fields};
    return layout;
}

const RecordSpec& cat_lookup_record_spec() {
    static const std::vector<FieldSpec> fields = collect_field_specs<CatLookup>(walk_cat_lookup);
    static const RecordSpec layout{"struct CatLookup", "struct CatLookup with 9 elements", fields};
    return layout;
}

const RecordSpec& vertical_prior_record_spec() {
    static const std::vector<FieldSpec> fields = collect_field_specs<VerticalPrior>(walk_vertical_prior);
    static const RecordSpec layout{"struct VerticalPrior", "struct VerticalPrior with 3 elements", fields};
    return layout;
}

void write_tree(JsonWriter& w, const DecisionTree& tree) { write_record(w, tree, walk_tree); }
void write_cat_lookup(JsonWriter& w, const CatLookup& lookup) { write_record(w, lookup, walk_cat_lookup); }
void write_vertical_prior(JsonWriter& w, const VerticalPrior& prior) {
    write_record(w, prior, walk_vertical_prior);
}

DecisionTree read_tree(JsonReader& r) {
    return read_record_value<DecisionTree>(r, tree_record_spec(), walk_tree);
}
CatLookup read_cat_lookup(JsonReader& r) {
    return read_record_value<CatLookup>(r, cat_lookup_record_spec(), walk_cat_lookup);
}
VerticalPrior read_vertical_prior(JsonReader& r) {
    return read_record_value<VerticalPrior>(r, vertical_prior_record_spec(), walk_vertical_prior);
}

bool first_infinite(const DecisionTree& tree, std::string& path) {
    return first_infinite_field(tree, walk_tree, path);
}
bool first_infinite(const CatLookup& lookup, std::string& path) {
    return first_infinite_field(lookup, walk_cat_lookup, path);
}
bool first_infinite(const VerticalPrior& prior, std::string& path) {
    return first_infinite_field(prior, walk_vertical_prior, path);
}

}  // namespace korvane::persist
