/*
 * Checks how lists of VirtualFeatureDef are written and read: each definition is an object with
 * one key, the variant's name, whose value holds the fields. Accepted documents are read and
 * written again, so differently spelled inputs can be compared through one normal form. Rejected
 * ones are compared through the full error message with line and column. Several checks rely on
 * the order of the variant's alternatives, which the definitions, the list of names and the
 * numeric index share.
 */
#include "persist/virtual_feature_json.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kp = korvane::persist;
namespace vf = korvane::vf;
using korvane::VirtualFeatureDef;

namespace {

std::string write_defs(const std::vector<VirtualFeatureDef>& defs) {
    std::string out;
    kp::JsonWriter w(out);
    kp::write_virtual_defs(w, defs);
    return out;
}

// Reads a list and writes it back (the written form is compared), or
// "ERR " + the error.
std::string read_defs(std::string_view doc) {
    // Written lists begin with "[", so a result that starts with "ERR " cannot be mistaken for a
    // successful read.
    try {
        // The lambda fixes the reader's argument type and hands the list back through
        // read_json_document, which takes the function that reads the top-level value.
        auto defs = kp::read_json_document(doc, [](kp::JsonReader& r) { return kp::read_virtual_defs(r); });
        return write_defs(defs);
    } catch (const kp::JsonError& e) {
        // message() carries the line and column, which the cases below spell out.
        return "ERR " + e.message();
    }
}

// The names stand in the order of the variant's alternatives, as the unknown-variant error lists
// them. A new alternative has to be added here at the same place.
const std::string kAllNames =
    "one of `Identity`, `Ratio`, `Diff`, `Product`, `HingePos`, `HingeNeg`, `GatedAbove`, `GatedBelow`, "
    "`CatMeanBy`, `CatDevBy`, `CatStdBy`, `Log1p`, `SqrtAbs`, `Square`, `Walsh2`, `Walsh3`";

}  // namespace

TEST(VirtualFeatureJson, WritesEveryVariant) {
    // One definition per alternative, in the variant's own order, because the loop below compares
    // each position with index().
    std::vector<VirtualFeatureDef> defs = {
        vf::Identity{3},
        vf::Ratio{1, 2, 1e-9},
        vf::Diff{1, 2},
        vf::Product{3, 4},
        vf::HingePos{1, 0.5},
        vf::HingeNeg{1, -0.5},
        vf::GatedAbove{1, 2, 3.0},
        vf::GatedBelow{4, 5, -3.0},
        vf::CatMeanBy{1, 2, {0.0, 1.0}, {0.5, 0.25}, 0.125},
        vf::CatDevBy{1, 2, {}, {}, 1.0},
        vf::CatStdBy{6, 7, {2.0}, {3.0}, 4.0},
        vf::Log1p{1, 2.0},
        vf::SqrtAbs{9},
        vf::Square{10},
        vf::Walsh2{0, 0.5, 2, 1.0},
        vf::Walsh3{0, 0.0, 1, 1.0, 4294967295u, 2.0},
    };
    // Identity wraps a bare number, while the others use an object with named fields, even SqrtAbs
    // and Square with their single field. The Walsh3 k is the largest u32, to show that it is not
    // written as a signed value.
    const std::string expected =
        "[{\"Identity\":3},{\"Ratio\":{\"i\":1,\"j\":2,\"eps_floor\":1e-9}},{\"Diff\":{\"i\":1,\"j\":2}},"
        "{\"Product\":{\"i\":3,\"j\":4}},{\"HingePos\":{\"i\":1,\"threshold\":0.5}},"
        "{\"HingeNeg\":{\"i\":1,\"threshold\":-0.5}},"
        "{\"GatedAbove\":{\"gate_i\":1,\"value_j\":2,\"threshold\":3.0}},"
        "{\"GatedBelow\":{\"gate_i\":4,\"value_j\":5,\"threshold\":-3.0}},"
        "{\"CatMeanBy\":{\"num_i\":1,\"cat_j\":2,\"levels\":[0.0,1.0],\"values\":[0.5,0.25],\"default\":0.125}},"
        "{\"CatDevBy\":{\"num_i\":1,\"cat_j\":2,\"levels\":[],\"means\":[],\"default_mean\":1.0}},"
        "{\"CatStdBy\":{\"num_i\":6,\"cat_j\":7,\"levels\":[2.0],\"values\":[3.0],\"default\":4.0}},"
        "{\"Log1p\":{\"i\":1,\"shift\":2.0}},{\"SqrtAbs\":{\"i\":9}},{\"Square\":{\"i\":10}},"
        "{\"Walsh2\":{\"i\":0,\"threshold_i\":0.5,\"j\":2,\"threshold_j\":1.0}},"
        "{\"Walsh3\":{\"i\":0,\"threshold_i\":0.0,\"j\":1,\"threshold_j\":1.0,\"k\":4294967295,"
        "\"threshold_k\":2.0}}]";
    EXPECT_EQ(write_defs(defs), expected);

    // Read back: the same definitions, with their tags.
    auto back = kp::read_json_document(expected, [](kp::JsonReader& r) { return kp::read_virtual_defs(r); });
    // Asserted first, since the loop and the lookups below index into the list that was read.
    ASSERT_EQ(back.size(), defs.size());
    // The index shows that the tag survived. Diff and Product, for example, both hold i and j, so
    // their fields alone could not tell them apart.
    for (std::size_t k = 0; k < defs.size(); ++k) EXPECT_EQ(back[k].index(), k);
    EXPECT_EQ(std::get<vf::CatMeanBy>(back[8]).values, (std::vector<double>{0.5, 0.25}));
    EXPECT_EQ(std::get<vf::Walsh3>(back[15]).k, 4294967295u);
    EXPECT_EQ(write_defs(back), expected);
}

