# A private PostgreSQL server in a folder, for tests and benchmarks: source
# this file, then
#   private_postgres_start DIR   # initdb + pg_ctl start; sets PG_CONNINFO, PG_BINDIR
#   private_postgres_stop DIR
# The server listens on a Unix socket in DIR only (no TCP). It refuses to run
# as root, so as root it runs as nobody, who must be able to reach DIR. private_postgres_start returns 77
# when the server's programs are not installed.

# The server's programs: where pg_config says, else Debian's layout.
private_postgres_bindir() {
  if command -v pg_config >/dev/null && [ -x "$(pg_config --bindir)/initdb" ]; then
    pg_config --bindir
    return
  fi
  local d found=""
  for d in /usr/lib/postgresql/*/bin; do [ -x "$d/initdb" ] && found=$d; done
  echo "$found"
}

private_postgres_as_server() {
  if [ "$(id -u)" = 0 ]; then
    setpriv --reuid=nobody --regid=nogroup --clear-groups -- "$@"
  else
    "$@"
  fi
}

private_postgres_start() {
  local dir=$1
  PG_BINDIR=$(private_postgres_bindir)
  if [ -z "$PG_BINDIR" ] || [ ! -x "$PG_BINDIR/pg_ctl" ] || [ ! -x "$PG_BINDIR/psql" ]; then
    return 77
  fi
  chmod 755 "$dir"
  mkdir -p "$dir/data" "$dir/socket"
  [ "$(id -u)" = 0 ] && chown nobody:nogroup "$dir/data" "$dir/socket"
  private_postgres_as_server "$PG_BINDIR/initdb" -D "$dir/data" -U etabul -A trust -E UTF8 \
    --locale=C --no-sync >"$dir/initdb.log" 2>&1 || { cat "$dir/initdb.log"; return 1; }
  private_postgres_as_server "$PG_BINDIR/pg_ctl" -D "$dir/data" -l "$dir/socket/server.log" \
    -w -t 60 -o "-c listen_addresses='' -k $dir/socket -c fsync=off" start >/dev/null ||
    { cat "$dir/socket/server.log"; return 1; }
  PG_CONNINFO="host=$dir/socket user=etabul dbname=postgres"
}

private_postgres_stop() {
  [ -n "${PG_BINDIR:-}" ] || return 0
  private_postgres_as_server "$PG_BINDIR/pg_ctl" -D "$1/data" -m fast -w stop >/dev/null 2>&1 ||
    private_postgres_as_server "$PG_BINDIR/pg_ctl" -D "$1/data" -m immediate stop >/dev/null 2>&1 ||
    true
}
