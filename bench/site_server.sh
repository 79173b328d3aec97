#!/usr/bin/env bash
# Serves one folder with a site server (through quorvel-harness) and with nginx (one
# worker), and prints requests per second and p99 latency for a 1 KiB and a 100 KiB
# file, side by side, as measured by wrk.
#
#   bash bench/site_server.sh [seconds per run, default 10] [connections, default 32]
#
# Needs a build (scripts/build) and Debian's nginx-light and wrk (scripts/setup).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
secs=${1:-10}
conns=${2:-32}
harness="${QUORVEL_BUILD:-$here/build}/quorvel-harness"
site_port=25001
nginx_port=25101
cid=bafybeibenchbenchbenchbenchbenchbenchbenchbenchbenchbench

for tool in "$harness" nginx wrk curl; do
  command -v "$tool" >/dev/null 2>&1 || { echo "missing: $tool" >&2; exit 1; }
done

work=$(mktemp -d /tmp/quorvel-bench-XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

site="$work/data/sites/$cid"
mkdir -p "$site" "$work/nginx/logs"
echo '<!doctype html><title>bench</title>' > "$site/index.html"
head -c 1024 /dev/urandom > "$site/1k.bin"
head -c 102400 /dev/urandom > "$site/100k.bin"
printf '{\n  "bench": {\n    "port": %d,\n    "cid": "%s"\n  }\n}' "$site_port" "$cid" > "$work/data/sites/sites.json"
chmod -R a+rX "$work"  # nginx's worker may run as another user

# The harness serves the recorded site at start-up; its standard input stays open.
mkfifo "$work/stdin"
"$harness" --data "$work/data" --site-ports "$site_port-$((site_port + 9))" < "$work/stdin" > "$work/harness.out" 2>&1 &
pids+=($!)
exec 3>"$work/stdin"

cat > "$work/nginx/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  server {
    listen 127.0.0.1:$nginx_port;
    root $site;
  }
}
CONF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
pids+=($!)

for url in "http://127.0.0.1:$site_port/1k.bin" "http://127.0.0.1:$nginx_port/1k.bin"; do
  for _ in $(seq 100); do curl -sf -o /dev/null "$url" && break; sleep 0.1; done
  curl -sf -o /dev/null "$url" || { echo "no answer from $url" >&2; cat "$work/harness.out" >&2; exit 1; }
done

# Prints "<requests per second> <p99 latency>" for one URL.
measure() {
  local out rps p99
  out=$(wrk -t2 -c"$conns" -d"${secs}s" --latency "$1")
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  echo "$rps $p99"
}

echo "wrk: $secs s per run, $conns connections, 2 threads; nginx with one worker"
printf '%-10s %18s %14s %18s %14s\n' file "site server req/s" "p99" "nginx req/s" "p99"
for file in 1k.bin 100k.bin; do
  read -r s_rps s_p99 < <(measure "http://127.0.0.1:$site_port/$file")
  read -r n_rps n_p99 < <(measure "http://127.0.0.1:$nginx_port/$file")
  printf '%-10s %18s %14s %18s %14s\n' "$file" "$s_rps" "$s_p99" "$n_rps" "$n_p99"
done
