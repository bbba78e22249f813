#!/usr/bin/env bash
# What one client costs the serving side, for the clients-per-box arithmetic of
# tools/server/README.md: the CDN form (nginx with TLS serving the exported tree and
# proxying the ids request to kpellix-server), each request on a new TLS connection, as a
# desktop that asks once an hour makes it. CPU of nginx and kpellix-server together per
# request (ticks of both processes over the run / requests), ROUNDS rounds (default 3)
# of DURATION seconds (default 5) interleaving the requests, min / median / max:
#
#   - probe of the sample project (answered from the tree: "no newer version");
#   - the same on one kept-alive connection (no handshake), for comparison;
#   - ids of the sample project and of a 10,000-module project (through nginx);
#   - full download of the sample project and of the 10,000-module project.
#
#   bench/server/perclient.sh      (BUILD_DIR, default build/; run by hand, not in CI)
#
# Needs wrk, nginx, openssl and python3 (scripts/install-deps.sh).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD_DIR=${BUILD_DIR:-$ROOT/build}
SERVER=$BUILD_DIR/bin/kpellix-server
DURATION=${DURATION:-5}
ROUNDS=${ROUNDS:-3}
CONNECTIONS=${CONNECTIONS:-50}
LOOPS=${LOOPS:-2}
. "$ROOT/bench/server/benchcommon.sh"
bench_start perclient wrk openssl python3

bench_projects
bench_ids '{"channel":"beta","lang":"de"}'

"$SERVER" --data "$WORK/data" --port 0 --threads "$LOOPS" --log "$WORK/server.log" \
  --max-per-address 100000 --rate-capacity 1000000000 --rate-per-sec 1000000000 > "$WORK/server.out" &
SPID=$!
PIDS+=($SPID)
for _ in $(seq 100); do grep -q "^listening" "$WORK/server.out" 2>/dev/null && break; sleep 0.1; done
PORT=$(sed -n 's/^listening on 127.0.0.1:\([0-9]*\)$/\1/p' "$WORK/server.out")
[ -n "$PORT" ] || { echo "perclient: the server did not start" >&2; exit 1; }

NPORT=$(bench_free_port)
"$SERVER" export --data "$WORK/data" --out "$WORK/tree" --base-url "https://127.0.0.1:$NPORT" >/dev/null
bench_nginx_head "$LOOPS"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
  -subj /CN=127.0.0.1 -keyout "$WORK/nginx/key.pem" -out "$WORK/nginx/cert.pem" 2>/dev/null
cat >> "$WORK/nginx/nginx.conf" <<CONF
  keepalive_requests 100000;
  upstream kpx_ids { server 127.0.0.1:$PORT; keepalive 64; }
  server {
    listen 127.0.0.1:$NPORT ssl backlog=4096;
    ssl_certificate $WORK/nginx/cert.pem;
    ssl_certificate_key $WORK/nginx/key.pem;
    root $WORK/tree;
    location ~ ^/api/v4/project/[0-9]+/ids\$ {
      proxy_pass http://kpx_ids;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
    }
    include $WORK/tree/nginx-server.conf;
  }
}
CONF
"$NGINX" -p "$WORK/nginx" -e "$WORK/nginx/error.log" -c "$WORK/nginx/nginx.conf" &
NPID=$!
PIDS+=($NPID)
for _ in $(seq 50); do (exec 3<>/dev/tcp/127.0.0.1/$NPORT) 2>/dev/null && break; sleep 0.1; done

BASE="https://127.0.0.1:$NPORT"
PROBE="/api/v4/project/60/ver?ver=3&skv=$SKV&client_type=Win&with_i18n=1"
IDS="/api/v4/project/60/ids?ver=3&skv=$SKV"
IDS_BIG="/api/v4/project/70/ids?ver=1&skv=$SKV"
FULL="/download/60/full/3"
FULL_BIG="/download/70/full/1"
HDR=(-H "Client-Type: Win" -H "Client-Ver: 2.0.0")
curl -skf "${HDR[@]}" "$BASE$PROBE" | grep -q 1110 ||
  { echo "perclient: nginx does not answer the probe from the tree" >&2; exit 1; }
