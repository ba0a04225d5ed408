#pragma once
// Building the App at start.

#include <memory>
#include <string>

#include "app/app.h"
#include "app/log.h"
#include "util/result.h"

namespace entry {

// Builds the App: makes the settings folder (0700), chooses FFmpeg, reads the
// settings, lists the devices. Fails only when the folder cannot be made.
util::Result<std::shared_ptr<app::App>> newApp(const std::string& dir, const std::string& ffmpegOption,
                                               app::Logger* logger);

}  // namespace entry
