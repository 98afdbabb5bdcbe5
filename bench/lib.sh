# Shared by the benchmark scripts: source it, do not run it.

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# start_nginx DIR BYTES: nginx in the foreground on a free loopback port,
# serving a file "data" of BYTES bytes from DIR/www, with everything it
# writes kept under DIR. Sets nginx_port and nginx_pid; waits until it serves.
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
  }
}
CONF
  "$bin" -p "$dir" -c "$dir/nginx.conf" -g 'daemon off;' &
  nginx_pid=$!
  local _
  for _ in $(seq 100); do
    curl -fs "http://127.0.0.1:$nginx_port/data" >/dev/null 2>&1 && return 0
    sleep 0.05
  done
  echo "nginx did not start" >&2
  return 1
}

# stop_child PID: ends a background child and reaps it; nothing for "".
# Its non-zero status after the kill is expected, so it never fails.
stop_child() {
  [ -n "$1" ] || return 0
  kill "$1" 2>/dev/null
  wait "$1" 2>/dev/null
  return 0
}
