#!/usr/bin/env bash
# Serves one folder with a site server and with the name server (through quorvel-harness)
# and with nginx (one worker), and prints, for a 1 KiB and a 100 KiB file, requests per
# second, CPU time per request of the serving process and p99 latency as wrk measures
# them: three runs of each, medians, and each server's ratio against nginx in the same run.
# Then: launch to the name server accepting, the native process's anonymous memory after
# 10 s idle, and how long quitting takes after the node has exited.
#
#   bash bench/site_server.sh [seconds per run, default 5] [connections, default 32]
#
# Needs a build (scripts/build) and Debian's nginx-light, wrk and python3 (scripts/setup).
# The application's own start (under Xvfb) is measured when build/quorvel, xvfb-run and
# dbus-run-session are there.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
secs=${1:-5}
conns=${2:-32}
build="${QUORVEL_BUILD:-$here/build}"
harness="$build/quorvel-harness"
site_port=25001
name_port=25051
nginx_port=25101
cid=bafybeibenchbenchbenchbenchbenchbenchbenchbenchbenchbench

for tool in "$harness" nginx wrk curl python3; do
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
QUORVEL_NAME_LISTEN="127.0.0.1:$name_port" QUORVEL_NODE_PORT=25151 HOME="$work" \
  "$harness" --data "$work/data" --site-ports "$site_port-$((site_port + 9))" < "$work/stdin" > "$work/harness.out" 2>&1 &
harness_pid=$!
pids+=($harness_pid)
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
nginx_master=$!
pids+=($nginx_master)

for url in "http://127.0.0.1:$site_port/1k.bin" "http://127.0.0.1:$nginx_port/1k.bin" "http://127.0.0.1:$name_port/1k.bin"; do
  for _ in $(seq 100); do curl -sf -o /dev/null -H "Host: bench.localhost" "$url" && break; sleep 0.1; done
  curl -sf -o /dev/null -H "Host: bench.localhost" "$url" || { echo "no answer from $url" >&2; cat "$work/harness.out" >&2; exit 1; }
done
nginx_worker=$(pgrep -P "$nginx_master" | head -1)

ticks=$(getconf CLK_TCK)
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

# Prints "<requests per second> <µs of CPU per request> <p99 in ms>" for one URL, the CPU
# being that of process `pid` while wrk ran.
measure() {
  local url=$1 pid=$2 out before after requests rps p99
  before=$(cpu_ticks "$pid")
  out=$(wrk -t2 -c"$conns" -d"${secs}s" --latency -H "Host: bench.localhost" "$url")
  after=$(cpu_ticks "$pid")
  requests=$(awk '/requests in/ {print $1}' <<<"$out")
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {v=$2; if (v ~ /us$/) {sub(/us$/,"",v); v/=1000} else if (v ~ /ms$/) {sub(/ms$/,"",v)} else if (v ~ /s$/) {sub(/s$/,"",v); v*=1000}; print v}' <<<"$out")
  awk -v r="$rps" -v t=$((after - before)) -v hz="$ticks" -v n="$requests" -v p="$p99" \
    'BEGIN {printf "%.0f %.1f %.3f\n", r, (n > 0 ? t / hz * 1e6 / n : 0), p}'
}

url_of() {
  case $1 in
    site) echo "http://127.0.0.1:$site_port/$2" ;;
    name) echo "http://127.0.0.1:$name_port/$2" ;;
    nginx) echo "http://127.0.0.1:$nginx_port/$2" ;;
  esac
}

median() { sort -g | awk '{v[NR]=$1} END {print v[int((NR + 1) / 2)]}'; }