TEST(VirtualFeatureJson, AcceptedForms) {
    const std::string walsh2 = "[{\"Walsh2\":{\"i\":0,\"threshold_i\":0.5,\"j\":2,\"threshold_j\":1.0}}]";
    struct Case {
        std::string doc;
        std::string expected;
    };
    // Fields may come in any order or as an array in declaration order, and integers are taken
    // where an f64 is expected: the levels [3] come back as [3.0]. Whitespace between tokens is
    // ignored.
    const Case cases[] = {
        {"[]", "[]"},
        {" [ ] ", "[]"},
        {"[{\"Identity\":3}]", "[{\"Identity\":3}]"},
        {"[{\"Walsh2\":[0,0.5,2,1.0]}]", walsh2},
        {"[ { \"Walsh2\" : { \"threshold_j\":1, \"j\":2, \"i\":0, \"threshold_i\":0.5 } } ]", walsh2},
        // An unknown field is skipped.
        {"[{\"Ratio\":{\"i\":1,\"j\":2,\"eps_floor\":0.5,\"note\":[{}]}}]",
         "[{\"Ratio\":{\"i\":1,\"j\":2,\"eps_floor\":0.5}}]"},
        {"[{\"CatStdBy\":[1,2,[3],[4],5]}]",
         "[{\"CatStdBy\":{\"num_i\":1,\"cat_j\":2,\"levels\":[3.0],\"values\":[4.0],\"default\":5.0}}]"},
        // null in an f64 position reads as NaN and is written back as null.
        {"[{\"HingePos\":{\"i\":1,\"threshold\":null}}]", "[{\"HingePos\":{\"i\":1,\"threshold\":null}}]"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_defs(c.doc), c.expected) << c.doc;
}

// Besides the wording, these cases fix which problem is reported first and at which column, so a
// reader that consumes one byte more or less before failing is noticed.
TEST(VirtualFeatureJson, RejectedForms) {
    struct Case {
        std::string doc;
        std::string error;
    };
    // The column is the number of bytes consumed on the line. In `[{"Identity":-1}]` the number
    // ends at byte 15, so the range error says 15. In `[{"Identity":[3]}]` the inner bracket has
    // been looked at but not consumed, so the error says 13, the colon. A missing field is
    // likewise reported before the closing brace: 22 in the Ratio case, where the brace is byte
    // 23. A second key after Diff fails at the comma, byte 15, because an element holds a single
    // variant.
    const Case cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"{}", "invalid type: map, expected a sequence at line 1 column 0"},
        {"3", "invalid type: integer `3`, expected a sequence at line 1 column 1"},
        {"[{\"Identity\":[3]}]", "invalid type: sequence, expected u32 at line 1 column 13"},
        {"[{\"Identity\":-1}]", "invalid value: integer `-1`, expected u32 at line 1 column 15"},
        {"[{\"Identity\":4294967296}]", "invalid value: integer `4294967296`, expected u32 at line 1 column 23"},
        {"[{\"Walsh2\":[0,0.5,2]}]",
         "invalid length 3, expected struct variant VirtualFeatureDef::Walsh2 with 4 elements at line 1 column 19"},
        {"[{\"SqrtAbs\":[]}]",
         "invalid length 0, expected struct variant VirtualFeatureDef::SqrtAbs with 1 element at line 1 column 13"},
        {"[{\"Square\":[1,2]}]", "trailing characters at line 1 column 15"},
        {"[{\"Square\":[1,]}]", "trailing comma at line 1 column 15"},
        {"[{\"Ratio\":3}]",
         "invalid type: integer `3`, expected struct variant VirtualFeatureDef::Ratio at line 1 column 11"},
        {"[{\"Ratio\":{\"i\":1,\"j\":2}}]", "missing field `eps_floor` at line 1 column 22"},
        {"[{\"Ratio\":{\"i\":1,\"i\":2}}]", "duplicate field `i` at line 1 column 20"},
        {"[{\"ratio\":{}}]", "unknown variant `ratio`, expected " + kAllNames + " at line 1 column 9"},
        {"[\"Identity\"]", "invalid type: unit variant, expected newtype variant at line 1 column 11"},
        {"[\"Walsh3\"]", "invalid type: unit variant, expected struct variant at line 1 column 9"},
        {"[\"nope\"]", "unknown variant `nope`, expected " + kAllNames + " at line 1 column 7"},
        {"[{\"Diff\":[1,2],\"Product\":[1,2]}]", "expected value at line 1 column 15"},
        {"[{}]", "expected value at line 1 column 3"},
        {"[{1:2}]", "key must be a string at line 1 column 3"},
        {"[{\"Diff\" [1,2]}]", "expected `:` at line 1 column 10"},
        {"[{\"Diff\"", "EOF while parsing an object at line 1 column 8"},
        {"[{", "EOF while parsing an object at line 1 column 2"},
        {"[{\"Diff\":", "EOF while parsing a value at line 1 column 9"},
        {"[{\"Diff\":[1,2]", "EOF while parsing an object at line 1 column 14"},
        {"[1]", "expected value at line 1 column 2"},
        {"[null]", "expected value at line 1 column 2"},
        {"[{\"Diff\":{\"i\":1.5,\"j\":2}}]", "invalid type: floating point `1.5`, expected u32 at line 1 column 17"},
        {"[{\"Log1p\":{\"i\":1,\"shift\":\"x\"}}]", "invalid type: string \"x\", expected f64 at line 1 column 28"},
        {"[{\"CatMeanBy\":[1,2,3,[],0]}]", "invalid type: integer `3`, expected a sequence at line 1 column 20"},
    };
    // The document is the label, so a failing row can be found in the table.
    for (const auto& c : cases) EXPECT_EQ(read_defs(c.doc), "ERR " + c.error) << c.doc;
}

TEST(VirtualFeatureJson, NamesInErrorsKeepEveryByte) {
    // A NUL inside an unknown name must not cut the message short.
    std::string got = read_defs("[{\"a\\u0000b\":1}]");
    // The NUL is added as a counted string because a literal converted to std::string would end at
    // it. The column counts the document's bytes, so the six-character escape counts as six and
    // the closing quote is byte 12.
    EXPECT_EQ(got, "ERR unknown variant `a" + std::string(1, '\0') + "b`, expected " + kAllNames +
                       " at line 1 column 12");
    // 15 is the last of the sixteen positions, and -1 means no match. The lookup is
    // case-sensitive.
    EXPECT_EQ(kp::virtual_def_variant_index("Walsh3"), 15);
    EXPECT_EQ(kp::virtual_def_variant_index("walsh3"), -1);
}
