#!/usr/bin/env bash
# The include check on small fixture trees: a clean tree passes, an upward
# include fails and is named with its line, a folder outside the layers fails.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
exec "$here/../support/fixture_cases.sh" "$here/../../scripts/check_layers.sh" "$here/fixtures" <<'CASES'
clean|0|every include points down
upward|1|app/app.h:3: includes "web/server.h" of layer web, above app
upward|1|1 upward include(s)
unknown|1|gadgets/gadget.h: folder "gadgets" is not a known layer
CASES
