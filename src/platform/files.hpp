// Whole-file input and output for the model file.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace korvane::platform {

// A failed file operation; what() is the operating system's text (or the
// NUL-path text below).
class FileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

inline constexpr const char* NUL_IN_PATH_TEXT = "file name contained an unexpected NUL byte";
inline constexpr const char* NOT_A_FILE_TEXT = "not a regular file";

// The whole content of the file at `path`: a regular file or a FIFO. A
// directory fails with the system's "Is a directory", any other kind (a
// device, a socket) with NOT_A_FILE_TEXT, before anything is read.
//
// With `starts` non-empty, reading stops at the first byte that is not
// blank (space, tab, CR, LF) when that byte is none of `starts`: what was
// read so far (at most one 64 KiB block past it) is returned, for the caller
// to refuse without reading, or holding, the rest of a large file.
std::string read_whole_file(std::string_view path, std::string_view starts = {});

// Replaces the file at `path` with `bytes` without ever leaving a partly
// written file in its place: a regular file (or a new path) is written to a
// temporary file in the same directory (mode 0666 & ~umask), flushed and
// renamed over the target; on failure the temporary file is removed and the
// old file is untouched. A target that exists and is not a regular file (a
// device, a FIFO) is opened and written directly. After a replacement, the
// temporary files of earlier saves to the same target whose process is gone
// (a save killed mid-write) are removed; nothing else is touched.
void write_file_replacing(std::string_view path, std::string_view bytes);

}  // namespace korvane::platform
