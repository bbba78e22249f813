#!/usr/bin/env bash
# Push through nginx's pub/sub module (nchan) with Redis, on 127.0.0.1 only: two nginx
# nodes sharing one redis-server, the configuration `kpellix-server export --nchan-redis`
# writes, kpellix-server publishing through the admin endpoint, and kpellix-pushload
# holding STREAMS streams (default 50,000) spread over both nodes. Per round: a publish,
# then the time from the admin request to each stream holding the announcement (p50, p99,
# max, share within 500 ms and 1 s). Then the reconnect storm: STORM streams (default
# 10,000, the first loaders' streams) cut at once, a version published while they are
# away, all reconnecting at once with their last event id: the time until the last one is
# open again and holds that version, the streams that lost it, and the events any stream
# saw twice over the whole run.
#
#   bench/server/nchanpush.sh      (BUILD_DIR, default build/; run by hand, not in CI)
#
# Needs nginx with libnginx-mod-nchan, redis-server and python3 (scripts/install-deps.sh).
# With DIRECT=1 the rounds publish straight to the module (the engine's share alone).
# A process may hold fewer descriptors than the streams, so the streams are shared by
# loaders of PER_LOADER (default 12,500) each and every node runs WORKERS workers.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD_DIR=${BUILD_DIR:-$ROOT/build}
SERVER=$BUILD_DIR/bin/kpellix-server
LOAD=$BUILD_DIR/bin/kpellix-pushload
STREAMS=${STREAMS:-50000}
STORM=${STORM:-10000}
PER_LOADER=${PER_LOADER:-12500}
ROUNDS=${ROUNDS:-5}
WORKERS=${WORKERS:-6}
DIRECT=${DIRECT:-0}        # 1: publish straight to nchan's publisher, not through the service
NGINX=$(command -v nginx || echo /usr/sbin/nginx)
REDIS=$(command -v redis-server || echo /usr/bin/redis-server)
MODULE=/usr/lib/nginx/modules/ngx_nchan_module.so
for f in "$SERVER" "$LOAD"; do [ -x "$f" ] || { echo "nchanpush: build first ($f)" >&2; exit 2; }; done
[ -f "$MODULE" ] || { echo "nchanpush: $MODULE is missing (libnginx-mod-nchan)" >&2; exit 2; }
[ -x "$REDIS" ] || { echo "nchanpush: redis-server is missing" >&2; exit 2; }

WORK=$(mktemp -d)
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT
freeport() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

RPORT=$(freeport)
mkdir -p "$WORK/redis"
"$REDIS" --port "$RPORT" --bind 127.0.0.1 --dir "$WORK/redis" --appendonly yes --save "" \
  --daemonize no --loglevel warning --maxclients 10000 > "$WORK/redis.log" 2>&1 &
PIDS+=($!)
ENGINE=($!)   # redis and the nginx masters: their CPU and memory count for the engine

mkdir -p "$WORK/data/60"
cp "$ROOT/examples/sample/60/1.json" "$WORK/data/60/"
"$SERVER" export --data "$WORK/data" --out "$WORK/tree" --base-url https://cdn.example \
  --nchan-redis "127.0.0.1:$RPORT" >/dev/null

PORTS=()
PUBLISHERS=()
for node in 0 1; do
  port=$(freeport); pport=$(freeport)
  PORTS+=("$port")
  PUBLISHERS+=(--nchan-publish "http://127.0.0.1:$pport/kpellix/publish")
  dir=$WORK/nginx$node
  mkdir -p "$dir/tmp"
  cat > "$dir/nginx.conf" <<CONF
load_module $MODULE;
daemon off;
worker_processes $WORKERS;
worker_rlimit_nofile 20000;
pid $dir/nginx.pid;
error_log $dir/error.log warn;
events { worker_connections 19000; }
http {
  access_log off;
  client_body_temp_path $dir/tmp/body;
  proxy_temp_path $dir/tmp/proxy;
  fastcgi_temp_path $dir/tmp/fastcgi;
  uwsgi_temp_path $dir/tmp/uwsgi;
  scgi_temp_path $dir/tmp/scgi;
  include $WORK/tree/nginx-nchan-http.conf;
  server {
    listen 127.0.0.1:$port reuseport backlog=65535;
    include $WORK/tree/nginx-nchan-server.conf;
  }
  server {
    listen 127.0.0.1:$pport;
    include $WORK/tree/nginx-nchan-publisher.conf;
  }
}
CONF
  [ "$(id -u)" = 0 ] && sed -i '1a user root;' "$dir/nginx.conf"
  "$NGINX" -p "$dir" -e "$dir/error.log" -c "$dir/nginx.conf" &
  PIDS+=($!)
  ENGINE+=($!)
done

"$SERVER" --data "$WORK/data" --port 0 --admin-port 0 --threads 2 --log "$WORK/server.log" \
  "${PUBLISHERS[@]}" > "$WORK/server.out" &
PIDS+=($!)
for _ in $(seq 100); do grep -q "^admin listening" "$WORK/server.out" 2>/dev/null && break; sleep 0.1; done
APORT=$(sed -n 's/^admin listening on 127.0.0.1:\([0-9]*\)$/\1/p' "$WORK/server.out")
[ -n "$APORT" ] || { echo "nchanpush: the server did not start" >&2; exit 1; }
for port in "${PORTS[@]}"; do
  for _ in $(seq 50); do (exec 3<>/dev/tcp/127.0.0.1/$port) 2>/dev/null && break; sleep 0.1; done
done

