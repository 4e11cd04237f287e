// The shared body of the training methods once their arguments are checked:
// train an untrained copy of the model with the interpreter lock released,
// on a per-fit pool, while Ctrl-C may stop it; the copy replaces the model
// only when training succeeds.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "boost/training_checks.hpp"
#include "model/model_record.hpp"
#include "module/gil.hpp"
#include "module/py_error.hpp"
#include "module/signal_stop.hpp"
#include "persist/model_writer.hpp"
#include "platform/parallel.hpp"

namespace korvane::py {

// Raises the Python exception of a failed training: ValueError for a
// refused setting, the pending exception of a signal handler for a stop,
// and otherwise rethrows for the entry wrapper.
[[noreturn]] void raise_training_fault(std::exception_ptr fault);

// train(fresh) fills `fresh`, an untrained copy of `model`. A refused
// setting, or a trained model holding a value no model file can hold,
// leaves the model unchanged; any other failure (an interrupt
// included) leaves it untrained, holding only `n_features_on_failure`, so
// that old bins never sit beside new trees.
template <class Train>
void train_replacing(KorvaneModel& model, uint64_t threads, uint64_t n_features_on_failure,
                     Train&& train) {
    SignalStop stop;
    std::exception_ptr fault;
    {
        ReleaseGil unlocked;
        try {
            platform::PoolScope pool(threads);
            KorvaneModel fresh = untrained_copy(model);
            train(fresh);
            // A fit whose model no file can hold has failed: the same walk
            // as save_model's, so that the two never disagree.
            if (std::optional<std::string> place = persist::first_infinite_value(fresh))
                throw RefusedSetting(unsaveable_model(fresh, *place));
            model = std::move(fresh);  // the old fitted state is freed without the lock
        } catch (const RefusedSetting&) {
            fault = std::current_exception();
        } catch (...) {
            fault = std::current_exception();
            model = untrained_copy(model);
            model.n_features = n_features_on_failure;
        }
    }
    if (fault) raise_training_fault(fault);
}

}  // namespace korvane::py
