/*
 * Turns a schedule string into depth entries and picks the depth for a given round. The reader
 * cuts off one comma-separated item per call, and an item that fails to parse is passed over
 * within the same call, so a caller sees valid entries or the end. Lookup scans the parsed entries
 * in string order without sorting them.
 */
#include "boost/phase_schedule.hpp"

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <string>

namespace korvane {

namespace {

std::string_view trim(std::string_view s) {
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

// A decimal floating-point number filling the whole text (strtod syntax,
// which also accepts exponents and the spellings of inf and nan).
std::optional<double> parse_fraction(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::string owned(text);
    const char* begin = owned.c_str();
    char* end = nullptr;
    double v = std::strtod(begin, &end);
    // Text left after the number fails the whole fraction: in "0.3 :2" the parse stops at the
    // space, so that item is skipped.
    if (end != begin + owned.size()) return std::nullopt;
    // strtod skips leading white space; the fraction part is not trimmed.
    if (owned.front() == ' ' || owned.front() == '\t' || owned.front() == '\n') return std::nullopt;
    return v;
}

// An unsigned decimal integer with an optional leading '+'; none on overflow.
std::optional<uint64_t> parse_unsigned(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        uint64_t d = uint64_t(c - '0');
        // Tests before multiplying, so v never wraps: at v = 1844674407370955161 a next digit of 5
        // still fits, while 6 lowers the limit to 1844674407370955160 and is refused.
        if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

}  // namespace

std::optional<PhaseEntry> PhaseScheduleReader::next_phase_schedule_entry() {
    while (rest_) {
        std::string_view all = *rest_;
        std::size_t comma = all.find(',');
        std::string_view item = all.substr(0, comma);
        // An unset rest_ means the end, while an empty view is still one more item, which has no
        // colon and is skipped.
        if (comma == std::string_view::npos)
            rest_.reset();
        else
            rest_ = all.substr(comma + 1);

        item = trim(item);
        std::size_t colon = item.find(':');
        if (colon == std::string_view::npos || item.find(':', colon + 1) != std::string_view::npos)
            continue;
        std::optional<double> fraction = parse_fraction(item.substr(0, colon));
        if (!fraction) continue;
        std::string_view depth_text = trim(item.substr(colon + 1));
        std::optional<uint64_t> depth =
            depth_text == "full" ? std::optional<uint64_t>(max_depth_) : parse_unsigned(depth_text);
        if (!depth) continue;
        return PhaseEntry{*fraction, *depth};
    }
    return std::nullopt;
}

std::vector<PhaseEntry> parse_phase_schedule(std::string_view schedule, uint64_t max_depth) {
    std::vector<PhaseEntry> out;
    if (schedule.empty()) return out;
    PhaseScheduleReader reader(schedule, max_depth);
    while (auto entry = reader.next_phase_schedule_entry()) out.push_back(*entry);
    return out;
}

uint64_t phase_depth(const std::vector<PhaseEntry>& entries, uint64_t round, uint64_t n_rounds,
                     uint64_t max_depth) {
    double f = double(round + 1) / double(n_rounds);
    // The first match wins, so an early large fraction hides later ones. With "0.3:2, 0.7:4" and
    // 10 rounds, round 3 gives f = 0.4, passes over 0.3 and gets depth 4; round 7 gives 0.8 and
    // falls through to max_depth.
    for (const PhaseEntry& e : entries)
        if (e.fraction >= f) return e.depth;
    return max_depth;
}

}  // namespace korvane
