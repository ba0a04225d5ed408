#pragma once
// The preview pictures of a run: FFmpeg's multipart JPEG stream read into the
// App's latest picture.

#include "engine/run_handle.h"

namespace engine {

// Reads multipart JPEG parts from `fd` until it ends and stores each picture
// (1 B to 4 MiB, exactly as long as its part header says) as the App's
// latest, while `run` is the current run. A malformed part ends the reading;
// the rest of the stream is read and thrown away so that FFmpeg never stalls.
void readPreview(const RunHandle& run, int fd) EXCLUDES(run.app.mu);

}  // namespace engine
