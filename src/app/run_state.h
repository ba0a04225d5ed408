#pragma once
// What the encoder is running and how far its run has come: the mode and the
// phase, with their texts for the State and the page.

#include <optional>
#include <string_view>

namespace app {

// What runs: nothing, a live run that sends the stream to the site, or a
// preview that only shows the picture and the sound level.
enum class Mode { Idle, Live, Preview };

// How far the current run has come: no run, an FFmpeg started without a
// frame yet, frames flowing (in a live run: reaching the site), or a failure
// being retried (its message says why).
enum class Phase { None, Starting, Running, Reconnecting };

// The texts of the State: "idle", "live", "preview".
std::string_view toText(Mode m);
// The texts of the State: "", "starting", "running", "reconnecting".
std::string_view toText(Phase p);
// The mode that a text names exactly ("live", not "Live"); nullopt for any
// other text.
std::optional<Mode> parseMode(std::string_view text);

}  // namespace app
