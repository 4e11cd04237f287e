/*
 * Serializes a model with write_model_snapshot and checks the text byte for byte, then reads it
 * back with read_model_snapshot. Most tests start from fixture_model() and either walk the
 * document with JsonReader, search it for exact fragments, or parse it and serialize it again. The
 * last test plants an infinity in a fresh model per case and compares the place found by
 * first_infinite_value with the one named in the SerializeError. The expected fragments repeat
 * literal fixture values, so a change to the fixture has to be carried over here.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "persist/model_fixture.hpp"
#include "persist/model_reader.hpp"
#include "persist/model_writer.hpp"

namespace korvane::persist {
namespace {

using korvane::testing::fixture_model;

TEST(ModelWriter, WritesEveryFieldInDeclarationOrderOnOneLine) {
    const KorvaneModel m = fixture_model();
    const std::string doc = write_model_snapshot(m);
    // With a start position of 0, rfind can match at index 0 or nowhere, which makes this a prefix
    // test.
    ASSERT_EQ(doc.rfind("{\"format_version\":1,\"model\":{\"max_depth\":6,\"learning_rate\":0.1,", 0), 0u);
    EXPECT_EQ(doc.back(), '}');
    EXPECT_EQ(doc.find_first_of(" \n\r\t"), std::string::npos);  // the tab of phase_schedule is escaped
    // Walk the model object's keys: exactly the 230 names, in order.
    JsonReader r(doc);
    // The reader is pulled in document order: next_key, expect_colon, then the value has to be
    // consumed before the next key can be asked for.
    r.begin_object("map");
    std::string scratch;
    ASSERT_EQ(*r.next_key(scratch), "format_version");
    r.expect_colon();
    r.read_u32();
    ASSERT_EQ(*r.next_key(scratch), "model");
    r.expect_colon();
    r.begin_object("map");
    std::size_t i = 0;
    while (auto key = r.next_key(scratch)) {
        // An assertion rather than an expectation: a surplus key has to end the test before
        // MODEL_FIELDS[i] is read past its end.
        ASSERT_LT(i, N_MODEL_FIELDS);
        EXPECT_EQ(*key, MODEL_FIELDS[i].name);
        r.expect_colon();
        r.skip_value();
        ++i;
    }
    // The loop alone would accept a document that stops early, so the final count is what catches
    // missing fields.
    EXPECT_EQ(i, N_MODEL_FIELDS);
}

TEST(ModelWriter, SameModelGivesSameBytesAndRoundTripsExactly) {
    const KorvaneModel m = fixture_model();
    const std::string doc = write_model_snapshot(m);
    EXPECT_EQ(write_model_snapshot(m), doc);
    ModelSnapshot back = read_model_snapshot(doc);
    EXPECT_EQ(back.format_version, 1u);
    // Comparing text covers the whole model at once, including NaN, which is unequal to itself as
    // a number but has one written form.
    EXPECT_EQ(write_model_snapshot(back.model), doc);
    // Spot checks of values whose text is easy to get wrong.
    EXPECT_EQ(back.model.seed, UINT64_MAX);
    // -0.0 == 0.0 holds, so a lost sign shows up only through signbit.
    EXPECT_TRUE(std::signbit(back.model.trees[1].values[1]));
    // The double just above 1.0 is 1.0000000000000002; it needs 17 significant digits and would
    // collapse to 1.0 with fewer.
    EXPECT_EQ(back.model.trees[1].values[2], std::nextafter(1.0, 2.0));
    EXPECT_TRUE(std::isnan(back.model.val_losses[2]));
    EXPECT_EQ(back.model.phase_schedule, m.phase_schedule);
    EXPECT_EQ(back.model.cat_offset_maps, m.cat_offset_maps);
    EXPECT_TRUE(std::ranges::equal(back.model.cfe_tables[0].at(7).sums, std::vector<double>{0.1, 0.2}));
    EXPECT_TRUE(back.model.binned->row_major_bins.empty());
    EXPECT_EQ(korvane::testing::tree_outputs(back.model), korvane::testing::tree_outputs(m));
}

TEST(ModelWriter, WritesTheFixedTextsOfNestedRecords) {
    KorvaneModel m = fixture_model();
    // The prior is reset so that the text of an empty record, with its zero mean and empty lists,
    // can be checked.
    m.vertical_prior = VerticalPrior{};
    const std::string doc = write_model_snapshot(m);
    EXPECT_NE(doc.find("\"vertical_prior\":{\"mean\":0.0,\"edges\":[],\"effects\":[]}"), std::string::npos);
    EXPECT_NE(doc.find("\"cfe_tables\":[{\"7\":[3.0,[0.1,0.2]]},{}]"), std::string::npos);
    // The keys are the lowest and highest 64-bit signed integers around -3, in numeric order.
    // Sorted as text, "-3" would come before "-9223372036854775808".
    EXPECT_NE(doc.find("\"cat_offset_maps\":[{\"-9223372036854775808\":1.0,\"-3\":0.5,\"9223372036854775807\":-2.0},{}]"),
              std::string::npos);
    EXPECT_NE(doc.find("\"virtual_defs\":[{\"Ratio\":{\"i\":0,\"j\":1,\"eps_floor\":1e-9}}]"), std::string::npos);
    EXPECT_NE(doc.find("\"cat_lookups\":[null,"), std::string::npos);
    // The third loss is NaN, which JSON cannot express as a number, so it is written as null.
    EXPECT_NE(doc.find("\"val_losses\":[0.69,0.5,null]"), std::string::npos);
    EXPECT_NE(doc.find("\"seed\":18446744073709551615"), std::string::npos);
    EXPECT_NE(doc.find("\"monotone_constraints\":[1,-1,0]"), std::string::npos);
}

TEST(ModelWriter, UntrainedModelWritesNullBinned) {
    const std::string doc = write_model_snapshot(KorvaneModel{});
    EXPECT_NE(doc.find("\"binned\":null"), std::string::npos);
    EXPECT_FALSE(read_model_snapshot(doc).model.binned.has_value());
}

TEST(ModelWriter, RefusesInfiniteValuesNamingTheirPlace) {
    struct Case {
        // A plain function pointer is enough because the lambdas in the table capture nothing.
        void (*poison)(KorvaneModel&);
        const char* place;
    };
    const Case cases[] = {
        {[](KorvaneModel& m) { m.learning_rate = std::numeric_limits<double>::infinity(); }, "learning_rate"},
        {[](KorvaneModel& m) { m.trees[1].values[2] = -std::numeric_limits<double>::infinity(); }, "trees[1].values[2]"},
        {[](KorvaneModel& m) { m.trees[1].oblique_weights[1] = std::numeric_limits<float>::infinity(); },
         "trees[1].oblique_weights[1]"},
        {[](KorvaneModel& m) { m.trees[1].cat_lookups[4]->bin_values[3] = std::numeric_limits<double>::infinity(); },
         "trees[1].cat_lookups[4].bin_values[3]"},
        {[](KorvaneModel& m) { m.binned->bin_edges[0][0] = -std::numeric_limits<double>::infinity(); },
         "binned.bin_edges[0][0]"},
        {[](KorvaneModel& m) { std::get<vf::Ratio>(m.binned->virtual_defs[0]).eps_floor = std::numeric_limits<double>::infinity(); },
         "binned.virtual_defs[0].eps_floor"},
        {[](KorvaneModel& m) { m.cfe_tables[0] = {{7, CfeEntry{3.0, {0.1, std::numeric_limits<double>::infinity()}}}}; },
         "cfe_tables[0][\"7\"].sums[1]"},
        {[](KorvaneModel& m) { m.cat_offset_maps[0].at(-3) = std::numeric_limits<double>::infinity(); },
         "cat_offset_maps[0][\"-3\"]"},
        {[](KorvaneModel& m) { m.vertical_prior.effects[2][1] = std::numeric_limits<double>::infinity(); },
         "vertical_prior.effects[2][1]"},
    };
    for (const Case& c : cases) {
        // Each case gets a new model; an infinity left over from an earlier case could be reported
        // first and hide the one under test.
        KorvaneModel m = fixture_model();
        c.poison(m);
        EXPECT_EQ(first_infinite_value(m), std::string(c.place));
        try {
            write_model_snapshot(m);
            // Reached only if the writer returned without throwing.
            ADD_FAILURE() << c.place;
        } catch (const SerializeError& e) {
            EXPECT_EQ(std::string(e.what()), std::string("field `") + c.place +
                                                  "` holds an infinite value, which the model file cannot represent");
        }
    }
    EXPECT_EQ(first_infinite_value(fixture_model()), std::nullopt);  // NaN is representable
}

}  // namespace
}  // namespace korvane::persist
