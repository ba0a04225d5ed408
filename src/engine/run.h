#pragma once
// Pieces of one FFmpeg attempt.

#include <chrono>
#include <ctime>
#include <string>

namespace engine {

// Grace time between the quit request and the kill.
inline constexpr std::chrono::seconds kQuitGrace{4};
inline constexpr const char* kQuitRequest = "q\n";

// The backup file name for a local start time: "2025-03-07_18-05-09.ts".
std::string backupFileName(std::time_t t);

}  // namespace engine
