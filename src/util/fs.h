#pragma once
// Non-throwing file-system helpers.

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>

#include "util/fd.h"
#include "util/result.h"

namespace util {

// Makes dir and any missing parents with `mode`; a folder that exists is
// fine. Fails with "mkdir PATH: reason".
Status makeDirs(const std::string& dir, mode_t mode);
// The whole content of a file, or nullopt when it cannot be read.
std::optional<std::string> readFile(const std::string& path);
// Writes text to a new or emptied file with `mode`; false on any failure.
bool writeFile(const std::string& path, const std::string& text, mode_t mode);

// Writes text to a file made anew at `path`: whatever stood there (a stale
// file, another user's file, a symbolic link) is removed first, and the new
// file is created exclusively, without following links, with `mode` set
// exactly. Fails with "write PATH: reason".
Status writeNewFile(const std::string& path, const std::string& text, mode_t mode);

// Opens a file made anew at `path` for writing, as writeNewFile makes it;
// the open descriptor (close-on-exec), or "open PATH: reason".
Result<Fd> createNewFile(const std::string& path, mode_t mode);

// The content of a regular file that this process's user owns and whose
// permission bits are all within `allowed` (0600: nobody else may read or
// write it), opened without following a symbolic link; nullopt when it is
// not such a file, cannot be read, or is longer than `limit` bytes.
std::optional<std::string> readOwnFile(const std::string& path, mode_t allowed, size_t limit);

// Makes `dir` owner-only: an existing folder that this process's user owns
// and that the group or others can write is made 0700. A folder of another
// user that the group or others can write is refused, as is a folder that
// cannot be written; the error names the folder and the reason.
Status keepPrivate(const std::string& dir);

}  // namespace util
