#!/usr/bin/env bash
# The packaged service under a real systemd (build-debs.sh --check runs it, as root, inside a
# fresh Debian 12 booted with systemd-nspawn):
#   dvrcore-try-service.sh DIR     DIR holds the dvrcore and dvrcore-dev packages
# installs them and sees that the service is neither enabled nor started; starts it, which with
# Type=notify returns once the core has said it is ready; reads the core's lines with their
# priorities in the journal; finds the core with the tools and no --dir; checks that the core runs
# with no capability beyond the three it keeps for its plugins; sees a group-writable plugin
# directory refused in the journal; stops it; and purges the packages, state directory included.
set -euo pipefail
debs=${1:?usage: dvrcore-try-service.sh DIR-WITH-THE-PACKAGES}
fail() {
  echo "$*" >&2
  journalctl -u dvrcore --no-pager >&2 || true
  exit 1
}

echo "== installing dvrcore and dvrcore-dev"
DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "$debs"/dvrcore_*.deb "$debs"/dvrcore-dev_*.deb
[ "$(systemctl is-enabled dvrcore.service || true)" = "disabled" ] || fail "dvrcore.service is enabled at installation"
[ "$(systemctl is-active dvrcore.service || true)" = "inactive" ] || fail "dvrcore.service is running after installation"
# The man pages are there, but no man to read them in a minimal root.
systemd-analyze verify --man=no dvrcore.service

echo "== systemctl start dvrcore: Type=notify returns once the core is ready"
systemctl start dvrcore.service
[ "$(systemctl is-active dvrcore.service)" = "active" ] || fail "not active after start"
journalctl -u dvrcore --no-pager -o cat | grep "successfully started core version" > /dev/null ||
  fail "started without the core's start line in the journal"
# The priority comes from the line's "<6>" prefix, not from a default.
journalctl -u dvrcore --no-pager -o cat -p info | grep "successfully started core version" > /dev/null ||
  fail "the start line is not at priority info or above"
journalctl -u dvrcore --no-pager -o cat -p debug..debug | grep "Core: Loaded plugin" > /dev/null ||
  fail "the loaded lines are not at priority debug"
# dvrcore-inspect ran before the start and reported the plugin set.
journalctl -u dvrcore --no-pager -o cat | grep "/usr/lib/dvrcore/plugins/heartbeat.so: loaded" > /dev/null ||
  fail "no inspection report before the start"
test -S /var/lib/dvrcore/dvrcore.sock
[ "$(stat -c %a /var/lib/dvrcore)" = "700" ] || fail "the state directory is not 0700"

echo "== the tools find it with no --dir"
cd /
dvrcore-ctl status | tee /tmp/dvrcore-status
grep -q "heartbeat" /tmp/dvrcore-status || fail "dvrcore-ctl status shows no heartbeat"
dvrcore-monitor --count 1 --source heartbeat > /tmp/dvrcore-monitor
grep heartbeat /tmp/dvrcore-monitor || fail "dvrcore-monitor saw no heartbeat event"

echo "== hardening: no capability beyond CAP_NET_ADMIN, CAP_NET_RAW and CAP_SYS_RAWIO"
pid=$(systemctl show -p MainPID --value dvrcore.service)
grep Cap /proc/"$pid"/status
grep -q "^CapBnd:[[:space:]]*0000000000023000$" /proc/"$pid"/status || fail "bounding set is not the loading set"
grep -q "^NoNewPrivs:[[:space:]]*1$" /proc/"$pid"/status || fail "NoNewPrivileges is not in force"

echo "== a group-writable plugin directory is refused, in the journal"
chmod g+w /usr/local/lib/dvrcore/plugins
systemctl restart dvrcore.service
chmod g-w /usr/local/lib/dvrcore/plugins
journalctl -u dvrcore --no-pager -o cat -p crit |
  grep "plugin directory '/usr/local/lib/dvrcore/plugins' left out: .* is group-writable" ||
  fail "no refusal of the group-writable directory at priority crit"

echo "== systemctl stop dvrcore"
systemctl stop dvrcore.service
[ "$(systemctl is-active dvrcore.service || true)" = "inactive" ] || fail "still running after stop"
journalctl -u dvrcore --no-pager -o cat | grep "stopping core version" > /dev/null || fail "no orderly stop in the journal"

echo "== purging removes the state directory too"
DEBIAN_FRONTEND=noninteractive apt-get purge -y -q --autoremove dvrcore dvrcore-dev
for path in /var/lib/dvrcore /usr/local/lib/dvrcore /lib/systemd/system/dvrcore.service /usr/lib/dvrcore; do
  [ ! -e "$path" ] || fail "$path is left after the purge"
done
echo "== the service behaved under systemd"
