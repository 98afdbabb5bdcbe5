# Shared by the benchmark scripts: source it, do not run it.

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# start_nginx DIR BYTES: nginx in the foreground on a free loopback port,
# serving a file "data" of BYTES bytes from DIR/www (stock settings: no
# sendfile) and taking POST bodies at /upload, with everything it writes kept
# under DIR. Sets nginx_port and nginx_pid; waits until it serves.
start_nginx() {
  local dir=$1 bytes=$2
  local bin
  bin=$(command -v nginx || echo /usr/sbin/nginx)
  mkdir -p "$dir/www" "$dir/logs"
  head -c "$bytes" /dev/zero | tr '\0' 'x' >"$dir/www/data"
  nginx_port=$(free_port)
  cat >"$dir/nginx.conf" <<CONF
worker_processes auto;
user root;
pid $dir/nginx.pid;
error_log $dir/logs/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $dir/body;
  proxy_temp_path $dir/proxy;
  fastcgi_temp_path $dir/fastcgi;
  uwsgi_temp_path $dir/uwsgi;
  scgi_temp_path $dir/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    location / { root $dir/www; }
    # Receives a body whole into memory, then answers 200: the proxy reads
    # the complete request body before it asks the upstream, which gets none.
    location = /upload {
      client_max_body_size 128m;
      client_body_buffer_size 128m;
      proxy_pass_request_body off;
      proxy_set_header Content-Length "";
      proxy_pass http://127.0.0.1:$nginx_port/sink;
    }
    location = /sink { return 200; }
  }
}
CONF
  "$bin" -p "$dir" -c "$dir/nginx.conf" -g 'daemon off;' &
  nginx_pid=$!
  local _
  for _ in $(seq 100); do
    curl -fs --max-time 2 "http://127.0.0.1:$nginx_port/data" >/dev/null 2>&1 && return 0
    sleep 0.05
  done
  echo "nginx did not start" >&2
  return 1
}

# stop_child PID: ends a background child and reaps it; nothing for "".
# Its non-zero status after the kill is expected, so it never fails.
stop_child() {
  [ -n "$1" ] || return 0
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
  return 0
}

# make_vaultcases DIR N: vaultcases DIR/vc0 .. DIR/vc(N-1) with the
# identifiers vc0 .. vc(N-1).
make_vaultcases() {
  local i
  for i in $(seq 0 $(($2 - 1))); do
    mkdir -p "$1/vc$i/metadata2"
    printf 'vc%d' "$i" >"$1/vc$i/metadata2/id"
  done
}

# start_ostrel HOME VCDIR [OPTION...]: the service from $BUILD on a free
# loopback port, with HOME as its home and VCDIR registered, its output
# thrown away. Sets ostrel_port and ostrel_pid; waits until it answers.
start_ostrel() {
  local home=$1 vcdir=$2 code _
  shift 2
  mkdir -p "$home/config"
  printf '{"directories":["%s"]}' "$vcdir" >"$home/config/ostrel.json"
  ostrel_port=$(free_port)
  HALVEX_HOME="$home" "$BUILD/ostrel" -port="$ostrel_port" "$@" >/dev/null 2>&1 &
  ostrel_pid=$!
  for _ in $(seq 200); do
    code=$(curl -s --max-time 2 -o /dev/null -w '%{http_code}' "http://127.0.0.1:$ostrel_port/list" || true)
    [ "$code" != 000 ] && return 0
    kill -0 "$ostrel_pid" 2>/dev/null || break
    sleep 0.05
  done
  echo "ostrel did not start" >&2
  return 1
}

# wrk_script FILE METHOD BODYFILE [HEADER...]: a wrk script sending METHOD
# with the bytes of BODYFILE ("" for none) and the given "Name: value"
# headers on every request. At the end it prints "MEAN_US <mean latency>
# <completed requests>" and reports replies that were not 2xx or 3xx on standard error.
wrk_script() {
  local file=$1 method=$2 body=$3 h
  shift 3
  {
    echo "wrk.method = \"$method\""
    if [ -n "$body" ]; then
      echo "local f = assert(io.open(\"$body\", \"rb\"))"
      echo 'wrk.body = f:read("*a")'
      echo 'f:close()'
    fi
    for h in "$@"; do
      echo "wrk.headers[\"${h%%: *}\"] = \"${h#*: }\""
    done
    cat <<'LUA'
function done(summary, latency, requests)
  io.write(string.format("MEAN_US %.1f %d\n", latency.mean, summary.requests))
  local e = summary.errors
  if e.status + e.connect + e.read + e.write + e.timeout > 0 then
    io.stderr:write(string.format("wrk: %d not 2xx/3xx, %d connect, %d read, %d write, %d timeout errors\n",
      e.status, e.connect, e.read, e.write, e.timeout))
  end
end
LUA
  } >"$file"
}

# Requests per second, and mean latency (µs) with its request count, out of
# wrk's output.
wrk_rate() { awk '/^Requests\/sec:/{print $2}'; }
wrk_mean_us() { awk '/^MEAN_US/{print $2, $3}'; }
mean() { awk '{ s += $1; n++ } END { printf "%.1f", s / n }'; }
# Lines "<mean> <count>": the mean over all counted items; fails on none.
weighted_mean() {
  awk '{ s += $1 * $2; n += $2 } END { if (n == 0) exit 1; printf "%.1f", s / n }'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

# slice_seconds DURATION ROUNDS: whole seconds per round, at least 1.
slice_seconds() {
  awk -v d="${1%s}" -v r="$2" 'BEGIN { s = d / r; if (s < 1) s = 1; printf "%d", s }'
}
