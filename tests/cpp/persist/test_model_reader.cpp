/*
 * Checks which documents the model reader accepts, what it fills in for fields left out, and the
 * exact error it gives for the rest. The helpers turn the fixture model into JSON text field by
 * field, the tests cut, reorder or damage that text, and read_model_snapshot parses the result.
 * Accepted documents are mostly judged by writing the model back and comparing the text with the
 * writer's own output. Refused ones are judged by their message through read_error, and one test
 * looks at the error position.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "persist/model_fixture.hpp"
#include "persist/model_reader.hpp"
#include "persist/model_writer.hpp"
#include "persist/value_codec.hpp"

namespace korvane::persist {
namespace {

using korvane::testing::fixture_model;

// The model record in object form with only the fields `keep` accepts, in
// declaration order, or in array form with the first `n` values.
std::string model_object(const KorvaneModel& m, const std::function<bool(const FieldInfo&)>& keep) {
    std::string out;
    JsonWriter w(out);
    w.begin_object();
    // The visitor is a generic lambda because the fields differ in type; write_value picks the
    // encoding for each. A field that is turned down leaves neither key nor value behind.
    for_each_model_field(m, [&](const FieldInfo& info, const auto& v) {
        if (!keep(info)) return;
        w.key(info.name);
        write_value(w, v);
    });
    w.end_object();
    return out;
}

std::string model_array(const KorvaneModel& m, std::size_t n) {
    std::string out;
    JsonWriter w(out);
    w.begin_array();
    std::size_t i = 0;
    for_each_model_field(m, [&](const FieldInfo&, const auto& v) {
        // The visit cannot stop early, so the counter runs on past n and the remaining fields are
        // just not written. An n at or above the field count gives the full array.
        if (i++ < n) write_value(w, v);
    });
    w.end_array();
    return out;
}

// The model text is pasted in as it stands, so callers can pass text that is no valid model, such
// as "7" or "[]".
std::string envelope(const std::string& model) { return "{\"format_version\":1,\"model\":" + model + "}"; }

// The error text without its position suffix, or "" when reading succeeds.
std::string read_error(const std::string& doc) {
    // Only JsonError is turned into text; another exception type leaves the helper and fails the
    // calling test.
    try {
        read_model_snapshot(doc);
    } catch (const JsonError& e) {
        return e.text();
    }
    return "";
}

TEST(ModelReader, DefaultedFieldsLeftOutTakeZeroValues) {
    KorvaneModel m = fixture_model();
    const std::string doc =
        envelope(model_object(m, [](const FieldInfo& f) { return f.presence == Presence::Req; }));
    // The document holds just the fields marked Presence::Req, so the values checked next come
    // from the reader and not from the fixture.
    const KorvaneModel back = read_model_snapshot(doc).model;
    // Zero values, not a new model's values.
    EXPECT_EQ(back.cfe_max_pairs, 0u);
    EXPECT_FALSE(back.cfe_demote_raw);
    EXPECT_EQ(back.residual_focus_mode, "");
    EXPECT_EQ(back.residual_focus_hessian_mode, "");
    EXPECT_EQ(back.cfe_folds, 0u);
    EXPECT_FALSE(back.cfe_aggmax);
    EXPECT_EQ(back.vertical_init_cycles, 0u);
    EXPECT_EQ(back.cfe_smooth, 0.0);
    EXPECT_EQ(back.vertical_prior.mean, 0.0);
    EXPECT_TRUE(back.vertical_prior.edges.empty());
    EXPECT_TRUE(back.cfe_tables.empty());
    EXPECT_TRUE(back.ordered_ctr_priors.empty());
    EXPECT_FALSE(back.binned.has_value());
    // Required fields come back as written.
    EXPECT_EQ(back.trees.size(), m.trees.size());
    EXPECT_EQ(back.task, "binary");
}

TEST(ModelReader, ObjectKeysInAnyOrderAndUnknownKeysSkipped) {
    const KorvaneModel m = fixture_model();
    const std::string in_order = write_model_snapshot(m);
    // Reverse the field order and add unknown keys, one nested past the depth limit.
    std::string out;
    JsonWriter w(out);
    w.begin_object();
    w.key("model");
    w.begin_object();
    // Keys match by exact case. If this one were taken for max_depth, its string value would be a
    // type error and the real field a duplicate.
    w.key("Max_depth");
    w.string("ignored");
    std::vector<std::function<void()>> writes;
    for_each_model_field(m, [&](const FieldInfo& info, const auto& v) {
        // The visit only runs forward, so the writes are stored and replayed backwards below. They
        // hold references and run after the visit has returned, so the field infos and values must
        // outlive it; m therefore has to stay alive until the replay is done.
        writes.push_back([&w, &info, &v] {
            w.key(info.name);
            write_value(w, v);
        });
    });
    for (auto it = writes.rbegin(); it != writes.rend(); ++it) (*it)();
    w.end_object();
    w.key("format_version");
    w.u64(1);
    w.end_object();
    // The 9 is the length of "model":{ with its quotes, which puts the insert just behind the
    // opening brace. The new entry ends in a comma because Max_depth follows it.
    const std::size_t at = out.find("\"model\":{") + 9;
    out.insert(at, "\"deep\":" + std::string(300, '[') + std::string(300, ']') + ",");
    // Writing the model back restores declaration order, so equal text shows that neither the
    // reversed order nor the unknown keys changed a field.
    EXPECT_EQ(write_model_snapshot(read_model_snapshot(out).model), in_order);
}

TEST(ModelReader, ArrayFormsOfModelAndEnvelope) {
    const KorvaneModel m = fixture_model();
    const std::string expected = write_model_snapshot(m);
    // The model has 230 fields, so this is the complete array. Values are matched by position
    // alone, and a dropped or swapped one would shift the rest.
    EXPECT_EQ(write_model_snapshot(read_model_snapshot(envelope(model_array(m, 230))).model), expected);
    // The envelope has an array form too: the version first, then the model.
    EXPECT_EQ(write_model_snapshot(read_model_snapshot("[1," + model_array(m, 230) + "]").model), expected);

    KorvaneModel untrained = m;
    // Without keys, an empty binned must still take up its slot, or the values after it would move
    // forward by one.
    untrained.binned.reset();
    EXPECT_FALSE(read_model_snapshot(envelope(model_array(untrained, 230))).model.binned.has_value());

    const std::string len = "invalid length ";
    const std::string tail = ", expected struct KorvaneModel with 230 elements";
    EXPECT_EQ(read_error(envelope("[]")), len + "0" + tail);
    // The reported length is not always the number of values given: 5 values are reported as 8 and
    // 56 as 80, while 218 and 229 come back unchanged.
    EXPECT_EQ(read_error(envelope(model_array(m, 5))), len + "8" + tail);
    EXPECT_EQ(read_error(envelope(model_array(m, 56))), len + "80" + tail);
    EXPECT_EQ(read_error(envelope(model_array(m, 218))), len + "218" + tail);
    EXPECT_EQ(read_error(envelope(model_array(m, 229))), len + "229" + tail);
    std::string too_long = model_array(m, 230);
    // The insert goes in front of the closing bracket and makes a 231st value. The error is then
    // about trailing characters, not about the length.
    too_long.insert(too_long.size() - 1, ",0");
    EXPECT_EQ(read_error(envelope(too_long)), "trailing characters");
    EXPECT_EQ(read_error("[1]"), "invalid length 1, expected struct ModelSnapshot with 2 elements");
}

TEST(ModelReader, RecordErrorsOfTheModelAndEnvelope) {
    const KorvaneModel m = fixture_model();
    const std::string all = model_object(m, [](const FieldInfo&) { return true; });
    // Dropping the first character of the full object removes its opening brace, so the extra
    // entry lands ahead of the real fields. The real field is then the second occurrence, and a
    // first value of null still counts as one.
    auto with_prefix = [&](const std::string& extra) { return envelope("{" + extra + "," + all.substr(1)); };
    struct Case {
        std::string doc, error;
    };
    // Rows that test a bad value first leave the real field out and then insert the bad one at
    // index 1, right behind the brace. With the real field kept, the document would also hold a
    // duplicate key.
    const Case cases[] = {
        {envelope("{}"), "missing field `max_depth`"},
        {envelope(model_object(m, [](const FieldInfo& f) { return f.name != "sumdiff_edges"; })),
         "missing field `sumdiff_edges`"},
        {with_prefix("\"max_depth\":6"), "duplicate field `max_depth`"},
        {with_prefix("\"binned\":null"), "duplicate field `binned`"},
        {with_prefix("\"verbose\":0"), "duplicate field `verbose`"},
        {envelope(model_object(m, [](const FieldInfo& f) { return f.name != "max_depth"; }).insert(1, "\"max_depth\":-1,")),
         "invalid value: integer `-1`, expected usize"},
        {envelope(model_object(m, [](const FieldInfo& f) { return f.name != "seed"; }).insert(1, "\"seed\":-1,")),
         "invalid value: integer `-1`, expected u64"},
        {envelope(model_object(m, [](const FieldInfo& f) { return f.name != "max_depth"; }).insert(1, "\"max_depth\":6.0,")),
         "invalid type: floating point `6.0`, expected usize"},
        {envelope(model_object(m, [](const FieldInfo& f) { return f.name != "complement_debias_mode"; })
                      .insert(1, "\"complement_debias_mode\":256,")),
         "invalid value: integer `256`, expected u8"},
        {envelope(model_object(m, [](const FieldInfo& f) { return f.name != "tree_in_sample"; })
                      .insert(1, "\"tree_in_sample\":[[1.5]],")),
         "invalid type: floating point `1.5`, expected u64"},
        {envelope(model_object(m, [](const FieldInfo& f) { return f.name != "numeric_interaction_pairs"; })
                      .insert(1, "\"numeric_interaction_pairs\":[[1]],")),
         "invalid length 1, expected a tuple of size 2"},
        {envelope(model_object(m, [](const FieldInfo& f) { return f.name != "cfe_tables"; })
                      .insert(1, "\"cfe_tables\":[{\"7\":[3.0]}],")),
         "invalid length 1, expected a tuple of size 2"},
        {envelope("7"), "invalid type: integer `7`, expected struct KorvaneModel"},
        {"{\"model\":" + all + "}", "missing field `format_version`"},
        {"{\"format_version\":1,\"format_version\":1,\"model\":" + all + "}", "duplicate field `format_version`"},
        {envelope(all) + " x", "trailing characters"},
    };
    // The documents hold a whole model, so a failure prints just their first 80 bytes.
    for (const Case& c : cases) EXPECT_EQ(read_error(c.doc), c.error) << c.doc.substr(0, 80);
    // Whitespace after the document is accepted, unlike the stray x in the last row.
    EXPECT_EQ(read_error(envelope(all) + " \n\r\t"), "");
}

TEST(ModelReader, VersionIsReadNotChecked) {
    const std::string all = model_object(fixture_model(), [](const FieldInfo&) { return true; });
    // A version other than 1 reads without an error and is handed back, which leaves any decision
    // about it to the caller.
    EXPECT_EQ(read_model_snapshot("{\"format_version\":2,\"model\":" + all + "}").format_version, 2u);
}

TEST(ModelReader, ErrorPositionCountsBytesOfTheOneLineDocument) {
    const std::string doc = write_model_snapshot(fixture_model());
    std::string bad = doc;
    // The 13 is the length of "lambda_reg": with quotes and colon, so at is the offset of the
    // value's first byte.
    const std::size_t at = bad.find("\"lambda_reg\":") + 13;
    // Three bytes replace three bytes, so the rest of the document keeps its offsets.
    bad.replace(at, 3, "\"x\"");
    try {
        read_model_snapshot(bad);
        FAIL();
    } catch (const JsonError& e) {
        EXPECT_EQ(e.text(), "invalid type: string \"x\", expected f64");
        EXPECT_EQ(e.line(), 1u);
        // Columns count from 1 and the error points at the last byte of the bad value. With at =
        // 100 the string fills offsets 100 to 102, and its closing quote is column 103.
        EXPECT_EQ(e.column(), at + 3);
    }
}

}  // namespace
}  // namespace korvane::persist
