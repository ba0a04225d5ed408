#pragma once
// How gtest prints the State's mode, phase and platform on a failed
// comparison: by their texts.

#include <ostream>

#include "app/run_state.h"
#include "util/platform.h"

namespace app {
inline void PrintTo(Mode m, std::ostream* os) { *os << "Mode \"" << toText(m) << "\""; }
inline void PrintTo(Phase p, std::ostream* os) { *os << "Phase \"" << toText(p) << "\""; }
}  // namespace app

namespace util {
inline void PrintTo(Platform p, std::ostream* os) { *os << "Platform \"" << toText(p) << "\""; }
}  // namespace util
