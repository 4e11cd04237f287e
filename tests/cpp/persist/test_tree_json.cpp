/*
 * Checks the JSON form of decision trees, categorical lookups and the vertical prior, which can be
 * read both as an object with named fields and as an array of values in field order. Trees are
 * written to text by a helper, read back, and compared by writing them again, so two trees count
 * as equal when their texts match. Error tests compare the message without its position. Array
 * documents are generated by walking a record's fields, which keeps them in step with the field
 * order.
 */
#include <gtest/gtest.h>

#include <string>

#include "persist/model_fixture.hpp"
#include "persist/tree_json.hpp"

namespace korvane::persist {
namespace {

// Runs fn on a writer bound to a local string and returns what was written, so a test can state
// its output as one expression.
template <class Fn>
std::string written(Fn&& fn) {
    std::string out;
    JsonWriter w(out);
    fn(w);
    return out;
}

// The array form of a record: the values of its object form, in order.
template <class Record, class Walk>
std::string as_array(const Record& record, Walk&& walk, std::size_t n) {
    std::string out;
    JsonWriter w(out);
    w.begin_array();
    std::size_t i = 0;
    walk(record, [&](std::string_view, const auto& member, FieldOptions) {
        // The walk still visits the remaining members after n, but they are not written. With n =
        // 27 a tree loses its 28th value, which gives a document that is one element short.
        if (i++ < n) write_value(w, member);
    });
    w.end_array();
    return out;
}

// A generic lambda can be passed as the Walk argument with its own parameter types still open, so
// it also accepts a const tree.
constexpr auto walk_tree = [](auto& t, auto&& fn) { tree_fields(t, fn); };

// Returns the message of the JsonError, or an empty string when the document was read without one.
// Cases that must succeed therefore expect "".
template <class Read>
std::string read_error(const std::string& doc, Read&& read) {
    try {
        read_json_document(doc, read);
    } catch (const JsonError& e) {
        return e.text();
    }
    return "";
}

TEST(TreeJson, OneLeafTreeText) {
    NodeArrays a = node_arrays_with_capacity(1);
    push_leaf_node(a);
    DecisionTree t = into_decision_tree(std::move(a));
    t.values[0] = 0.5;
    t.missing_goes_left[0] = false;
    // One leaf gives one entry in the per-node arrays, except that the oblique arrays hold two
    // slots per node. 4294967295 is the largest u32 and stands in the feature slots that name no
    // feature.
    EXPECT_EQ(written([&](JsonWriter& w) { write_tree(w, t); }),
              "{\"split_features\":[4294967295],\"split_bins\":[0],\"values\":[0.5],\"left_children\":[0],"
              "\"right_children\":[0],\"missing_goes_left\":[false],\"is_oblique_split\":[false],"
              "\"is_cat_split\":[false],\"cat_left_masks\":[[]],\"oblique_features\":[4294967295,4294967295],"
              "\"oblique_weights\":[0.0,0.0],\"oblique_thresholds\":[0.0],\"cat_lookups\":[null],\"ramp_slopes\":[],"
              "\"ramp_features\":[],\"ramp_k\":1,\"leaf_pair_slopes\":[],\"leaf_pair_features\":[],\"quad_slopes\":[],"
              "\"quad_pairs\":[],\"quad_n_interactions\":0,\"node_h_sum\":[0.0],\"node_count\":[0],"
              "\"cat_pair_feat2\":[4294967295],\"cat_pair_bucket_map_a\":[[]],\"cat_pair_bucket_map_b\":[[]],"
              "\"cat_pair_cell_mask\":[0],\"cat_pair_k_buckets\":[0]}");
}

// Both forms of each fixture tree have to produce the same tree, judged by the object text written
// from it. The array form is also tried one element short and one element long.
TEST(TreeJson, ObjectAndArrayFormsReadTheSameTree) {
    for (const DecisionTree& t : korvane::testing::fixture_trees()) {
        const std::string object = written([&](JsonWriter& w) { write_tree(w, t); });
        const DecisionTree from_object = read_json_document(object, read_tree);
        const DecisionTree from_array = read_json_document(as_array(t, walk_tree, 28), read_tree);
        EXPECT_EQ(written([&](JsonWriter& w) { write_tree(w, from_object); }), object);
        EXPECT_EQ(written([&](JsonWriter& w) { write_tree(w, from_array); }), object);
    }
    const DecisionTree t = korvane::testing::fixture_trees()[0];
    EXPECT_EQ(read_error(as_array(t, walk_tree, 27), read_tree),
              "invalid length 27, expected struct DecisionTree with 28 elements");
    std::string extra = as_array(t, walk_tree, 28);
    // Inserting at size() - 1 puts the text just before the closing bracket, which makes a 29th
    // element. The reader takes its 28 values and then finds more content where the array should
    // end.
    extra.insert(extra.size() - 1, ",[]");
    EXPECT_EQ(read_error(extra, read_tree), "trailing characters");
}

TEST(TreeJson, RecordErrors) {
    const DecisionTree t = korvane::testing::fixture_trees()[0];
    std::string object = written([&](JsonWriter& w) { write_tree(w, t); });
    // Cuts the object at the comma before its last field and closes it again, so exactly that
    // field is missing.
    const std::string without_last = object.substr(0, object.find(",\"cat_pair_k_buckets\"")) + "}";
    struct Case {
        std::string doc, error;
    };
    // object.substr(1) drops the opening brace, which lets a case put one more key in front of a
    // complete tree. "Values" is an unknown key because names are case-sensitive, and it is
    // skipped; "values" collides with the real field later on. 4294967296 and 65536 are one above
    // the u32 and u16 maximum. The short objects lack most fields, yet the bad value is reported,
    // since it is met before the end of the object, where missing fields are noticed.
    const Case cases[] = {
        {without_last, "missing field `cat_pair_k_buckets`"},
        {"{\"Values\":[]," + object.substr(1), ""},
        {"{\"values\":[]," + object.substr(1), "duplicate field `values`"},
        {"{\"split_features\":[4294967296]}", "invalid value: integer `4294967296`, expected u32"},
        {"{\"split_bins\":[65536]}", "invalid value: integer `65536`, expected u16"},
        {"{\"ramp_k\":1.5}", "invalid type: floating point `1.5`, expected usize"},
        {"{\"cat_left_masks\":[[-1]]}", "invalid value: integer `-1`, expected u64"},
        {"{\"quad_pairs\":[[1]]}", "invalid length 1, expected a tuple of size 2"},
        {"{\"cat_lookups\":[null,null,{}]}", "missing field `feature`"},
        {"{\"cat_lookups\":[3]}", "invalid type: integer `3`, expected struct CatLookup"},
        {"{\"cat_lookups\":[[3,4294967295,4294967295,[0.5],0.0,false,0,0]]}",
         "invalid length 8, expected struct CatLookup with 9 elements"},
        {"\"tree\"", "invalid type: string \"tree\", expected struct DecisionTree"},
    };
    // The label is cut to 60 characters because some documents hold a whole tree.
    for (const Case& c : cases) EXPECT_EQ(read_error(c.doc, read_tree), c.error) << c.doc.substr(0, 60);
}

TEST(TreeJson, LookupAndPriorArrayForms) {
    // Values are matched by position: the first is the feature and the fourth the list of bin
    // values. The nine elements here are the full count; the eight-element form is refused in the
    // error cases above.
    const CatLookup lk = read_json_document("[3,4294967295,4294967295,[0.5],0.0,false,0,0,0]", read_cat_lookup);
    EXPECT_EQ(lk.feature, 3u);
    EXPECT_EQ(lk.feature2, NO_FEATURE);
    EXPECT_EQ(lk.bin_values, std::vector<double>{0.5});
    const DecisionTree t = korvane::testing::fixture_trees()[1];
    std::string object = written([&](JsonWriter& w) { write_tree(w, t); });
    // 15 is the length of the searched text, so `at` is the position just after the opening
    // bracket.
    const std::size_t at = object.find("\"cat_lookups\":[") + 15;
    // Finds the bracket that closes the lookup list, which works because ramp_slopes is written
    // directly after it.
    const std::size_t end = object.find("],\"ramp_slopes\"");
    // The replacement puts an array-form lookup inside an object-form tree, so the two forms are
    // mixed in one document.
    object.replace(at, end - at, "null,null,[2,4294967295,4294967295,[1.5],0.25,false,0,0,0]");
    // Three lookup entries for a tree of more nodes: the reader checks no lengths.
    const DecisionTree back = read_json_document(object, read_tree);
    // Has to hold before the entries are indexed below.
    ASSERT_EQ(back.cat_lookups.size(), 3u);
    EXPECT_FALSE(back.cat_lookups[0] || back.cat_lookups[1]);
    EXPECT_EQ(back.cat_lookups[2]->default_value, 0.25);

    const VerticalPrior p = read_json_document("[0.25,[[1.0,2.0]],[[0.0,0.1,0.2]]]", read_vertical_prior);
    EXPECT_EQ(p.mean, 0.25);
    EXPECT_EQ(p.edges.size(), 1u);
    EXPECT_EQ(p.effects[0].size(), 3u);
    // Two values leave the third, the effects, unset; an array must supply the whole record.
    EXPECT_EQ(read_error("[0.25,[]]", read_vertical_prior),
              "invalid length 2, expected struct VerticalPrior with 3 elements");
    EXPECT_EQ(written([&](JsonWriter& w) { write_vertical_prior(w, VerticalPrior{}); }),
              "{\"mean\":0.0,\"edges\":[],\"effects\":[]}");
}

}  // namespace
}  // namespace korvane::persist
