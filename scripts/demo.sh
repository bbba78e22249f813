#!/usr/bin/env bash
# The main job, end to end on this machine: the reference server on loopback with the
# sample project, two host processes on one host home, a new version published, one host
# downloading and storing it while the other is woken and picks it up, a subscriber
# seeing the module change, and the stored values checked against the server's version.
# Exits 0 only when the store equals the server's latest version.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/install-deps.sh

BUILD_DIR=${BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" >/dev/null
cmake --build "$BUILD_DIR" -j "$(nproc)" --target kpellix kpellix-host kpellix-server netmod >/dev/null

bin="$root/$BUILD_DIR/bin"
work=$(mktemp -d -t kpellix-demo.XXXXXX)
home="$work/home"
data="$work/data"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

say() { printf '\n== %s\n' "$*"; }

project=60
module=1002
mkdir -p "$data/$project"
cp examples/sample/$project/1.json "$data/$project/1.json"

say "starting kpellix-server on 127.0.0.1 with project $project version 1"
"$bin/kpellix-server" serve --data "$data" --port 0 --log "$work/server.log" >"$work/server.out" &
pids+=($!)
for _ in $(seq 100); do grep -q '^listening on' "$work/server.out" 2>/dev/null && break; sleep 0.1; done
address=$(sed -n 's/^listening on //p' "$work/server.out" | head -n1)
[ -n "$address" ] || { echo "server did not start"; exit 1; }
url="http://$address"
echo "server at $url"

say "preparing one host home for two host processes"
"$bin/kpellix-host" --home "$home" init --server "$url" --project "$project" --interval 30

say "starting host A and host B (both serve project $project, both subscribe to module $module)"
for tag in A B; do
  "$bin/kpellix-host" --home "$home" --tag "$tag" run --push "$url/api/v4/push?pids=$project" \
    --subscribe "$project:$module" &
  pids+=($!)
done

stored_version() {
  "$bin/kpellix-host" --home "$home" dump "$project" |
    python3 -c 'import json,sys; print(json.load(sys.stdin)["data"].get("config/ver",""))'
}
wait_for_version() {
  for _ in $(seq 300); do
    [ "$(stored_version)" = "$1" ] && return 0
    sleep 0.1
  done
  echo "the store did not reach version $1"
  return 1
}

wait_for_version 1
sleep 1

say "publishing version 2 of project $project"
"$bin/kpellix-server" publish --data "$data" --project "$project" examples/sample/$project/2.json
wait_for_version 2
# Give the other host a moment to print that it was woken and picked the change up.
sleep 2

say "stored configuration of project $project"
"$bin/kpellix-host" --home "$home" status
"$bin/kpellix-host" --home "$home" dump "$project" >"$work/dump.json"
python3 - "$work/dump.json" examples/sample/$project/2.json 2 <<'PY'
import json, sys
dump = json.load(open(sys.argv[1]))["data"]
source = json.load(open(sys.argv[2]))
version = sys.argv[3]

def text(value):
    return value if isinstance(value, str) else json.dumps(value, separators=(",", ":"), sort_keys=True)

def same(stored, expected):
    if isinstance(expected, str):
        return stored == expected
    try:
        return json.loads(stored) == expected
    except ValueError:
        return False

problems = []
items = {}
for section in ("modules", "module_groups"):
    items.update(source.get(section, {}))
for item_id, item in sorted(items.items()):
    for field in ("value", "attrs"):
        stored = dump.get(f"{item_id}/{field}")
        if stored is None or not same(stored, item.get(field, "")):
            problems.append(f"{item_id}/{field}: stored {stored!r}, server {text(item.get(field, ''))!r}")
    print(f"  item {item_id}: value {dump.get(item_id + '/value')!r}")
stored_ids = {key.split("/")[0] for key in dump if key.endswith("/md5")}
if stored_ids != set(items):
    problems.append(f"items stored {sorted(stored_ids)}, server has {sorted(items)}")
for placeholder, translations in source.get("i18n", {}).items():
    for locale, translated in translations.items():
        stored = dump.get(f"{locale}/{placeholder}")
        print(f"  text {locale}/{placeholder}: {stored!r}")
        if stored != translated:
            problems.append(f"{locale}/{placeholder}: stored {stored!r}, server {translated!r}")
if dump.get("config/ver") != version:
    problems.append(f"config/ver is {dump.get('config/ver')!r}, expected {version}")
if problems:
    print("MISMATCH:\n  " + "\n  ".join(problems))
    sys.exit(1)
print(f"the store holds exactly version {version} of the server's project")
PY
result=$?

say "stopping the hosts and the server"
exit $result
