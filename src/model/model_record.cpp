#include "model/model_record.hpp"

namespace korvane {

KorvaneModel new_model(ModelParams params) {
    // Internal settings and fitted state take their member initialisers; only
    // the hyper-parameters come from the arguments.
    KorvaneModel model;
#define KORVANE_HP(name, type, conv, def, rule_, pos, pres) model.name = (rule_)(std::move(params.name));
#define KORVANE_SKIP(...)
    KORVANE_MODEL_FIELDS(KORVANE_HP, KORVANE_SKIP, KORVANE_SKIP)
#undef KORVANE_HP
#undef KORVANE_SKIP
    return model;
}

KorvaneModel untrained_copy(const KorvaneModel& model) {
    KorvaneModel out;
#define KORVANE_COPY(name, ...) out.name = model.name;
#define KORVANE_SKIP(...)
    KORVANE_MODEL_FIELDS(KORVANE_COPY, KORVANE_COPY, KORVANE_SKIP)
#undef KORVANE_COPY
#undef KORVANE_SKIP
    return out;
}

}  // namespace korvane