echo "wrk: $secs s per run, $conns connections, 2 threads; nginx with one worker; 3 runs in turned orders after a warm-up, medians"
printf '%-9s %-12s %10s %10s %12s %10s %9s %9s\n' file server "req/s" "×nginx" "CPU µs/req" "×nginx" "p99 ms" "×nginx"
for file in 1k.bin 100k.bin; do
  declare -A rps=() cpu=() p99=()
  # One untimed round first, and each run in another order: this machine speeds up over
  # the first seconds of load, which would otherwise favour whichever server goes last.
  for server in site name nginx; do
    wrk -t2 -c"$conns" -d2s -H "Host: bench.localhost" "$(url_of $server $file)" >/dev/null
  done
  for order in "site name nginx" "name nginx site" "nginx site name"; do
    for server in $order; do
      pid=$harness_pid
      [ "$server" = nginx ] && pid=$nginx_worker
      read -r r c p < <(measure "$(url_of $server $file)" "$pid")
      rps[$server]+="$r "
      cpu[$server]+="$c "
      p99[$server]+="$p "
    done
  done
  for server in site name nginx; do
    mr=$(tr ' ' '\n' <<<"${rps[$server]}" | grep . | median)
    mc=$(tr ' ' '\n' <<<"${cpu[$server]}" | grep . | median)
    mp=$(tr ' ' '\n' <<<"${p99[$server]}" | grep . | median)
    nr=$(tr ' ' '\n' <<<"${rps[nginx]}" | grep . | median)
    nc=$(tr ' ' '\n' <<<"${cpu[nginx]}" | grep . | median)
    np=$(tr ' ' '\n' <<<"${p99[nginx]}" | grep . | median)
    awk -v f="$file" -v s="$server" -v r="$mr" -v c="$mc" -v p="$mp" -v nr="$nr" -v nc="$nc" -v np="$np" \
      'BEGIN {printf "%-9s %-12s %10.0f %10.2f %12.1f %10.2f %9.3f %9.2f\n", f, s, r, r / nr, c, c / nc, p, (np > 0 ? p / np : 0)}'
  done
  unset rps cpu p99
done

# Start, idle memory and stop of the native side without windows (the harness), and of
# the application under Xvfb when it is built: three launches each, medians.
python3 - "$build" <<'PY'
import os, select, socket, subprocess, sys, tempfile, time

build = sys.argv[1]

def accepting(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=0.05).close()
        return True
    except OSError:
        return False

def anon_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("RssAnon:"):
                return int(line.split()[1])
    return 0

def node_child(pid):
    for _ in range(400):
        try:
            with open(f"/proc/{pid}/task/{pid}/children") as f:
                for c in f.read().split():
                    with open(f"/proc/{c}/comm") as g:
                        if g.read().strip() == "zel":
                            return int(c)
        except OSError:
            pass
        time.sleep(0.025)
    return None

def once(argv, env, stop, port, node_port):
    env = dict(os.environ, **env, QUORVEL_NAME_LISTEN=f"127.0.0.1:{port}", QUORVEL_NODE_PORT=str(node_port))
    began = time.monotonic()
    p = subprocess.Popen(argv, env=env, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    while not accepting(port):
        if p.poll() is not None or time.monotonic() - began > 20:
            p.kill()
            return None
        time.sleep(0.002)
    launch = (time.monotonic() - began) * 1000
    node = node_child(p.pid)
    time.sleep(10)
    anon = anon_kib(p.pid) / 1024
    if node is None:
        stop(p)
        p.wait()
        return launch, anon, None
    node_fd = os.pidfd_open(node)
    stop(p)
    select.select([node_fd], [], [], 130)
    node_gone = time.monotonic()
    p.wait()
    os.close(node_fd)
    return launch, anon, (time.monotonic() - node_gone) * 1000

def median(values):
    values = sorted(values)
    return values[(len(values) - 1) // 2]

# Three launches; medians.
def measure(label, argv, env, stop):
    runs = []
    for i in range(3):
        home = tempfile.mkdtemp(prefix="quorvel-bench-home-")
        os.makedirs(os.path.join(home, "data"))
        # Ports of its own each time: nothing of an earlier launch can answer for it.
        port = 25061 + i + (3 if label == "application" else 0)
        run = once([a.replace("{home}", home) for a in argv], {k: v.replace("{home}", home) for k, v in env.items()}, stop,
                   port, port + 100)
        if run is None:
            print(f"{label}: the name server never accepted")
            return
        runs.append(run)
    line = (f"{label}: launch to name server accepting {median([r[0] for r in runs]):.0f} ms; "
            f"anonymous memory after 10 s idle {median([r[1] for r in runs]):.1f} MB")
    quits = [r[2] for r in runs if r[2] is not None]
    print(line + (f"; quit returned {median(quits):.0f} ms after the node's exit" if quits else "; no node child"))

measure("harness", [os.path.join(build, "quorvel-harness"), "--data", "{home}/data"], {"HOME": "{home}"},
        lambda p: p.stdin.close())
app = os.path.join(build, "quorvel")
if os.path.exists(app) and os.environ.get("DISPLAY"):
    measure("application", [app], {"HOME": "{home}", "XDG_CONFIG_HOME": "{home}/config", "XDG_DATA_HOME": "{home}/share",
                                   "XDG_CACHE_HOME": "{home}/cache"}, lambda p: p.terminate())
PY
