#!/usr/bin/env bash
# Installs the Debian packages the build and tests need; does nothing when all are present.
set -euo pipefail

packages=(
  g++ cmake make pkg-config
  libboost-dev libboost-system-dev libboost-filesystem-dev
  libtinyxml-dev
  libwxgtk3.2-dev
  libgoogle-perftools-dev
  libgtest-dev libgmock-dev
  libzmq3-dev libconcurrentqueue-dev
  prometheus systemd
  tshark wireshark-common
)
# The tools' bash completion is tested with the real bash-completion.
packages+=(bash-completion)
# The lock analysis tree: clang against libc++, whose mutexes carry the annotations.
packages+=(clang libc++-dev libc++abi-dev)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
echo "installing: ${missing[*]}"
$sudo apt-get update
# wireshark-common asks whether to install dumpcap setuid; the captures' tests only read files.
echo 'wireshark-common wireshark-common/install-setuid boolean false' | $sudo debconf-set-selections
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
