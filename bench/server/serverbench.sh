#!/usr/bin/env bash
# Latency and load figures of kpellix-server, alone and behind nginx serving the exported
# tree (tools/server/README.md, "Figures"). Everything runs on 127.0.0.1 and each wrk run is
# bounded (DURATION seconds, default 10).
#
#   bench/server/serverbench.sh            # all figures, a markdown table on stdout
#   QUICK=1 bench/server/serverbench.sh    # latency and keep-alive figures only
#
# Needs a build (BUILD_DIR, default build/) and wrk, ab (apache2-utils), nginx and openssl
# (scripts/install-deps.sh installs them).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD_DIR=${BUILD_DIR:-$ROOT/build}
SERVER=$BUILD_DIR/bin/kpellix-server
DURATION=${DURATION:-10}
THREADS=${THREADS:-4}
. "$ROOT/bench/server/benchcommon.sh"
bench_start serverbench wrk ab openssl

mkdir -p "$WORK/data/60"
cp "$ROOT"/examples/sample/60/[0-9].json "$WORK/data/60/"
bench_ids '{}'

# The rate limit would answer most load requests with 429; it is opened wide here.
"$SERVER" --data "$WORK/data" --port 0 --log "$WORK/server.log" --rate-capacity 1000000000 \
  --rate-per-sec 1000000000 > "$WORK/server.out" &
PIDS+=($!)
for _ in $(seq 50); do grep -q "listening on" "$WORK/server.out" 2>/dev/null && break; sleep 0.1; done
PORT=$(sed -n 's/^listening on 127.0.0.1:\([0-9]*\)$/\1/p' "$WORK/server.out")
[ -n "$PORT" ] || { echo "serverbench: the server did not start" >&2; exit 1; }
BASE=http://127.0.0.1:$PORT
PROBE="/api/v4/project/60/ver?ver=1&skv=$SKV&client_type=Win&with_i18n=1"
IDS="/api/v4/project/60/ids?ver=1&skv=$SKV"
FULL=/download/60/full/3
HDR=(-H "Client-Type: Win" -H "Client-Ver: 2.0.0")

cat > "$WORK/ids.lua" <<LUA
wrk.method = "POST"
local f = io.open("$WORK/ids.body", "rb")
wrk.body = f:read("*all")
f:close()
wrk.headers["Content-Type"] = "application/octet-stream"
LUA

# wrk TARGET PATH CONNECTIONS [lua] -> "requests/s p50 p99 non2xx"
run_wrk() {
  local url=$1 connections=$2 script=${3:-}
  local out
  out=$(wrk -t"$THREADS" -c"$connections" -d"${DURATION}s" --latency --timeout 5s "${HDR[@]}" \
        ${script:+-s "$script"} "$url" 2>&1)
  local rps p50 p99 bad errors
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  errors=$(awk '/Socket errors:/ {gsub(",", ""); print $4+$6+$8+$10}' <<<"$out")
  p50=$(awk '$1 == "50%" {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  bad=$(awk '/Non-2xx or 3xx responses:/ {print $5}' <<<"$out")
  echo "$rps $p50 $p99 ${bad:-0} ${errors:-0}"
}

echo "## kpellix-server figures ($(date -u +%Y-%m-%dT%H:%MZ), $(nproc) cores, ${DURATION}s per run)"
echo
echo "| measurement | result |"
echo "|---|---|"
read -r rps p50 p99 bad errors < <(THREADS=1 run_wrk "$BASE$PROBE" 1)
echo "| probe, one kept-alive connection, back to back (wrk -t1 -c1): median latency | $p50 (p99 $p99, $rps requests/s) |"
ka=$(ab -q -k -n 20000 -c 1 "${HDR[@]}" "$BASE$PROBE" | awk '/^Requests per second/ {print $4}')
nka=$(ab -q -n 20000 -c 1 "${HDR[@]}" "$BASE$PROBE" | awk '/^Requests per second/ {print $4}')
echo "| probe throughput, ab -c 1 -n 20000, keep-alive (-k) | $ka requests/s |"
echo "| probe throughput, ab -c 1 -n 20000, a connection per request | $nka requests/s |"
[ -n "${QUICK:-}" ] && exit 0

# nginx with TLS serving the exported tree; ids proxied to the server.
openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 \
  -keyout "$WORK/key.pem" -out "$WORK/cert.pem" >/dev/null 2>&1
NPORT=$(bench_free_port)
"$SERVER" export --data "$WORK/data" --out "$WORK/tree" --base-url "https://127.0.0.1:$NPORT" >/dev/null
bench_nginx_head 2
cat >> "$WORK/nginx/nginx.conf" <<CONF
  upstream kpx { server 127.0.0.1:$PORT; keepalive 64; }
  server {
    listen 127.0.0.1:$NPORT ssl http2;
    ssl_certificate $WORK/cert.pem;
    ssl_certificate_key $WORK/key.pem;
    root $WORK/tree;
    location ~ ^/api/v4/project/[0-9]+/ids\$ {
      proxy_pass http://kpx;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
    }
    include $WORK/tree/nginx-server.conf;
  }
}
CONF
"$NGINX" -p "$WORK/nginx" -e "$WORK/nginx/error.log" -c "$WORK/nginx/nginx.conf" &
PIDS+=($!)
for _ in $(seq 50); do (exec 3<>/dev/tcp/127.0.0.1/$NPORT) 2>/dev/null && break; sleep 0.1; done
NBASE=https://127.0.0.1:$NPORT

echo
echo "| target | request | connections | requests/s | p50 | p99 | non-2xx | socket errors |"
echo "|---|---|---|---|---|---|---|---|"
for connections in 100 1000; do
  for target in server nginx; do
    base=$BASE; [ $target = nginx ] && base=$NBASE
    label="kpellix-server"; [ $target = nginx ] && label="nginx (TLS, export)"
    read -r rps p50 p99 bad errors < <(run_wrk "$base$PROBE" $connections)
    echo "| $label | probe | $connections | $rps | $p50 | $p99 | $bad | $errors |"
    read -r rps p50 p99 bad errors < <(run_wrk "$base$IDS" $connections "$WORK/ids.lua")
    idslabel=ids; [ $target = nginx ] && idslabel="ids (proxied)"
    echo "| $label | $idslabel | $connections | $rps | $p50 | $p99 | $bad | $errors |"
    read -r rps p50 p99 bad errors < <(run_wrk "$base$FULL" $connections)
    echo "| $label | full download | $connections | $rps | $p50 | $p99 | $bad | $errors |"
  done
done
