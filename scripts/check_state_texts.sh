#!/usr/bin/env bash
# Run mode, phase and platform are enums inside the program; their texts are
# only read and written at the edges (app/run_state.cpp, util/platform.cpp,
# and the page). Fails when C++ code under the given folder compares one of
# those texts, naming each place.
set -euo pipefail
root=${1:?usage: check_state_texts.sh SRC_DIR}
texts='idle|live|preview|starting|running|reconnecting|darwin|linux|windows'
if grep -rnE --include='*.cpp' --include='*.h' \
    "(==|!=)[[:space:]]*\"($texts)\"|\"($texts)\"[[:space:]]*(==|!=)|compare\(\"($texts)\"\)" "$root"; then
  echo "check_state_texts: compare the enum (app::Mode, app::Phase, util::Platform), not its text" >&2
  exit 1
fi
