/*
 * Maps modes and phases to their fixed texts, and a text back to its mode by comparing it with
 * what toText returns, so the two directions cannot disagree.
 */
#include "app/run_state.h"

#include <cstdlib>

namespace app {

std::string_view toText(Mode m) {
  switch (m) {
    case Mode::Idle: return "idle";
    case Mode::Live: return "live";
    case Mode::Preview: return "preview";
  }
  std::abort();  // every mode is named above
}

std::string_view toText(Phase p) {
  switch (p) {
    case Phase::None: return "";
    case Phase::Starting: return "starting";
    case Phase::Running: return "running";
    case Phase::Reconnecting: return "reconnecting";
  }
  std::abort();  // every phase is named above
}

std::optional<Mode> parseMode(std::string_view text) {
  // A mode missing from this list would still have a text but would never parse.
  for (Mode m : {Mode::Idle, Mode::Live, Mode::Preview}) {
    if (text == toText(m)) return m;
  }
  return std::nullopt;
}

}  // namespace app
