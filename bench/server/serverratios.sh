#!/usr/bin/env bash
# kpellix-server measured against nginx in the same run, on 127.0.0.1 only, each load run
# bounded (DURATION seconds, default 5), ROUNDS rounds (default 3) interleaving the two so
# that a noisy neighbour hits both alike. Prints min / median / max per figure:
#
#   - probe: CPU per request, kpellix-server vs nginx serving the exported probe file
#     (plain HTTP, keep-alive, 100 connections);
#   - probe and ids: p99 at 1,000 connections (nginx: the probe file);
#   - ids of a 10,000-module project: CPU per request (10 connections);
#   - push: 10,000 streams on one server (held by LOADERS, default 2, kpellix-pushload
#     processes), time from the publish to the last stream
#     holding the announcement.
#
#   bench/server/serverratios.sh          (BUILD_DIR, default build/; run by hand, not in CI)
#   PIN=12,13 bench/server/serverratios.sh   # server and nginx on the same cores (taskset)
#
# Needs wrk, nginx, openssl and python3 (scripts/install-deps.sh).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD_DIR=${BUILD_DIR:-$ROOT/build}
SERVER=$BUILD_DIR/bin/kpellix-server
LOAD=$BUILD_DIR/bin/kpellix-pushload
DURATION=${DURATION:-5}
ROUNDS=${ROUNDS:-3}
THREADS=${THREADS:-4}
LOOPS=${LOOPS:-2}          # event loops of kpellix-server, as many as nginx workers
STREAMS=${STREAMS:-10000}
LOADERS=${LOADERS:-2}      # processes holding the push streams
PIN=${PIN:-}               # cores for kpellix-server and nginx alike, for a fair ratio
PINNED=()
if [ -n "$PIN" ]; then
  command -v taskset >/dev/null || { echo "serverratios: taskset is missing" >&2; exit 2; }
  PINNED=(taskset -c "$PIN")
fi
LOAD_BEFORE=$(cut -d' ' -f1-3 /proc/loadavg)
. "$ROOT/bench/server/benchcommon.sh"
bench_start serverratios wrk openssl python3
[ -x "$LOAD" ] || { echo "serverratios: build first ($LOAD)" >&2; exit 2; }

bench_projects
bench_ids '{"channel":"beta","lang":"de"}'

"${PINNED[@]}" "$SERVER" --data "$WORK/data" --port 0 --admin-port 0 --threads "$LOOPS" --log "$WORK/server.log" \
  --max-per-address 100000 \
  --rate-capacity 1000000000 --rate-per-sec 1000000000 > "$WORK/server.out" &
SPID=$!
PIDS+=($SPID)
for _ in $(seq 100); do grep -q "^admin listening" "$WORK/server.out" 2>/dev/null && break; sleep 0.1; done
PORT=$(sed -n 's/^listening on 127.0.0.1:\([0-9]*\)$/\1/p' "$WORK/server.out")
APORT=$(sed -n 's/^admin listening on 127.0.0.1:\([0-9]*\)$/\1/p' "$WORK/server.out")
[ -n "$PORT" ] && [ -n "$APORT" ] || { echo "serverratios: the server did not start" >&2; exit 1; }

NPORT=$(bench_free_port)
"$SERVER" export --data "$WORK/data" --out "$WORK/tree" --base-url "http://127.0.0.1:$NPORT" >/dev/null
bench_nginx_head "$LOOPS"
cat >> "$WORK/nginx/nginx.conf" <<CONF
  keepalive_requests 100000;
  server {
    listen 127.0.0.1:$NPORT backlog=4096;
    root $WORK/tree;
    include $WORK/tree/nginx-server.conf;
  }
}
CONF
"${PINNED[@]}" "$NGINX" -p "$WORK/nginx" -e "$WORK/nginx/error.log" -c "$WORK/nginx/nginx.conf" &
NPID=$!
PIDS+=($NPID)
for _ in $(seq 50); do (exec 3<>/dev/tcp/127.0.0.1/$NPORT) 2>/dev/null && break; sleep 0.1; done

PROBE="/api/v4/project/60/ver?ver=1&skv=$SKV&client_type=Win&with_i18n=1"
IDS="/api/v4/project/60/ids?ver=1&skv=$SKV"
IDS_BIG="/api/v4/project/70/ids?ver=1&skv=$SKV"
HDR=(-H "Client-Type: Win" -H "Client-Ver: 2.0.0")
curl -sf "${HDR[@]}" "http://127.0.0.1:$NPORT$PROBE" >/dev/null ||
  { echo "serverratios: nginx does not serve the exported probe" >&2; exit 1; }

# CPU ticks (user + system) of a process and its children/threads.
ticks() {
  local total=0 pid
  for pid in "$@"; do
    total=$((total + $(awk '{print $14 + $15}' /proc/$pid/stat)))
  done
  echo $total
}
nginx_pids() { echo $NPID $(pgrep -P $NPID); }
HZ=$(getconf CLK_TCK)

