#pragma once
// Building the App at start.

#include <memory>
#include <string>

#include "app/app.h"
#include "app/log.h"
#include "util/result.h"

namespace entry {

// Makes the settings folder (0700, with any missing parents) and makes sure
// that it is this user's alone and can be written (util::keepPrivate). Fails
// with a sentence that names the folder and the system's reason.
util::Status settingsFolder(const std::string& dir);

// Builds the App: prepares the settings folder (settingsFolder), chooses
// FFmpeg, reads the settings, lists the devices. Fails only when the folder
// cannot be made or used. A settings file that is not a regular file of this
// user's, or that others can write, is not read; one that others can read is
// read and made owner-only.
util::Result<std::shared_ptr<app::App>> newApp(const std::string& dir, const std::string& ffmpegOption,
                                               app::Logger* logger);

}  // namespace entry
