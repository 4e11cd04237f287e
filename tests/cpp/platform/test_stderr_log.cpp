/*
 * Checks the text the formatters produce at their extremes, then that lines written to stderr by
 * several threads at once come out unbroken. The second part points the process's stderr
 * descriptor at a temporary file, lets the threads write, restores the descriptor and reads the
 * file back.
 */
#include "platform/stderr_log.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace kp = korvane::platform;

TEST(StderrLog, FormatFixed6) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double value;
        const char* text;
    };
    // Negative zero keeps its sign while NaN loses it, and DBL_MAX needs 309 digits before the
    // point.
    const Case cases[] = {
        {0.0, "0.000000"},
        {-0.0, "-0.000000"},
        {0.1, "0.100000"},
        {0.6931471805599453, "0.693147"},
        {-12.5, "-12.500000"},
        {2.5e-7, "0.000000"},
        {0.0000015, "0.000002"},  // the binary value lies just above the half
        {0.0000005, "0.000000"},  // and this one just below
        {1e21, "1000000000000000000000.000000"},
        {std::nan(""), "NaN"},
        {-std::nan(""), "NaN"},
        {inf, "inf"},
        {-inf, "-inf"},
        {DBL_MAX,
         "17976931348623157081452742373170435679807056752584499659891747680315726078002853876058955863276687817154045"
         "89535143824642343213268894641827684675467035375169860499105765512820762454900903893289440758685084551339423"
         "04583236903222948165808559332123348274797826204144723168738177180919299881250404026184124858368.000000"},
    };
    for (const auto& c : cases) EXPECT_EQ(kp::format_fixed6(c.value), c.text) << c.text;
}

TEST(StderrLog, FormatIntegersAndBools) {
    EXPECT_EQ(kp::format_u64(0), "0");
    EXPECT_EQ(kp::format_u64(UINT64_MAX), "18446744073709551615");
    // The magnitude of INT64_MIN, 2^63, does not fit in int64_t, so negating it before printing
    // would overflow.
    EXPECT_EQ(kp::format_i64(INT64_MIN), "-9223372036854775808");
    EXPECT_STREQ(kp::format_bool(true), "true");
    EXPECT_STREQ(kp::format_bool(false), "false");
}

TEST(StderrLog, LinesFromThreadsStayWhole) {
    char path[] = "/tmp/korvane_stderr_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // Text still buffered for the old target must leave before the descriptor changes, or it would
    // land in the file.
    fflush(stderr);
    int saved = dup(STDERR_FILENO);
    ASSERT_GE(saved, 0);
    ASSERT_GE(dup2(fd, STDERR_FILENO), 0);

    const int threads = 8, lines = 200;
    const std::string payload(300, 'x');
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            for (int i = 0; i < lines; ++i) {
                std::string line = kp::format_i64(t);
                line += ':';
                line += kp::format_i64(i);
                line += payload;
                kp::write_stderr_line(line);
            }
        });
    }
    for (auto& w : workers) w.join();

    // Restored only after the join, so that no worker's line misses the file.
    dup2(saved, STDERR_FILENO);
    close(saved);
    close(fd);

    std::ifstream in(path);
    std::set<std::string> seen;
    std::string line;
    while (std::getline(in, line)) {
        ASSERT_EQ(line.substr(line.size() - payload.size()), payload) << line;
        seen.insert(line.substr(0, line.size() - payload.size()));
    }
    std::remove(path);
    // Two lines run together, such as 3:17 and 4:5, could still end in the payload, but they would
    // yield one prefix instead of two and leave fewer than 1600.
    EXPECT_EQ(seen.size(), std::size_t(threads * lines));
}
