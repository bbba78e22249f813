#!/usr/bin/env bash
# Installs the Debian 12 packages the build, the tests and the demo need.
# Only packages that are missing are installed, so a prepared machine costs nothing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  qtbase5-dev qtbase5-dev-tools
  qt6-base-dev qt6-base-dev-tools
  doxygen
  debhelper dpkg-dev lintian systemd adduser man-db
  libcrypto++-dev
  libbrotli-dev brotli
  liblmdb-dev lmdb-utils
  libcurl4-openssl-dev
  libcpp-httplib-dev zlib1g-dev
  libboost1.81-dev
  prometheus
  libbenchmark-dev
  libssl-dev openssl
  nginx-light libnginx-mod-nchan redis-server
  wrk apache2-utils
  clang libclang-rt-14-dev clang-format clang-tidy
  python3 python3-jsonschema
  chromium chromium-driver python3-selenium
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "installing: ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