curl -skf "${HDR[@]}" -X POST --data-binary @"$WORK/ids.body" "$BASE$IDS_BIG" | grep -q '"ids"' ||
  { echo "perclient: the ids request does not pass nginx" >&2; exit 1; }

ticks() {
  local total=0 pid
  for pid in "$@"; do
    [ -r /proc/$pid/stat ] && total=$((total + $(awk '{print $14 + $15}' /proc/$pid/stat)))
  done
  echo $total
}
both_pids() { echo $SPID $NPID $(pgrep -P $NPID); }
HZ=$(getconf CLK_TCK)

# load PATH SCRIPT CLOSE -> "cpu_us_per_request failed"
load() {
  local path=$1 script=$2 close=$3 before after out
  local extra=()
  [ "$close" = close ] && extra=(-H "Connection: close")
  before=$(ticks $(both_pids))
  out=$(wrk -t2 -c"$CONNECTIONS" -d"${DURATION}s" --timeout 5s "${HDR[@]}" "${extra[@]}" \
        ${script:+-s "$script"} "$BASE$path" 2>&1)
  after=$(ticks $(both_pids))
  python3 - "$before" "$after" "$HZ" <<PY
import re, sys
out = """$out"""
before, after, hz = map(int, sys.argv[1:])
reqs = int(re.search(r"(\d+) requests in", out).group(1))
bad = sum(int(x) for x in re.findall(r"(?:connect|read|write|timeout) (\d+)", out))
n = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
bad += int(n.group(1)) if n else 0
print("%.2f" % ((after - before) * 1e6 / hz / max(1, reqs)), bad)
PY
}

declare -A SAMPLES
note() { SAMPLES[$1]="${SAMPLES[$1]:-} $2"; }
FAILED=0
for round in $(seq "$ROUNDS"); do
  read -r cpu bad < <(load "$PROBE" "" close); note probe "$cpu"; FAILED=$((FAILED + bad))
  read -r cpu bad < <(load "$IDS" "$WORK/ids.lua" close); note ids "$cpu"; FAILED=$((FAILED + bad))
  read -r cpu bad < <(load "$PROBE" "" keep); note probe_keep "$cpu"; FAILED=$((FAILED + bad))
  read -r cpu bad < <(load "$IDS_BIG" "$WORK/ids.lua" close); note ids_big "$cpu"; FAILED=$((FAILED + bad))
  read -r cpu bad < <(load "$FULL" "" close); note full "$cpu"; FAILED=$((FAILED + bad))
  read -r cpu bad < <(load "$FULL_BIG" "" close); note full_big "$cpu"; FAILED=$((FAILED + bad))
done

stats() { tr ' ' '\n' <<<"$1" | grep -v '^$' | sort -g | awk '{a[NR]=$1} END {printf "%s / %s / %s", a[1], a[int((NR+1)/2)], a[NR]}'; }
echo "## CPU per request, nginx (TLS) + kpellix-server ($(date -u +%Y-%m-%dT%H:%MZ), $(nproc) cores, $ROUNDS rounds of ${DURATION}s, $CONNECTIONS connections, $LOOPS workers / loops)"
echo
echo "| request | µs of CPU per request, min / median / max |"
echo "|---|---|"
echo "| probe, sample project, new TLS connection | $(stats "${SAMPLES[probe]}") |"
echo "| probe, sample project, kept-alive connection | $(stats "${SAMPLES[probe_keep]}") |"
echo "| ids, sample project, new TLS connection | $(stats "${SAMPLES[ids]}") |"
echo "| ids, 10,000-module project, new TLS connection | $(stats "${SAMPLES[ids_big]}") |"
echo "| full download, sample project, new TLS connection | $(stats "${SAMPLES[full]}") |"
echo "| full download, 10,000-module project, new TLS connection | $(stats "${SAMPLES[full_big]}") |"
echo
echo "Failed requests (non-2xx or socket errors) over all runs: $FAILED"
