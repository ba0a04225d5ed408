#pragma once
// devsite's console: one line per event on standard output, with the time.

namespace devsite {

// Writes "HH:MM:SS devsite: <message>" and a line end, flushed at once.
// Safe from any thread.
void say(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace devsite
