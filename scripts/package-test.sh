#!/usr/bin/env bash
# The Debian packages as an operator and a host developer get them: builds them with
# dpkg-buildpackage from a copy of the tree, checks them with lintian (no errors) and the
# service unit with systemd-analyze verify, installs them with `apt install ./*.deb`,
# builds examples/minimal-host against the installed -dev package with CMake and with
# pkg-config (nothing but the system's paths), runs it against the installed server,
# purges the packages and checks that nothing is left behind but the state folder.
#
# It changes the machine's installed packages, so it runs as root only and exits 77
# (skipped) otherwise, or when a packaging tool is missing. The package files are left in
# $KPELLIX_PACKAGE_OUT when that is set.
set -euo pipefail

SKIP=77
src=$(cd "$(dirname "$0")/.." && pwd)
packages=(libkpellix2 libkhost2 libkpellix-dev kpellix-host kpellix-server)

if [ "$(id -u)" -ne 0 ]; then
  echo "package test: skipped (needs root: it installs and removes packages)"
  exit $SKIP
fi
for tool in dpkg-buildpackage dh lintian apt-get systemd-analyze cmake pkg-config g++; do
  if ! command -v "$tool" >/dev/null; then
    echo "package test: skipped ($tool is not installed)"
    exit $SKIP
  fi
done

# One run at a time on a machine: dpkg has one database.
exec 9>/var/lock/kpellix-package-test.lock
flock 9

# Known to dpkg in any state but "not installed" (installed, half-installed, or removed
# with its configuration files left).
known_to_dpkg() {
  local status
  status=$(dpkg-query -W -f='${db:Status-Status}' "$1" 2>/dev/null) || return 1
  [ -n "$status" ] && [ "$status" != "not-installed" ]
}
for p in "${packages[@]}" "${packages[@]/%/-dbgsym}"; do
  if known_to_dpkg "$p"; then
    echo "package test: $p is installed already; purge it first" >&2
    exit 1
  fi
done

