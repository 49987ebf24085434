#!/usr/bin/env bash
# Copies the installed plugin template, builds it with CMake and with its Makefile, runs its own
# test on the plugin test harness, and runs the CMake build's plugins under the development
# supervisor: each plugin must answer a packet and receive the other's event. Run where dvrcore
# and dvrcore-dev are installed (build-debs.sh --check runs it in a fresh Debian 12 root).
set -euo pipefail
work=$(mktemp -d /tmp/dvrcore-template.XXXXXX)
supervisor=""
cleanup() {
  if [ -n "$supervisor" ]; then kill "$supervisor" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

cp -r /usr/share/dvrcore/template "$work/cmake"
cp -r /usr/share/dvrcore/template "$work/make"
echo "== template through pkg-config"
make -C "$work/make"
echo "== template through find_package"
cmake -S "$work/cmake" -B "$work/cmake/build"
cmake --build "$work/cmake/build"
echo "== the template's own test, on the plugin test harness"
ctest --test-dir "$work/cmake/build" --output-on-failure

echo "== running it under dvrcore-dev-supervisor"
cd "$work/cmake/build"
mkfifo "$work/input"
# On a terminal, as the core prints its console lines only there.
script -qfec "dvrcore-dev-supervisor --core ./dvrcore" /dev/null < "$work/input" > "$work/output" 2>&1 &
supervisor=$!
exec 3> "$work/input"
# Waits for a text in the supervisor's output, 30 s at most.
wait_for() {
  local i
  for i in $(seq 300); do
    grep -q -- "$1" "$work/output" && return 0
    kill -0 "$supervisor" 2>/dev/null || break
    sleep 0.1
  done
  echo "not seen: $1" >&2
  cat "$work/output" >&2
  return 1
}
wait_for "successfully started core version"
echo "send 64 3 70696e67" >&3   # "ping" to the C plugin
wait_for "cxx_plugin received from 00400000: ping"
echo "send 65 3 706f6e67" >&3   # "pong" to the C++ plugin
wait_for "c_plugin received from 00410000: pong"
echo "stop" >&3
wait_for "core ended with status 0"
exec 3>&-
wait "$supervisor"
supervisor=""
cat "$work/output"
grep -c "type=4099" "$work/output" | grep -qx 2 || { echo "expected two answers of type 4099" >&2; exit 1; }
