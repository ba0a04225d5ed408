#pragma once
// The process entry: options, log, single instance, serving, orderly end.

namespace entry {

// Runs the encoder with the process arguments; returns the exit status
// (0 orderly end or hand-over, 1 fatal, 2 bad options).
int runEncoder(int argc, char** argv);

}  // namespace entry