work=$(mktemp -d)
server_pid=""
host_pid=""
cleanup() {
  [ -n "$host_pid" ] && kill "$host_pid" 2>/dev/null || true
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  # Never leave the packages on the machine after a failure half-way.
  local present=()
  for p in "${packages[@]}" "${packages[@]/%/-dbgsym}"; do
    if known_to_dpkg "$p"; then
      present+=("$p")
    fi
  done
  if [ ${#present[@]} -gt 0 ]; then
    DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq "${present[@]}" >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "package test: FAILED: $*" >&2
  exit 1
}

# --- build ---------------------------------------------------------------------------
tree=$work/kpellix-2.0.0
mkdir -p "$tree"
tar -C "$src" --exclude='./build*' --exclude=./.git --exclude='./debian/.debhelper' -cf - . |
  tar -C "$tree" -xf -
extra=""
if command -v ccache >/dev/null; then
  extra="-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache"
  # The copy's folder is new each run: paths below it are hashed relative to it.
  export CCACHE_BASEDIR=$work
fi
started=$SECONDS
(cd "$tree" &&
  DEB_BUILD_OPTIONS="nocheck parallel=${JOBS:-$(nproc)}" KPELLIX_EXTRA_CMAKE_ARGS="$extra" \
    dpkg-buildpackage -us -uc -b >"$work/build.log" 2>&1) ||
  { tail -50 "$work/build.log"; fail "dpkg-buildpackage"; }
built=$((SECONDS - started))
cd "$work"
for p in "${packages[@]}"; do
  ls "$p"_*.deb >/dev/null 2>&1 || fail "no package $p was built"
done
# Everything that was built is installed and purged again, the debug symbol packages too.
installed=()
for deb in ./*.deb; do
  installed+=("$(dpkg-deb -f "$deb" Package)")
done
echo "packages:"
for deb in *.deb; do
  printf '  %-48s %8s bytes, installed %s KiB\n' "$deb" "$(stat -c %s "$deb")" \
    "$(dpkg-deb -f "$deb" Installed-Size)"
done
if [ -n "${KPELLIX_PACKAGE_OUT:-}" ]; then
  mkdir -p "$KPELLIX_PACKAGE_OUT" && cp ./*.deb "$KPELLIX_PACKAGE_OUT"/
fi

# --- lintian: no errors ----------------------------------------------------------------
lintian --fail-on error --tag-display-limit 0 ./*.changes >"$work/lintian.log" 2>&1 ||
  { cat "$work/lintian.log"; fail "lintian reports errors"; }
echo "lintian: no errors, $(grep -c '^W:' "$work/lintian.log" || true) warnings"

# What the packages ship where (before installing them).
triplet=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
# (Listings go through files: `grep -q` closing a pipe early fails the pipeline.)
dpkg-deb -c libkhost2_*.deb >"$work/libkhost2.list"
grep -q "./usr/lib/$triplet/kpellix/libnetmod.so$" "$work/libkhost2.list" ||
  fail "libkhost2 does not hold the network module in its private folder"
if grep -q "./usr/lib/$triplet/libnetmod" "$work/libkhost2.list"; then
  fail "the network module is on the linker's path"
fi

# --- install -------------------------------------------------------------------------
snapshot() {
  find /usr /etc /lib /opt /var/lib -xdev \
    \( -path /var/lib/dpkg -o -path /var/lib/apt -o -path /var/lib/ucf -o -path /var/cache \) -prune \
    -o -print 2>/dev/null | sort
}
snapshot >"$work/before.txt"
DEBIAN_FRONTEND=noninteractive apt install -y -q --no-install-recommends ./*.deb \
  >"$work/apt.log" 2>&1 || { cat "$work/apt.log"; fail "apt install ./*.deb"; }

unit=/lib/systemd/system/kpellix-server.service
[ -f "$unit" ] || fail "no unit $unit"
# verify only warns about some faults (an unknown key is ignored): any line fails.
verify=$(systemd-analyze verify "$unit" 2>&1) || fail "systemd-analyze verify $unit: $verify"
[ -z "$verify" ] || fail "systemd-analyze verify $unit: $verify"
# The sandbox as systemd rates it (0 safest, 10 none): a loosened unit past 3.0 fails.
security=$(systemd-analyze security --offline=true --threshold=30 "$unit" 2>&1) ||
  fail "the unit's exposure is above 3.0: $(tail -1 <<<"$security")"
echo "unit: $(sed -n 's/^→ //p' <<<"$security")"
for setting in User=kpellix ProtectSystem=strict NoNewPrivileges=yes StateDirectory=kpellix \
  "--config /etc/kpellix/server.json"; do
  grep -q -- "$setting" "$unit" || fail "the unit lacks $setting"
done
getent passwd kpellix >/dev/null || fail "no user kpellix"
[ -f /etc/kpellix/server.json ] || fail "no /etc/kpellix/server.json"
[ -d /var/lib/kpellix ] || fail "no state folder /var/lib/kpellix"
[ "$(/usr/bin/kpellix-host --version)" = "kpellix-host 2.0.0" ] || fail "kpellix-host --version"
for f in /usr/bin/kpellix-host /usr/bin/kpellix-server /usr/lib/$triplet/libkpellix.so.2 \
  /usr/lib/$triplet/libkhost.so.2 /usr/lib/$triplet/kpellix/libnetmod.so; do
  dynamic=$(readelf -d "$f") || fail "readelf -d $f"
  if grep -Eq "RUNPATH|RPATH" <<<"$dynamic"; then fail "$f has a run path"; fi
done
man -w kpellix-host >/dev/null && man -w kpellix-server >/dev/null || fail "manual pages"
[ -f /usr/share/bash-completion/completions/kpellix-host ] || fail "bash completion"

# --- the example against the installed -dev package ------------------------------------
cmake -S "$src/examples" -B "$work/examples" -G Ninja >"$work/examples.log" 2>&1 &&
  cmake --build "$work/examples" >>"$work/examples.log" 2>&1 ||
  { cat "$work/examples.log"; fail "building the examples with CMake"; }
# shellcheck disable=SC2046
# As with Debian's Qt5Core.pc, -fPIC is the compiler's business, not the .pc file's.
g++ -std=c++17 -fPIC "$src/examples/minimal-host/main.cpp" -o "$work/minimal-host-pc" \
  $(pkg-config --cflags --libs khost kpellix) || fail "building minimal-host with pkg-config"

data=$work/data
mkdir -p "$data"
for v in 1 2 3; do
  /usr/bin/kpellix-server publish --data "$data" --project 60 "$src/examples/sample/60/$v.json" \
    >/dev/null || fail "publish version $v"
done
/usr/bin/kpellix-server serve --data "$data" --port 0 >"$work/server.out" 2>"$work/server.err" &
server_pid=$!
for _ in $(seq 100); do
  grep -q "^listening on " "$work/server.out" && break
  sleep 0.1
done
address=$(sed -n 's/^listening on //p' "$work/server.out")
[ -n "$address" ] || { cat "$work/server.err"; fail "the installed server did not start"; }

run_example() {
  local program=$1 home=$work/home-$2
  /usr/bin/kpellix-host --home "$home" init --server "http://$address" --project 60 --interval 1 \
    >/dev/null || fail "kpellix-host init"
  "$program" "$home" 60 feature.theme >"$work/$2.out" 2>&1 &
  host_pid=$!
  for _ in $(seq 300); do
    grep -qx "feature.theme = auto" "$work/$2.out" && break
    sleep 0.1
  done
  kill "$host_pid"
  wait "$host_pid" || true
  host_pid=""
  grep -qx "feature.theme = auto" "$work/$2.out" || { cat "$work/$2.out"; fail "$2 did not print the value"; }
  echo "$2: $(tail -1 "$work/$2.out")"
}
run_example "$work/examples/minimal-host/minimal-host" cmake
run_example "$work/minimal-host-pc" pkg-config
# A home the runtime cannot use (a file stands in its place) reaches the host as an error.
touch "$work/not-a-home"
rc=0
"$work/examples/minimal-host/minimal-host" "$work/not-a-home" 60 feature.theme \
  >"$work/unusable.out" 2>&1 || rc=$?
[ "$rc" -eq 1 ] && grep -q "^minimal-host: cannot use the host home $work/not-a-home: " \
  "$work/unusable.out" || { cat "$work/unusable.out"; fail "minimal-host on an unusable home"; }
kill "$server_pid"
wait "$server_pid" || true
server_pid=""

# --- purge: only the state folder stays --------------------------------------------------
DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq "${installed[@]}" >"$work/purge.log" 2>&1 ||
  { cat "$work/purge.log"; fail "apt-get purge"; }
snapshot >"$work/after.txt"
left=$(comm -13 "$work/before.txt" "$work/after.txt" | grep -v '^/var/lib/kpellix\(/\|$\)' || true)
[ -z "$left" ] || fail "left behind after purge:
$left"
[ -d /var/lib/kpellix ] || fail "the state folder went with the package"
echo "package test: passed in $((SECONDS - started)) s (building the packages: $built s)"
