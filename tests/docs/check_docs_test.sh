#!/usr/bin/env bash
# The docs check on small fixture trees: a table whose names all stand where
# it says passes; a name missing from its row's headers (or from the file
# given for it), a header that does not exist and a table that is no longer
# found each fail, named with their row.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
exec "$here/../support/fixture_cases.sh" "$here/../../scripts/check_docs.sh" "$here/fixtures" <<'CASES'
clean|0|is where the table says (2 rows)
missing|1|ARCHITECTURE.md:7 (row 1): `relayArgsOld` is in none of engine/args.h, engine/args.cpp
missing|1|ARCHITECTURE.md:8 (row 2): header engine/gone.h does not exist under src/
missing|1|ARCHITECTURE.md:8 (row 2): `Starter` is in none of engine/control.h, engine/gone.h
missing|1|ARCHITECTURE.md:9 (row 3): `buildArgs` is in none of engine/args.h
missing|1|4 name(s) of "Where each operation lives" not where the table says
renamed|1|has no "## Where each operation lives"
CASES
