// One whole model document through the loader's steps: read, validate, and
// for a sound model walk every tree over its training rows (which the
// validation must make safe), then write and read back the same bytes.
// Shared by the fuzz target and the test that replays its seed corpus.
#pragma once

#include <cstdlib>
#include <string>
#include <string_view>

#include "persist/json_reader.hpp"
#include "persist/model_reader.hpp"
#include "persist/model_validate.hpp"
#include "persist/model_writer.hpp"
#include "tree/traverse_binned.hpp"

namespace korvane::fuzz_model {

// 0: unreadable, 1: read but refused by validation, 2: sound.
inline int run_one(std::string_view doc) {
    persist::ModelSnapshot snap;
    try {
        snap = persist::read_model_snapshot(doc);
    } catch (const persist::JsonError& e) {
        if (e.message().find(" at line ") == std::string::npos || e.column() > doc.size()) std::abort();
        return 0;
    }
    if (!persist::validate_model(snap.model).empty()) return 1;
    persist::derive_loaded_state(snap.model);
    const KorvaneModel& m = snap.model;
    if (m.binned) {
        const uint64_t rows = std::min<uint64_t>(m.binned->n_rows, 8);
        double sink = 0.0;
        for (const DecisionTree& t : m.trees)
            for (uint64_t r = 0; r < rows; ++r) sink += tree_value_binned(t, *m.binned, r);
        if (sink == 12345.6789) std::abort();  // keeps the walks from being optimised away
    }
    std::string once;
    try {
        once = persist::write_model_snapshot(m);
    } catch (const persist::SerializeError&) {
        return 2;  // an f32 beyond its range reads as an infinity, which is not written
    }
    const std::string twice = persist::write_model_snapshot(persist::read_model_snapshot(once).model);
    if (once != twice) std::abort();
    return 2;
}

}  // namespace korvane::fuzz_model
