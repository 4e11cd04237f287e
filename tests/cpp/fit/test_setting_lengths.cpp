#include "fit/setting_lengths.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace korvane {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Class weights are checked as sample weights are: the first NaN, infinite
// or negative entry by its class, then entries that are all 0, then weights
// under which no row of y (with its sample weight) weighs anything. A class
// weighted 0 passes when another class has a row of positive weight.
TEST(ClassWeightRefusal, ChecksEntriesThenTheRowsTheyWeigh) {
    struct Case {
        const char* name;
        std::string task;
        std::vector<double> class_weights, y, sample_weight;
        std::string error;  // empty: accepted
    };
    const std::string entry = "; weights must be finite and non-negative";
    const std::vector<double> binary_y = {0.0, 1.0, 0.3, 0.7}, classes_y = {0.0, 2.0, 1.0, 2.0};
    const std::vector<Case> cases = {
        {"binary valid", "binary", {1.0, 2.0}, binary_y, {}, ""},
        {"binary zero honoured", "binary", {0.0, 1.0}, binary_y, {}, ""},
        {"binary NaN", "binary", {kNaN, 1.0}, binary_y, {}, "class_weights entry 0 is nan" + entry},
        {"binary negative", "binary", {1.0, -1.0}, binary_y, {}, "class_weights entry 1 is -1.0" + entry},
        {"binary -0 is 0", "binary", {-0.0, 1.0}, binary_y, {}, ""},
        {"binary all zero", "binary", {0.0, 0.0}, binary_y, {},
         "class_weights is 0 for every class; at least one weight must be positive"},
        {"binary only the zero class present", "binary", {1.0, 0.0}, {1.0, 0.9, 0.6}, {},
         "class_weights is 0 for every class of y; at least one row's weight must be positive"},
        {"sample weights keep only the zero class", "binary", {0.0, 1.0}, binary_y, {1.0, 0.0, 2.0, 0.0},
         "class_weights and sample_weight weigh every row 0; at least one row's weight must be positive"},
        {"sample weights keep a weighed row", "binary", {0.0, 1.0}, binary_y, {1.0, 0.0, 2.0, 0.5}, ""},
        {"multiclass valid", "multiclass", {1.0, 2.0, 0.5}, classes_y, {}, ""},
        {"multiclass zero honoured", "multiclass", {1.0, 0.0, 1.0}, classes_y, {}, ""},
        {"multiclass infinite", "multiclass", {kInf, 1.0, 1.0}, classes_y, {}, "class_weights entry 0 is inf" + entry},
        {"multiclass first bad entry", "multiclass", {1.0, kNaN, -kInf}, classes_y, {},
         "class_weights entry 1 is nan" + entry},
        {"multiclass all zero", "multiclass", {0.0, 0.0, 0.0}, classes_y, {},
         "class_weights is 0 for every class; at least one weight must be positive"},
        // Class 1 has no row (K = 3 from the largest label); NaN and
        // negative labels count as class 0.
        {"multiclass only an absent class weighs", "multiclass", {0.0, 5.0, 0.0}, {0.0, 2.0, kNaN, -3.0}, {},
         "class_weights is 0 for every class of y; at least one row's weight must be positive"},
        {"the length comes first", "multiclass", {kNaN, 1.0}, classes_y, {},
         "class_weights has 2 entries but the labels have 3 classes"},
        {"no class weights", "binary", {}, binary_y, {}, ""},
    };
    for (const Case& c : cases) {
        KorvaneModel m;
        m.task = c.task;
        m.class_weights = c.class_weights;
        EXPECT_EQ(class_weight_refusal(m, c.y, c.sample_weight), c.error) << c.name;
        // The training entries' length check carries it.
        EXPECT_EQ(setting_length_refusal(m, 1, c.y, c.sample_weight), c.error) << c.name;
    }
}

}  // namespace
}  // namespace korvane
