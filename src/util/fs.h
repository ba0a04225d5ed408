#pragma once
// Non-throwing file-system helpers.

#include <sys/types.h>

#include <optional>
#include <string>

#include "util/result.h"

namespace util {

// Makes dir and any missing parents with `mode`; a folder that exists is
// fine. Fails with "mkdir PATH: reason".
Status makeDirs(const std::string& dir, mode_t mode);
// The whole content of a file, or nullopt when it cannot be read.
std::optional<std::string> readFile(const std::string& path);
// Writes text to a new or emptied file with `mode`; false on any failure.
bool writeFile(const std::string& path, const std::string& text, mode_t mode);

}  // namespace util
