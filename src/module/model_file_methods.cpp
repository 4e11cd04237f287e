// save_model and the static load_model: the model file written and read
// whole. The file I/O (and the parse) run with the interpreter lock
// released, so a slow disk or a FIFO blocks only the calling thread.
#include <optional>
#include <string>

#include "module/gil.hpp"
#include "module/model_methods.hpp"
#include "module/objects.hpp"
#include "persist/json_reader.hpp"
#include "persist/model_reader.hpp"
#include "persist/model_validate.hpp"
#include "persist/model_writer.hpp"
#include "platform/files.hpp"

namespace korvane::py {

namespace {

std::string bind_path(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    BoundArgs bound = bind_fastcall(sig, args, nargs, kwnames);
    return convert_argument("path", [&] { return to_str(bound[0]); });
}

[[noreturn]] void raise_deserialize(const std::string& path, const std::string& reason) {
    raise(PyExc_RuntimeError, "deserialize model '" + path + "': " + reason);
}

}  // namespace

PyObject* model_save_model(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    const std::string path = bind_path(SAVE_MODEL_SIGNATURE, args, nargs, kwnames);
    SharedBorrow borrow(extract_model_ref(self));
    const KorvaneModel& model = borrow.record();
    if (!model.binned || model.trees.empty())
        raise(PyExc_RuntimeError, "Model not trained yet. Call fit() before save_model().");
    // The shared borrow keeps the model unchanged while it is written, so
    // the document is built straight from it.
    std::string document;
    try {
        document = persist::write_model_snapshot(model);
    } catch (const persist::SerializeError& e) {
        raise(PyExc_RuntimeError, std::string("serialize model: ") + e.what());
    }
    std::optional<std::string> failure;
    {
        ReleaseGil unlocked;
        try {
            platform::write_file_replacing(path, document);
        } catch (const platform::FileError& e) {
            failure = e.what();
        }
    }
    if (failure) raise(PyExc_OSError, "write model '" + path + "': " + *failure);
    Py_RETURN_NONE;
}

PyObject* model_load_model(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    const std::string path = bind_path(LOAD_MODEL_SIGNATURE, args, nargs, kwnames);
    std::optional<std::string> read_failure, parse_failure;
    persist::ModelSnapshot snapshot;
    {
        ReleaseGil unlocked;
        try {
            // A file that cannot be a model (a large file of zero bytes, say)
            // is refused on its first bytes, as its parse would be.
            std::string document = platform::read_whole_file(path, persist::MODEL_FILE_STARTS);
            snapshot = persist::read_model_snapshot(document);
        } catch (const platform::FileError& e) {
            read_failure = e.what();
        } catch (const persist::JsonError& e) {
            parse_failure = e.message();
        }
    }
    if (read_failure) raise(PyExc_OSError, "read model '" + path + "': " + *read_failure);
    if (parse_failure) raise_deserialize(path, *parse_failure);
    if (snapshot.format_version != persist::MODEL_FORMAT_VERSION)
        raise(PyExc_RuntimeError, "unsupported model format version " + std::to_string(snapshot.format_version) +
                                      " (expected " + std::to_string(persist::MODEL_FORMAT_VERSION) + ")");
    if (std::string reason = persist::validate_model(snapshot.model); !reason.empty())
        raise_deserialize(path, reason);
    persist::derive_loaded_state(snapshot.model);
    return new_model_object(model_type_object(), std::move(snapshot.model));
}

}  // namespace korvane::py