python3 - "$LOAD" "$STREAMS" "$PER_LOADER" "$STORM" "$ROUNDS" "$APORT" \
  "$(IFS=,; echo "${PORTS[*]}")" "$ROOT/examples/sample/60/3.json" "${PUBLISHERS[1]}" "$DIRECT" \
  "${ENGINE[*]}" "$WORK/data/admin-token" <<'PY'
import json, os, statistics, subprocess, sys, time, urllib.request

load, streams, per, storm, rounds, aport, ports, source, publisher, direct, engine, tokens = sys.argv[1:]
# The admin listener wants the token of the file the server made in its data folder.
token = open(tokens).read().split()[1]

def engine_pids():
    roots = {int(p) for p in engine.split()}
    found = set(roots)
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                fields = open("/proc/%s/stat" % entry).read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if int(fields[1]) in roots:
                found.add(int(entry))
    return found

def engine_ticks():
    total = 0
    for pid in engine_pids():
        try:
            fields = open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])
        except OSError:
            pass
    return total

def engine_rss_kb():
    total = 0
    for pid in engine_pids():
        try:
            for line in open("/proc/%d/status" % pid):
                if line.startswith("VmRSS:"):
                    total += int(line.split()[1])
        except OSError:
            pass
    return total

rss_before = engine_rss_kb()
streams, per, storm, rounds = int(streams), int(per), int(storm), int(rounds)
text = open(source).read()
# The first loader holds the streams of the storm; the rest share the others.
sizes = [min(storm, streams, per)]
left = streams - sizes[0]
while left > 0:
    sizes.append(min(per, left))
    left -= sizes[-1]
loaders = []
for n in sizes:
    loaders.append(subprocess.Popen(
        [load, "--streams", str(n), "--connect", ports, "--path", "/api/v4/push?pids=60"],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1))
for p in loaders:
    line = p.stdout.readline().split()
    if not line or line[0] != "ready":
        raise SystemExit("a loader did not get its streams up")
rss_streams = engine_rss_kb()
ticks_before = engine_ticks()

version = 1
def publish():
    global version
    version += 1
    if direct == "1":
        # Straight to the module's publisher: the engine alone, without the service's part.
        body = json.dumps({"attrs": {"action": "pellix_cmd"}, "body": json.dumps(
            {"op": 2, "id": int(time.time() * 1e6), "data": {"pid": 60, "ver": version}})})
        urllib.request.urlopen(urllib.request.Request(
            publisher + "/60", data=body.encode(), method="POST")).read()
        return
    body = text.replace("Welcome back", "Welcome back %d" % version).encode()
    urllib.request.urlopen(urllib.request.Request(
        "http://127.0.0.1:%s/admin/publish?project=60" % aport, data=body, method="POST",
        headers={"Authorization": "Bearer " + token})).read()

def tell(group, command):
    for p in group:
        p.stdin.write(command + "\n")
        p.stdin.flush()

def answers(group):
    return [p.stdout.readline().split() for p in group]

def mmm(values):
    values = sorted(values)
    return "%.1f / %.1f / %.1f" % (values[0], statistics.median(values), values[-1])

p50s, p99s, maxes, within500, within1000 = [], [], [], [], []
for _ in range(rounds):
    tell(loaders, "wait %d" % (version + 1))
    time.sleep(0.5)  # every loader is pumping its streams again
    start = time.time()
    publish()
    latencies = []
    for words in answers(loaders):
        for t in words[1:]:
            t = int(t)
            latencies.append(float("inf") if t < 0 else (t / 1e6 - start) * 1000)
    latencies.sort()
    n = len(latencies)
    p50s.append(latencies[n // 2])
    p99s.append(latencies[min(n - 1, int(n * 0.99))])
    maxes.append(latencies[-1])
    within500.append(100.0 * sum(1 for x in latencies if x <= 500) / n)
    within1000.append(100.0 * sum(1 for x in latencies if x <= 1000) / n)

ticks_rounds = engine_ticks() - ticks_before
group = loaders[:1]
tell(group, "cut")
answers(group)
publish()
time.sleep(0.5)  # the announcement is in the channels before the storm
start = time.time()
tell(group, "reconnect %d" % version)
back, held, lost = 0, 0, 0
for words in answers(group):
    back = max(back, int(words[1]) / 1e6 - start)
    held = max(held, int(words[3]) / 1e6 - start)
    lost += int(words[5])
tell(loaders, "count")
repeated = sum(int(words[1]) for words in answers(loaders))
for p in loaders:
    p.stdin.close()

print("## push through nchan + Redis, two nodes (%s, %d rounds, %s)" % (
    time.strftime("%Y-%m-%dT%H:%MZ", time.gmtime()), rounds,
    "published to nchan directly" if direct == "1" else "published through kpellix-server"))
print()
print("| figure | min / median / max |")
print("|---|---|")
print("| %d streams: p50 from the publish (ms) | %s |" % (streams, mmm(p50s)))
print("| %d streams: p99 (ms) | %s |" % (streams, mmm(p99s)))
print("| %d streams: last stream (ms) | %s |" % (streams, mmm(maxes)))
print("| share within 500 ms (%%) | %s |" % mmm(within500))
print("| share within 1 s (%%) | %s |" % mmm(within1000))
print("| engine memory per stream (KiB, nginx + Redis RSS) | %.2f |" % (
    (rss_streams - rss_before) / float(streams)))
print("| engine CPU per delivered message (µs, nginx + Redis) | %.2f |" % (
    ticks_rounds * 1e6 / os.sysconf("SC_CLK_TCK") / float(rounds * streams)))
print()
print("Reconnect storm: %d streams cut at once, one version published meanwhile: all open "
      "again after %.1f s, all holding it after %.1f s; %d lost it; %d events repeated "
      "(any stream, whole run)." % (sizes[0], back, held, lost, repeated))
PY