# load URL CONNECTIONS SCRIPT PIDS... -> "requests p99_ms cpu_us_per_request non2xx+errors"
load() {
  local url=$1 connections=$2 script=$3; shift 3
  local before after out
  before=$(ticks "$@")
  out=$(wrk -t"$THREADS" -c"$connections" -d"${DURATION}s" --latency --timeout 5s "${HDR[@]}" \
        ${script:+-s "$script"} "$url" 2>&1)
  after=$(ticks "$@")
  python3 - "$before" "$after" "$HZ" <<PY
import re, sys
out = """$out"""
before, after, hz = map(int, sys.argv[1:])
reqs = int(re.search(r"(\d+) requests in", out).group(1))
m = re.search(r"^\s*99%\s+([\d.]+)(us|ms|s)\s*$", out, re.M)
p99 = float(m.group(1)) * {"us": 0.001, "ms": 1, "s": 1000}[m.group(2)]
bad = sum(int(x) for x in re.findall(r"(?:connect|read|write|timeout) (\d+)", out))
n = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
bad += int(n.group(1)) if n else 0
print(reqs, "%.2f" % p99, "%.2f" % ((after - before) * 1e6 / hz / max(1, reqs)), bad)
PY
}

declare -A SAMPLES
note() { SAMPLES[$1]="${SAMPLES[$1]:-} $2"; }

push_round() {
  # The streams are held by LOADERS kpellix-pushload processes (epoll, one thread each):
  # a reader in Python took longer to read ten thousand streams than the server took to
  # write them. The time runs from the admin request to the last stream holding the new
  # version. The admin listener wants the token of the file the server made in its data
  # folder.
  python3 - "$LOAD" "$PORT" "$APORT" "$STREAMS" "$LOADERS" "$WORK/data/60/3.json" \
    "$WORK/data/admin-token" "$round" <<'PY'
import subprocess, sys, time, urllib.request
load, port, aport, count, loaders, source, tokens, round_ = sys.argv[1:]
count, loaders = int(count), int(loaders)
token = open(tokens).read().split()[1]
sizes = [count // loaders + (1 if i < count % loaders else 0) for i in range(loaders)]
group = [subprocess.Popen(
    [load, "--streams", str(n), "--connect", port, "--path", "/api/v4/push?pids=60"],
    stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1) for n in sizes if n]
held = 0
for p in group:
    words = p.stdout.readline().split()
    if not words or words[0] != "ready":
        raise SystemExit("not every stream got its first announcement")
    held = max(held, int(words[2]))
for p in group:
    p.stdin.write("wait %d\n" % (held + 1))
    p.stdin.flush()
time.sleep(0.5)  # every loader is pumping its streams
body = open(source).read().replace("Welcome back", "Welcome back %s" % round_).encode()
start = time.time()
urllib.request.urlopen(urllib.request.Request(
    "http://127.0.0.1:%s/admin/publish?project=60" % aport, data=body, method="POST",
    headers={"Authorization": "Bearer " + token})).read()
last = 0.0
for p in group:
    for t in p.stdout.readline().split()[1:]:
        if int(t) < 0:
            raise SystemExit("not every stream got the announcement")
        last = max(last, int(t) / 1e6 - start)
for p in group:
    p.stdin.close()
    p.wait()
print("%.1f" % (last * 1000))
PY
}

for round in $(seq "$ROUNDS"); do
  read -r _ _ cpu _ < <(load "http://127.0.0.1:$NPORT$PROBE" 100 "" $(nginx_pids)); note nginx_probe_cpu "$cpu"
  read -r _ _ cpu bad < <(load "http://127.0.0.1:$PORT$PROBE" 100 "" $SPID); note server_probe_cpu "$cpu"; note server_bad "$bad"
  read -r _ p99 _ _ < <(load "http://127.0.0.1:$NPORT$PROBE" 1000 "" $(nginx_pids)); note nginx_probe_p99 "$p99"
  read -r _ p99 _ bad < <(load "http://127.0.0.1:$PORT$PROBE" 1000 "" $SPID); note server_probe_p99 "$p99"; note server_bad "$bad"
  read -r _ p99 _ bad < <(load "http://127.0.0.1:$PORT$IDS" 1000 "$WORK/ids.lua" $SPID); note server_ids_p99 "$p99"; note server_bad "$bad"
  read -r _ _ cpu bad < <(load "http://127.0.0.1:$PORT$IDS_BIG" 10 "$WORK/ids.lua" $SPID); note server_idsbig_cpu "$cpu"; note server_bad "$bad"
  note push_ms "$(push_round)"
done

stats() { tr ' ' '\n' <<<"$1" | grep -v '^$' | sort -g | awk '{a[NR]=$1} END {printf "%s / %s / %s", a[1], a[int((NR+1)/2)], a[NR]}'; }
echo "## kpellix-server against nginx ($(date -u +%Y-%m-%dT%H:%MZ), $(nproc) cores, $ROUNDS rounds of ${DURATION}s, $LOOPS loops / workers)"
echo
echo "Load average before / after: $LOAD_BEFORE / $(cut -d' ' -f1-3 /proc/loadavg); cores: ${PIN:-any}"
echo
echo "| figure | kpellix-server min / median / max | nginx min / median / max |"
echo "|---|---|---|"
echo "| probe CPU per request, 100 connections (µs) | $(stats "${SAMPLES[server_probe_cpu]}") | $(stats "${SAMPLES[nginx_probe_cpu]}") |"
echo "| probe p99, 1,000 connections (ms) | $(stats "${SAMPLES[server_probe_p99]}") | $(stats "${SAMPLES[nginx_probe_p99]}") |"
echo "| ids p99, 1,000 connections (ms) | $(stats "${SAMPLES[server_ids_p99]}") | – |"
echo "| ids CPU per request, 10,000-module project (µs) | $(stats "${SAMPLES[server_idsbig_cpu]}") | – |"
echo "| push: $STREAMS streams hold a publish after (ms) | $(stats "${SAMPLES[push_ms]}") | – |"
echo
echo "Failed requests (non-2xx or socket errors) of kpellix-server per run: ${SAMPLES[server_bad]}"
