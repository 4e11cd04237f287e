// Write and read speed of the model-file JSON code on a ~100 MB document
// made of the file's value kinds, one section per kind. Prints MB/s per
// section and for the whole document (median of several runs) and leaves
// each section and the whole document in a directory, so that
// bench/bench_json.py can time Python's json module on the same bytes.
//
//   cmake -S . -B build/bench -G Ninja -DKORVANE_BUILD_BENCH=ON -DKORVANE_BUILD_MODULE=OFF
//   cmake --build build/bench --target bench_json
//   python3 bench/bench_json.py build/bench/bench_json      (runs this and Python side by side)

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "persist/json_reader.hpp"
#include "persist/json_writer.hpp"

using namespace korvane::persist;

namespace {

// Builds one synthetic data set in memory, then times serialising it to a string and parsing that
// string back into a fresh, empty data set. A section number runs through everything: it picks the
// container to write, the container to fill, the key in the combined document and the output file
// name, so these must agree in order. Each section is first timed as a document of its own, and
// the summed sizes then presize the buffer for the combined one. Parsed values are not compared
// with the source.
constexpr int kRepeats = 5;

struct Node {
    std::uint32_t feature;
    std::uint16_t bin;
    bool missing_left;
    double value;
    double gain;
};

// One container per section, used both as the source and as the target of a read. Targets start
// empty because reading only appends.
struct Data {
    std::vector<std::uint16_t> bins;                      // bin matrix
    std::vector<double> values;                           // leaf values, edges
    std::vector<float> weights;                           // oblique weights
    std::vector<std::uint32_t> counts;                    // node counts
    std::vector<bool> flags;                              // per-node flags
    std::vector<std::map<std::int64_t, double>> maps;     // category maps
    std::vector<Node> nodes;                              // records, object form
    std::vector<std::string> names;                       // strings
};

// The seed is fixed, so repeated runs of one build produce the same bytes. All sections draw from
// one generator in turn, so resizing or reordering one changes the values of those filled after
// it.
Data make_data() {
    std::mt19937_64 gen(42);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    Data d;
    d.bins.resize(8'000'000);
    // About one value in seventeen is 65535, the largest a uint16_t holds and five digits long;
    // the others are 0 to 255, one to three digits.
    for (auto& b : d.bins) b = gen() % 17 == 0 ? 65535 : std::uint16_t(gen() % 256);
    d.values.resize(1'300'000);
    // The exponent runs from -3 to 3, so magnitudes stay below 1000 and the texts vary in length.
    // A draw of 0.5 with gen() % 7 equal to 5 gives 0.5 * 10^2 = 50.
    for (auto& v : d.values) v = unit(gen) * std::pow(10.0, double(int(gen() % 7)) - 3.0);
    d.weights.resize(600'000);
    for (auto& w : d.weights) w = float(unit(gen));
    d.counts.resize(1'600'000);
    for (auto& c : d.counts) c = std::uint32_t(gen() % 1'000'000);
    d.flags.resize(1'500'000);
    // Filled by index because vector<bool> yields proxy objects, to which the auto& used in the
    // other loops cannot bind.
    for (std::size_t i = 0; i < d.flags.size(); ++i) d.flags[i] = gen() & 1;
    d.maps.resize(2'000);
    // Keys fall in -50000 to 49999, so negative ones occur. A repeated key overwrites the earlier
    // value, so a map can end with fewer than 200 entries.
    for (auto& m : d.maps)
        for (int k = 0; k < 200; ++k) m[std::int64_t(gen() % 100000) - 50000] = unit(gen);
    d.nodes.resize(180'000);
    for (auto& n : d.nodes)
        n = Node{std::uint32_t(gen() % 500), std::uint16_t(gen() % 256), bool(gen() & 1), unit(gen), unit(gen) * 100};
    d.names.resize(300'000);
    // Multiplying the index makes the digits differ in length and keeps every name distinct: index
    // 2 gives "feature_name_15838".
    for (std::size_t i = 0; i < d.names.size(); ++i) d.names[i] = "feature_name_" + std::to_string(i * 7919);
    return d;
}

// The position here is the section number that write_section and read_section switch on. A new
// section needs a case in both, and the element count in the text of main's record layout changes
// with it.
const char* const kSections[] = {"bins_u16", "values_f64", "weights_f32", "counts_u32",
                                 "flags_bool", "maps_i64_f64", "nodes_record", "names_string"};
constexpr std::size_t kNumSections = std::size(kSections);

// Emits exactly one array, so the result can stand alone as a document or follow a key inside an
// object. Any number above 6 falls to the names.
void write_section(JsonWriter& w, const Data& d, std::size_t s) {
    switch (s) {
        case 0: w.begin_array(); for (auto b : d.bins) w.u64(b); w.end_array(); break;
        case 1: w.begin_array(); for (double v : d.values) w.f64(v); w.end_array(); break;
        case 2: w.begin_array(); for (float v : d.weights) w.f32(v); w.end_array(); break;
        case 3: w.begin_array(); for (auto c : d.counts) w.u64(c); w.end_array(); break;
        case 4: w.begin_array(); for (bool f : d.flags) w.boolean(f); w.end_array(); break;
        case 5:
            w.begin_array();
            for (const auto& m : d.maps) {
                w.begin_object();
                // std::map iterates in ascending key order, so the same map gives the same text on
                // every repetition.
                for (const auto& [k, v] : m) {
                    w.key_i64(k);
                    w.f64(v);
                }
                w.end_object();
            }
            w.end_array();
            break;
        case 6:
            w.begin_array();
            for (const auto& n : d.nodes) {
                w.begin_object();
                w.key("feature"); w.u64(n.feature);
                w.key("bin"); w.u64(n.bin);
                w.key("missing_left"); w.boolean(n.missing_left);
                w.key("value"); w.f64(n.value);
                w.key("gain"); w.f64(n.gain);
                w.end_object();
            }
            w.end_array();
            break;
        default: w.begin_array(); for (const auto& s2 : d.names) w.string(s2); w.end_array(); break;
    }
}

// The order matters: read_section receives a field's position in this list, so 0 must stay feature
// and 4 gain. The names must match the keys write_section emits.
constexpr FieldSpec kNodeFields[] = {{"feature"}, {"bin"}, {"missing_left"}, {"value"}, {"gain"}};
constexpr RecordSpec kNodeSpec{"struct Node", "struct Node with 5 elements", kNodeFields};

// Appends to the container for s, so the caller passes a Data whose container is empty. Each case
// uses the read call matching the element type write_section wrote. Growth of the containers falls
// inside the measured time, since nothing is reserved.
void read_section(JsonReader& r, Data& d, std::size_t s) {
    switch (s) {
        case 0: r.read_list([&] { d.bins.push_back(r.read_u16()); }); break;
        case 1: r.read_list([&] { d.values.push_back(r.read_f64()); }); break;
        case 2: r.read_list([&] { d.weights.push_back(r.read_f32()); }); break;
        case 3: r.read_list([&] { d.counts.push_back(r.read_u32()); }); break;
        case 4: r.read_list([&] { d.flags.push_back(r.read_bool()); }); break;
        case 5:
            r.read_list([&] {
                // The reference stays valid while the inner map is read, since nothing is added to
                // d.maps until the next list element.
                auto& m = d.maps.emplace_back();
                r.read_i64_map([&](std::int64_t k) { m[k] = r.read_f64(); });
            });
            break;
        case 6:
            r.read_list([&] {
                Node n{};
                r.read_record(
                    kNodeSpec,
                    [&](std::size_t k) {
                        switch (k) {
                            case 0: n.feature = r.read_u32(); break;
                            case 1: n.bin = r.read_u16(); break;
                            case 2: n.missing_left = r.read_bool(); break;
                            case 3: n.value = r.read_f64(); break;
                            default: n.gain = r.read_f64(); break;
                        }
                    },
                    [](std::size_t) {});
                d.nodes.push_back(n);
            });
            break;
        default: {
            // Declared outside the list so that one buffer serves all strings; each element of
            // d.names holds its own copy of the characters.
            std::string scratch;
            r.read_list([&] { d.names.emplace_back(r.read_string(scratch)); });
            break;
        }
    }
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Takes a copy, so sorting leaves the caller's list in run order. The list must not be empty. Five
// times give the third smallest; an even count would give the upper of the two middle ones.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const std::string dir = argc > 1 ? argv[1] : "/tmp";
    const Data data = make_data();

    // Sections alone.
    std::printf("%-14s %10s %12s %12s\n", "section", "MB", "write MB/s", "read MB/s");
    std::size_t total_bytes = 0;
    for (std::size_t s = 0; s < kNumSections; ++s) {
        std::vector<double> wt, rt;
        // Kept across repetitions so that later writes can reuse the memory the first one grew;
        // the median then hides the slower first run.
        std::string out;
        for (int rep = 0; rep < kRepeats; ++rep) {
            out.clear();
            auto t0 = std::chrono::steady_clock::now();
            JsonWriter w(out);
            write_section(w, data, s);
            wt.push_back(seconds_since(t0));

            // A new target for every repetition, built before the clock restarts and destroyed
            // after the time is stored, so neither counts as reading.
            Data back;
            t0 = std::chrono::steady_clock::now();
            read_json_document(out, [&](JsonReader& r) { read_section(r, back, s); });
            rt.push_back(seconds_since(t0));
        }
        // Megabytes here are 10^6 bytes. A section of 12,500,000 bytes written in a median of 0.05
        // s shows as 12.5 / 0.05 = 250 MB/s.
        double mb = double(out.size()) / 1e6;
        total_bytes += out.size();
        std::printf("%-14s %10.1f %12.0f %12.0f\n", kSections[s], mb, mb / median(wt), mb / median(rt));
        // The temporary stream is flushed and closed at the end of this statement. Binary mode
        // keeps the bytes on disk identical to those timed.
        std::ofstream(dir + "/bench_json_" + kSections[s] + ".json", std::ios::binary) << out;
    }

    // The whole document: one object with a key per section.
    std::vector<double> wt, rt;
    std::string doc;
    for (int rep = 0; rep < kRepeats; ++rep) {
        doc.clear();
        // The 256 extra bytes leave room for the eight section keys, 85 characters in all, with
        // their quotes and punctuation, so the timed write need not regrow the buffer.
        doc.reserve(total_bytes + 256);
        auto t0 = std::chrono::steady_clock::now();
        JsonWriter w(doc);
        w.begin_object();
        for (std::size_t s = 0; s < kNumSections; ++s) {
            w.key(kSections[s]);
            write_section(w, data, s);
        }
        w.end_object();
        wt.push_back(seconds_since(t0));

        // Filled on the first repetition only; without the check below, each further one would
        // append the eight names again. This happens between the two timed spans.
        static std::vector<FieldSpec> fields;
        if (fields.empty())
            for (auto* name : kSections) fields.push_back(FieldSpec{name});
        RecordSpec layout{"struct Doc", "struct Doc with 8 elements", fields};
        Data back;
        t0 = std::chrono::steady_clock::now();
        read_json_document(doc, [&](JsonReader& r) {
            // Field positions follow kSections, so k is passed on directly as the section number,
            // and all sections fill the same target.
            r.read_record(layout, [&](std::size_t k) { read_section(r, back, k); }, [](std::size_t) {});
        });
        rt.push_back(seconds_since(t0));
    }
    double mb = double(doc.size()) / 1e6;
    std::printf("%-14s %10.1f %12.0f %12.0f\n", "whole", mb, mb / median(wt), mb / median(rt));
    std::ofstream(dir + "/bench_json_whole.json", std::ios::binary) << doc;
    return 0;
}
