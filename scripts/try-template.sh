#!/usr/bin/env bash
# As a plugin author and an operator would on a fresh Debian 12 root with a compiler but no dvrcore
# (build-debs.sh --check runs it there, as root):
#   try-template.sh DIR     DIR holds the dvrcore and dvrcore-dev packages
# installs the two packages; copies the installed plugin template, builds it through pkg-config
# and through find_package, runs its own test on the plugin test harness and its plugins under the
# development supervisor; installs them with --prefix /usr/local without touching dpkg's files;
# runs the packaged core as its service unit says, watched with the tools and no --dir; sees the
# core refuse the plugins once their directory is group-writable; and purges the packages, which
# must leave nothing of theirs behind.
set -euo pipefail
debs=${1:?usage: try-template.sh DIR-WITH-THE-PACKAGES}
work=$(mktemp -d /tmp/dvrcore-template.XXXXXX)
supervisor=""
core=""
cleanup() {
  if [ -n "$supervisor" ]; then kill "$supervisor" 2>/dev/null || true; fi
  if [ -n "$core" ]; then kill "$core" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# Every path outside what apt, dpkg and this run keep for themselves.
snapshot() {
  find / -xdev \( -path /proc -o -path /sys -o -path /dev -o -path /run -o -path /tmp -o -path /root \
    -o -path /var/lib/dpkg -o -path /var/lib/apt -o -path /var/cache -o -path /var/log \) -prune -o -print |
    sort
}
# Waits for a text in a file, 30 s at most; shows the file when it does not come.
wait_for() {
  local text=$1 file=$2 i
  for i in $(seq 300); do
    grep -q -- "$text" "$file" && return 0
    sleep 0.1
  done
  echo "not seen in $file: $text" >&2
  cat "$file" >&2
  return 1
}

snapshot > "$work/before"
echo "== installing dvrcore and dvrcore-dev"
DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "$debs"/dvrcore_*.deb "$debs"/dvrcore-dev_*.deb
stat -c '%a %U:%G %n' /usr/local/lib/dvrcore/plugins
dvrcore-ctl --version
dvrcore-dev-supervisor --version
if systemctl is-enabled dvrcore.service >/dev/null 2>&1; then
  echo "dvrcore.service must not be enabled at installation" >&2
  exit 1
fi

cp -r /usr/share/dvrcore/template "$work/cmake"
cp -r /usr/share/dvrcore/template "$work/make"
echo "== template through pkg-config, its test on the harness through dvrcore-harness.pc"
make -C "$work/make" check
make -C "$work/make" install DESTDIR="$work/staged"
test -f "$work/staged/usr/local/lib/dvrcore/plugins/c_plugin.so"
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
wait_for "successfully started core version" "$work/output"
echo "send 64 3 70696e67" >&3   # "ping" to the C plugin
wait_for "cxx_plugin received from 00400000: ping" "$work/output"
echo "send 65 3 706f6e67" >&3   # "pong" to the C++ plugin
wait_for "c_plugin received from 00410000: pong" "$work/output"
echo "stop" >&3
wait_for "core ended with status 0" "$work/output"
exec 3>&-
wait "$supervisor"
supervisor=""
cat "$work/output"
grep -c "type=4099" "$work/output" | grep -qx 2 || { echo "expected two answers of type 4099" >&2; exit 1; }
cd /

echo "== installing it with --prefix /usr/local, dpkg's files untouched"
cmake --install "$work/cmake/build" --prefix /usr/local
ls -l /usr/local/lib/dvrcore/plugins
test -f /usr/local/lib/dvrcore/plugins/c_plugin.so && test -f /usr/local/lib/dvrcore/plugins/cxx_plugin.so
dpkg --verify dvrcore dvrcore-dev
for f in c_plugin.so cxx_plugin.so; do
  if dpkg -S "/usr/lib/dvrcore/plugins/$f" >/dev/null 2>&1 || [ -e "/usr/lib/dvrcore/plugins/$f" ]; then
    echo "$f landed in dpkg's plugin directory" >&2
    exit 1
  fi
done

# The unit's own command lines, in its state directory, with its environment; the journal is the
# core's standard error there.
unit=/lib/systemd/system/dvrcore.service
state=/var/lib/$(sed -n 's/^StateDirectory=//p' "$unit")
pre=$(sed -n 's/^ExecStartPre=-\{0,1\}//p' "$unit")
start=$(sed -n 's/^ExecStart=//p' "$unit")
environment=$(sed -n 's/^Environment=//p' "$unit")
install -d -m 0700 "$state"
run_core() {
  local journal=$1
  (cd "$state" && exec env $environment $start > /dev/null 2> "$journal") &
  core=$!
  wait_for "successfully started core version" "$journal"
}
stop_core() {
  kill -TERM "$core"
  wait "$core"
  core=""
}

echo "== the packaged core as dvrcore.service runs it: $start in $state"
(cd "$state" && eval "$pre") > "$work/inspect" 2>&1 || true
cat "$work/inspect"
grep -q "/usr/local/lib/dvrcore/plugins/c_plugin.so: loaded" "$work/inspect"
run_core "$work/journal"
echo "== watched with the tools, no --dir"
dvrcore-ctl status | tee "$work/status"
grep -q "c_plugin" "$work/status" && grep -q "cxx_plugin" "$work/status"
dvrcore-monitor --count 1 --source heartbeat | tee "$work/monitor"
grep -q "heartbeat" "$work/monitor"
dvrcore-top --once > /dev/null
stop_core
cat "$work/journal"
grep -q "^<6>.* core successfully started core version" "$work/journal"

echo "== refused once its directory is group-writable"
chmod g+w /usr/local/lib/dvrcore/plugins
run_core "$work/journal-refused"
dvrcore-ctl status > "$work/status-refused"
stop_core
chmod g-w /usr/local/lib/dvrcore/plugins
grep "left out" "$work/journal-refused"
grep -q "^<2>.* core Core: plugin directory '/usr/local/lib/dvrcore/plugins' left out: /usr/local/lib/dvrcore/plugins is group-writable (mode 0775)" "$work/journal-refused"
if grep -q "c_plugin" "$work/status-refused"; then
  echo "the core loaded a plugin from a group-writable directory" >&2
  exit 1
fi

echo "== purging leaves nothing of the packages'"
xargs rm -f < "$work/cmake/build/install_manifest.txt"
DEBIAN_FRONTEND=noninteractive apt-get purge -y -q --autoremove dvrcore dvrcore-dev
snapshot > "$work/after"
if ! diff "$work/before" "$work/after"; then
  echo "the purge left the paths above" >&2
  exit 1
fi
echo "== the template, the service's command lines, the tools and the purge all behaved"
