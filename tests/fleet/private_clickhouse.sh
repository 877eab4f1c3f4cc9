# Private ClickHouse servers in folders, for tests and benchmarks: source this
# file, then
#   private_clickhouse_start DIR HTTP_PORT TCP_PORT [CLUSTER_TCP_PORT...]
#   private_clickhouse_stop DIR
#   private_clickhouse_ports N   # prints N free ports, each with the next one free too
# Each server keeps its data, logs and configuration in DIR and listens on
# 127.0.0.1 and 127.0.0.2 only (the loader compresses what it sends to the
# second, which it does not take for this machine). With CLUSTER_TCP_PORTs the server knows a cluster "fleet"
# of one shard per port (on this machine). Users: default (no password) and
# etabul, whose password is $CH_PASSWORD when it is set. private_clickhouse_start
# returns 77 when the server's programs are not installed.

private_clickhouse_start() {
  local dir=$1 http=$2 tcp=$3
  shift 3
  if ! command -v clickhouse-server >/dev/null || ! command -v clickhouse-client >/dev/null; then
    return 77
  fi
  mkdir -p "$dir/data/tmp" "$dir/log" "$dir/user_files"
  local shards="" port
  for port in "$@"; do
    shards+="<shard><replica><host>127.0.0.1</host><port>$port</port></replica></shard>"
  done
  cat >"$dir/config.xml" <<XML
<?xml version="1.0"?>
<yandex>
  <logger><level>warning</level><log>$dir/log/server.log</log>
    <errorlog>$dir/log/error.log</errorlog><console>0</console></logger>
  <http_port>$http</http_port>
  <tcp_port>$tcp</tcp_port>
  <interserver_http_port>$((tcp + 1))</interserver_http_port>
  <listen_host>127.0.0.1</listen_host>
  <listen_host>127.0.0.2</listen_host>
  <path>$dir/data/</path>
  <tmp_path>$dir/data/tmp/</tmp_path>
  <user_files_path>$dir/user_files/</user_files_path>
  <format_schema_path>$dir/data/format_schemas/</format_schema_path>
  <users_config>$dir/users.xml</users_config>
  <default_profile>default</default_profile>
  <default_database>default</default_database>
  <timezone>UTC</timezone>
  <mark_cache_size>268435456</mark_cache_size>
  <uncompressed_cache_size>268435456</uncompressed_cache_size>
  <max_concurrent_queries>50</max_concurrent_queries>
  <remote_servers><fleet>$shards</fleet></remote_servers>
</yandex>
XML
  cat >"$dir/users.xml" <<XML
<?xml version="1.0"?>
<yandex>
  <profiles><default><max_memory_usage>4000000000</max_memory_usage></default></profiles>
  <users>
    <default><password></password><networks><ip>127.0.0.0/8</ip><ip>::1</ip></networks>
      <profile>default</profile><quota>default</quota></default>
    <etabul><password>${CH_PASSWORD:-}</password><networks><ip>127.0.0.0/8</ip><ip>::1</ip></networks>
      <profile>default</profile><quota>default</quota></etabul>
  </users>
  <quotas><default><interval><duration>3600</duration><queries>0</queries><errors>0</errors>
    <result_rows>0</result_rows><read_rows>0</read_rows><execution_time>0</execution_time>
  </interval></default></quotas>
</yandex>
XML
  clickhouse-server --config-file="$dir/config.xml" --pid-file="$dir/server.pid" \
    >"$dir/log/stdout.log" 2>&1 &
  echo $! >"$dir/server.process"
  local i
  for ((i = 0; i < 600; i++)); do
    if clickhouse-client --host 127.0.0.1 --port "$tcp" --query "SELECT 1" >/dev/null 2>&1; then
      return 0
    fi
    if ! kill -0 "$(cat "$dir/server.process")" 2>/dev/null; then
      cat "$dir/log/stdout.log" "$dir/log/error.log" 2>/dev/null | tail -20
      return 1
    fi
    sleep 0.1
  done
  echo "the ClickHouse server in $dir did not start"
  return 1
}

private_clickhouse_stop() {
  local dir=$1 pid i
  [ -f "$dir/server.process" ] || return 0
  pid=$(cat "$dir/server.process")
  kill "$pid" 2>/dev/null || return 0
  for ((i = 0; i < 300; i++)); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  kill -9 "$pid" 2>/dev/null || true
}

# Free ports: nothing answers on them (the interserver port is the TCP
# port + 1, so each port's next one is checked as well).
private_clickhouse_ports() {
  local n=$1 found=0 p
  while [ "$found" -lt "$n" ]; do
    p=$((20000 + RANDOM % 20000 * 2))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null &&
      ! (exec 3<>"/dev/tcp/127.0.0.1/$((p + 1))") 2>/dev/null; then
      echo "$p"
      found=$((found + 1))
    fi
  done
}
