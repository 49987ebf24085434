#!/usr/bin/env bash
# Sets up, builds and runs the core with the bundled example plugins and no supervisor.
# Stop it with Ctrl-C or SIGTERM. The core reads and writes its XML documents in the
# working directory; this script uses run/ in the source tree.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
"$root/scripts/build.sh" build -DDVR_BUILD_TESTS=OFF -DDVR_BUILD_BENCH=OFF
mkdir -p "$root/run"
cd "$root/run"
exec "$root/build/dvrcore" "$@"
