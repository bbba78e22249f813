# Shared setup of the server benchmarks, sourced after ROOT, BUILD_DIR and SERVER are set:
#   bench_start NAME TOOL...   checks the tools and the build, makes $WORK (removed at exit,
#                              with every process in PIDS killed) and reads the build's
#                              cipher values into KEY, IV and SKV
#   bench_projects             project 60 (the sample versions) and 70 (10,000 modules, a
#                              third of them with a targeting rule) in $WORK/data
#   bench_ids FILTERS          $WORK/ids.body (the encrypted ids request) and $WORK/ids.lua
#                              (wrk's POST of it)
#   bench_free_port            a free TCP port on 127.0.0.1
#   bench_nginx_head WORKERS   writes the start of $WORK/nginx/nginx.conf, up to the http
#                              block's shared settings (the caller appends the rest of it)

bench_start() {
  local name=$1 tool
  shift
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "$name: $tool is missing" >&2; exit 2; }
  done
  [ -x "$SERVER" ] || { echo "$name: build first ($SERVER)" >&2; exit 2; }
  NGINX=$(command -v nginx || echo /usr/sbin/nginx)
  WORK=$(mktemp -d)
  PIDS=()
  trap bench_cleanup EXIT
  KEY=$(bench_value kCipherKey)
  IV=$(bench_value kCipherIv)
  SKV=$(bench_value kSkv)
}

bench_cleanup() {
  local pid
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}

bench_value() { sed -n "s/.*$1 *= *\"\([^\"]*\)\".*/\1/p" "$BUILD_DIR/generated/kpellix_servervalues.h"; }
bench_free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

bench_nginx_head() {
  mkdir -p "$WORK/nginx/tmp"
  local user=
  [ "$(id -u)" = 0 ] && user="user root;"
  cat > "$WORK/nginx/nginx.conf" <<CONF
$user
daemon off;
worker_processes $1;
worker_rlimit_nofile 8192;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $WORK/nginx/tmp/body;
  proxy_temp_path $WORK/nginx/tmp/proxy;
  fastcgi_temp_path $WORK/nginx/tmp/fastcgi;
  uwsgi_temp_path $WORK/nginx/tmp/uwsgi;
  scgi_temp_path $WORK/nginx/tmp/scgi;
  default_type application/octet-stream;
CONF
}

hex() { printf '%s' "$1" | od -An -tx1 | tr -d ' \n'; }

bench_projects() {
  mkdir -p "$WORK/data/60" "$WORK/data/70"
  cp "$ROOT"/examples/sample/60/[0-9].json "$WORK/data/60/"
  python3 - "$WORK/data/70/1.json" <<'PY'
import json, sys
modules = {}
for i in range(10000):
    m = {"attrs": "a", "value": str(i), "key": "k.%d" % i}
    if i % 3 == 1:
        m["target"] = {"attr": "channel", "eq": "beta"}
    elif i % 3 == 2:
        m["target"] = {"attr": "lang", "in": ["de", "fr"]}
    modules[str(100000 + i)] = m
json.dump({"modules": modules, "module_groups": {}, "i18n": {}}, open(sys.argv[1], "w"))
PY
}

bench_ids() {
  printf '{"filters":%s}' "$1" |
    openssl enc -aes-128-cbc -K "$(hex "$KEY")" -iv "$(hex "$IV")" > "$WORK/ids.body"
  cat > "$WORK/ids.lua" <<LUA
wrk.method = "POST"
local f = io.open("$WORK/ids.body", "rb")
wrk.body = f:read("*all")
f:close()
wrk.headers["Content-Type"] = "application/octet-stream"
LUA
}
