#include "platform/stderr_log.hpp"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>

namespace korvane::platform {

std::string format_fixed6(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    // 309 integer digits, a sign, the point and six decimals fit.
    char buf[400];
    auto r = std::to_chars(buf, buf + sizeof(buf), value, std::chars_format::fixed, 6);
    return std::string(buf, r.ptr);
}

std::string format_u64(std::uint64_t value) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof(buf), value);
    return std::string(buf, r.ptr);
}

std::string format_i64(std::int64_t value) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof(buf), value);
    return std::string(buf, r.ptr);
}

void write_stderr_line(std::string_view text) {
    std::string line;
    line.reserve(text.size() + 1);
    line.append(text);
    line.push_back('\n');
    const char* p = line.data();
    std::size_t left = line.size();
    // One write normally carries the whole line; loop only on a short write
    // or an interrupted call. Errors are dropped: diagnostics never fail a
    // training call.
    while (left > 0) {
        ssize_t n = ::write(STDERR_FILENO, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

}  // namespace korvane::platform
