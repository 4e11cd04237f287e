/*
 * Checks that binned training data survives being written as JSON and read back, and that faulty
 * documents give the expected error text. The tests start from the shared fixture, write it in
 * object or array form, edit the text where needed and read it again. Most comparisons are made on
 * the written text, so they cover the written fields at once but say nothing about members the
 * writer leaves out.
 */
#include <gtest/gtest.h>

#include <string>

#include "persist/binned_json.hpp"
#include "persist/model_fixture.hpp"

namespace korvane::persist {
namespace {

std::string written(const BinnedData& d) {
    std::string out;
    JsonWriter w(out);
    write_binned_data(w, d);
    return out;
}

// Builds the array form from the first n fields in the order binned_fields visits them, so a small
// n gives a document that ends early.
std::string as_array(const BinnedData& d, std::size_t n) {
    std::string out;
    JsonWriter w(out);
    w.begin_array();
    std::size_t i = 0;
    // The visitor runs for all fields; i counts on past n and the rest are simply not written.
    binned_fields(d, [&](std::string_view, const auto& member, FieldOptions) {
        if (i++ < n) write_value(w, member);
    });
    w.end_array();
    return out;
}

std::string read_error(const std::string& doc) {
    try {
        read_json_document(doc, read_binned_data);
    } catch (const JsonError& e) {
        // text() leaves out the position, so the expected strings have no line and column.
        return e.text();
    }
    // An empty result means that the document was read without error.
    return "";
}

TEST(BinnedJson, RoundTripsEveryFieldButTheRowMajorCopy) {
    BinnedData d = korvane::testing::fixture_binned();
    // Filled on purpose: with an empty copy, its absence after reading would prove nothing.
    d.row_major_bins.assign_wide({1, 2, 3});
    const std::string doc = written(d);
    EXPECT_EQ(doc.find("row_major_bins"), std::string::npos);
    const BinnedData back = read_json_document(doc, read_binned_data);
    EXPECT_TRUE(back.row_major_bins.empty());
    EXPECT_EQ(written(back), doc);
    EXPECT_EQ(back.bin_indices, d.bin_indices);
    EXPECT_EQ(back.signal_gate, 1.5);

    BinnedData plain = korvane::testing::fixture_binned();
    plain.virtual_defs.clear();
    // The marker is written as the plain integer 2^64 - 1, not as null.
    plain.virtual_first_id = NO_VIRTUAL_FEATURE;
    EXPECT_NE(written(plain).find("\"virtual_first_id\":18446744073709551615,\"virtual_defs\":[]"), std::string::npos);
}

TEST(BinnedJson, DefaultedSignalGateAndArrayForm) {
    const BinnedData d = korvane::testing::fixture_binned();
    const std::string doc = written(d);
    // Cuts from the comma before signal_gate to the end and closes the object again. This works
    // only while signal_gate is the last field written.
    const std::string no_gate = doc.substr(0, doc.find(",\"signal_gate\"")) + "}";
    EXPECT_EQ(read_json_document(no_gate, read_binned_data).signal_gate, 0.0);
    // With 20 elements only the last field is absent, and it has a default. With 19, the one
    // before it is missing too and is required, which gives the length error below.
    EXPECT_EQ(read_json_document(as_array(d, 20), read_binned_data).signal_gate, 0.0);
    EXPECT_EQ(written(read_json_document(as_array(d, 21), read_binned_data)), doc);
    EXPECT_EQ(read_error(as_array(d, 19)), "invalid length 19, expected struct BinnedData with 21 elements");
    std::string extra = as_array(d, 21);
    // Inserts before the closing bracket, making a 22nd element.
    extra.insert(extra.size() - 1, ",0");
    EXPECT_EQ(read_error(extra), "trailing characters");
    // An unknown key such as a stored row-major copy is skipped.
    EXPECT_EQ(written(read_json_document("{\"row_major_bins\":[1,2]," + doc.substr(1), read_binned_data)), doc);
}

TEST(BinnedJson, RecordErrors) {
    const std::string doc = written(korvane::testing::fixture_binned());
    std::string without_rows = doc;
    // The erased text includes the value 60 and its comma, so it has to match the fixture's
    // default row count.
    without_rows.erase(without_rows.find("\"n_rows\":"), std::string("\"n_rows\":60,").size());
    struct Case {
        std::string doc, error;
    };
    // Most of these documents lack nearly all fields, yet report the bad value: missing fields are
    // looked for only once the closing brace is reached.
    const Case cases[] = {
        {without_rows, "missing field `n_rows`"},
        {"{\"bin_edges\":[],\"bin_edges\":[]}", "duplicate field `bin_edges`"},
        {"{\"bin_indices\":[65536]}", "invalid value: integer `65536`, expected u16"},
        {"{\"feature_non_missing_count\":[-1]}", "invalid value: integer `-1`, expected u32"},
        {"{\"non_missing_offsets\":[0.0]}", "invalid type: floating point `0.0`, expected usize"},
        {"{\"is_categorical\":[1]}", "invalid type: integer `1`, expected a boolean"},
        {"{\"bin_edges\":3}", "invalid type: integer `3`, expected a sequence"},
        {"true", "invalid type: boolean `true`, expected struct BinnedData"},
        {"\"x\"", "invalid type: string \"x\", expected struct BinnedData"},
    };
    // The message shows only the first 60 characters, as the first document holds the whole
    // fixture.
    for (const Case& c : cases) EXPECT_EQ(read_error(c.doc), c.error) << c.doc.substr(0, 60);
}

}  // namespace
}  // namespace korvane::persist
