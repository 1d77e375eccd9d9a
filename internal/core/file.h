// File helpers with the error texts the program uses everywhere:
// "open /path: no such file or directory".
#pragma once

#include <string>
#include <string_view>

#include "internal/core/error.h"

namespace fenwarde {

// The system's text for an errno value, lower-cased at the start, as it
// reads inside a sentence ("no such file or directory").
std::string ErrnoText(int err);

// "OP PATH: TEXT" for an errno value, e.g. PathError("stat", p, ENOENT).
Error PathError(std::string_view op, std::string_view path, int err);

// Reads the whole file. Errors: "open PATH: ..." or "read PATH: ...".
// `opened`, when given, tells whether the file could be opened at all.
Result<std::string> ReadFile(const std::string& path, bool* opened = nullptr);
// Reads an open descriptor to its end and closes it; `path` names it in the
// error ("read PATH: ...").
Result<std::string> ReadAndClose(int fd, const std::string& path);

// Writes all of `data` to fd, going on after a short write or EINTR.
// Error: "write PATH: ...".
Error WriteAll(int fd, std::string_view data, std::string_view path);

// Whether something is at the path (links followed).
bool PathExists(const std::string& path);

// Whether the path names a regular file, or a directory (links followed).
bool IsRegularFile(const std::string& path);
bool IsDirectory(const std::string& path);

}  // namespace fenwarde
