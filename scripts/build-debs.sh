#!/usr/bin/env bash
# Builds the Debian packages dvrcore and dvrcore-dev into dist/ with plain dpkg-buildpackage (which
# also runs the normal test tree unless DEB_BUILD_OPTIONS has nocheck) and checks them with lintian.
#
#   scripts/build-debs.sh            build and lint
#   scripts/build-debs.sh --check    also try them on a fresh Debian 12 root (debootstrap into a
#                                    directory, then chroot; needs root and the Debian mirror):
#                                    scripts/try-template.sh installs them, builds the plugin
#                                    template with nothing but them and a compiler, runs the core
#                                    as its service unit says, and purges them; then the same root
#                                    boots systemd (systemd-nspawn) and dvrcore-try-service.sh
#                                    runs the service there
#
# The version is debian/changelog's, which configuring checks against VERSION. The build runs in a
# copy of the tree (what git tracks plus new files it does not ignore), as in a clean checkout, so
# that dpkg-buildpackage's files beside the tree never touch the working tree's parent.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
check=false
case "${1:-}" in
  --check) check=true ;;
  "") ;;
  *) echo "usage: $0 [--check]" >&2; exit 2 ;;
esac

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
tools=(debhelper lintian dpkg-dev fakeroot devscripts)
if $check; then tools+=(debootstrap systemd-container); fi
missing=()
for p in "${tools[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  $sudo apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
fi
"$root/scripts/setup.sh"

version=$(dpkg-parsechangelog -l "$root/debian/changelog" -S Version)
work=$(mktemp -d /tmp/dvrcore-debs.XXXXXX)
chroot_dir=""
container=""
cleanup() {
  if [ -n "$container" ]; then $sudo kill "$container" 2>/dev/null || true; wait "$container" 2>/dev/null || true; fi
  if [ -n "$chroot_dir" ]; then
    for m in dev/pts dev proc; do
      mountpoint -q "$chroot_dir/$m" && $sudo umount "$chroot_dir/$m" || true
    done
  fi
  $sudo rm -rf "$work"
}
trap cleanup EXIT

source_dir="$work/dvrcore-$version"
mkdir -p "$source_dir"
(cd "$root" && git ls-files -z --cached --others --exclude-standard | xargs -0 tar -cf - --no-recursion) |
  tar -xf - -C "$source_dir"
echo "== building dvrcore $version"
jobs=()
case " ${DEB_BUILD_OPTIONS:-} " in *" parallel="*) ;; *) jobs=(-j"$(nproc)") ;; esac
(cd "$source_dir" && dpkg-buildpackage -us -uc -b "${jobs[@]}") > "$work/build.log" 2>&1 || {
  tail -n 60 "$work/build.log"
  exit 1
}
mkdir -p "$root/dist"
rm -f "$root/dist"/dvrcore*.deb
cp "$work"/dvrcore_"$version"_*.deb "$work"/dvrcore-dev_"$version"_*.deb "$root/dist/"
ls -l "$root/dist"

echo "== lintian"
lintian --info --display-info --fail-on error,warning "$work"/dvrcore_"$version"_*.changes

if ! $check; then exit 0; fi

echo "== installing on a fresh Debian 12 root"
chroot_dir="$work/root"
$sudo debootstrap --variant=minbase bookworm "$chroot_dir" > "$work/debootstrap.log" 2>&1 || {
  tail -n 30 "$work/debootstrap.log"
  exit 1
}
$sudo mount --bind /proc "$chroot_dir/proc"
$sudo mount --bind /dev "$chroot_dir/dev"
$sudo mount --bind /dev/pts "$chroot_dir/dev/pts"
$sudo cp /etc/resolv.conf "$chroot_dir/etc/resolv.conf"
$sudo mkdir -p "$chroot_dir/tmp/debs"
$sudo cp "$root"/dist/*.deb "$chroot_dir/tmp/debs/"
$sudo cp "$root/scripts/try-template.sh" "$chroot_dir/tmp/try-template.sh"
in_root() { $sudo chroot "$chroot_dir" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root "$@"; }
in_root apt-get update -q
# A compiler and the build tools, nothing of dvrcore: try-template.sh installs the two packages.
in_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends g++ cmake make pkg-config
in_root bash /tmp/try-template.sh /tmp/debs
echo "== the packages install, build and run the template and purge cleanly on a fresh Debian 12"

echo "== the service under systemd: the same root booted with systemd-nspawn"
in_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends systemd systemd-sysv dbus
# Booted, the root has a fresh /tmp: the packages and the script go elsewhere.
$sudo mkdir -p "$chroot_dir/srv/dvrcore-check"
$sudo cp "$root"/dist/*.deb "$root/scripts/dvrcore-try-service.sh" "$chroot_dir/srv/dvrcore-check/"
for m in dev/pts dev proc; do $sudo umount "$chroot_dir/$m"; done
# With the two capabilities a container lacks by default, which the service keeps for its plugins.
$sudo systemd-nspawn --quiet --register=no --keep-unit --capability=CAP_NET_ADMIN,CAP_SYS_RAWIO -D "$chroot_dir" -b \
  --console=pipe > "$work/boot.log" 2>&1 &
container=$!
init=""
for i in $(seq 600); do
  init=$(pgrep -P "$container" -x systemd || true)
  if [ -n "$init" ] && $sudo nsenter -t "$init" -a /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin \
       systemctl is-system-running 2>/dev/null | grep -qx -e running -e degraded; then
    break
  fi
  init=""
  sleep 0.1
done
[ -n "$init" ] || { echo "the container's systemd did not come up" >&2; cat "$work/boot.log" >&2; exit 1; }
$sudo nsenter -t "$init" -a /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
  bash /srv/dvrcore-check/dvrcore-try-service.sh /srv/dvrcore-check
$sudo nsenter -t "$init" -a /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin systemctl poweroff || true
wait "$container" || true
container=""
echo "== the service starts, reports ready, logs to the journal, stops and purges under systemd"
