#!/usr/bin/env bash
# Installs a build with `cmake --install` and checks the result the way a user meets it.
#   prefix   into a fresh prefix: exactly the build's files (the completions included), and serve
#            started the way its unit starts it serves the real dashboard, as it does started in
#            a directory where another user planted a page
#   destdir  staged under DESTDIR: everything lands in the stage, and the units name the prefix
#   units    systemd-analyze verify passes on the installed units, the manual page included
# Usage: install_test.sh MODE BUILD_DIR SOURCE_DIR
set -euo pipefail
mode=$1 build=$2 src=$3

readonly UNITS=(kestrold-serve.service kestrold-watch.service kestrold-maintain.service
  kestrold-maintain.timer)
# Where bash-completion and zsh's Debian packaging look for a command's completion, under the
# prefix.
readonly BASH_COMPLETION=share/bash-completion/completions/kestrold
readonly ZSH_COMPLETION=share/zsh/vendor-completions/_kestrold
# Every wait for the server is bounded by this, generous for a loaded machine under sanitizers.
readonly SERVE_WAIT_SECONDS=60
readonly PORT_ATTEMPTS=20
readonly SKIP_STATUS=77

work=$(mktemp -d "${TMPDIR:-/tmp}/kestrold-install.XXXXXX")
serve_pid=
cleanup() {
  if [ -n "$serve_pid" ]; then
    kill "$serve_pid" 2>/dev/null || true
    wait "$serve_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# install_into PREFIX [DESTDIR]
install_into() {
  DESTDIR=${2:-} cmake --install "$build" --prefix "$1" >"$work/install.log" 2>&1 ||
    fail "cmake --install: $(cat "$work/install.log")"
}

# unit_values FILE KEY: the value of every KEY= line of a unit file, one a line.
unit_values() {
  sed -n "s/^$2=//p" "$1"
}

# check_installed STAGE PREFIX: the files under STAGE are exactly those an install to PREFIX
# puts there (STAGE is the DESTDIR, or empty), they are the build's own, and the units name
# PREFIX without the stage.
check_installed() {
  local stage=$1 prefix=$2 root unit
  root=$stage$prefix
  {
    printf '%s\n' "$root/bin/kestrold" "$root/share/man/man1/kestrold.1" \
      "$root/share/kestrold/src/kestrold/dashboard.html" "$root/$BASH_COMPLETION" \
      "$root/$ZSH_COMPLETION"
    for unit in "${UNITS[@]}"; do echo "$root/lib/systemd/user/$unit"; done
  } | sort >"$work/expected"
  find "${stage:-$prefix}" -type f -o -type l | sort >"$work/installed"
  diff -u "$work/expected" "$work/installed" >&2 || fail "the installed files differ from the expected ones"
  [ -x "$root/bin/kestrold" ] || fail "$root/bin/kestrold is not executable"
  cmp "$build/kestrold" "$root/bin/kestrold" || fail "the installed binary is not the build's"
  cmp "$src/doc/kestrold.1" "$root/share/man/man1/kestrold.1" || fail "manual page differs"
  cmp "$src/src/kestrold/dashboard.html" "$root/share/kestrold/src/kestrold/dashboard.html" ||
    fail "dashboard page differs"
  cmp "$src/completions/kestrold.bash" "$root/$BASH_COMPLETION" || fail "bash completion differs"
  cmp "$src/completions/_kestrold" "$root/$ZSH_COMPLETION" || fail "zsh completion differs"
  for unit in "${UNITS[@]}"; do
    ! grep -n '@' "$root/lib/systemd/user/$unit" >&2 || fail "$unit holds an unreplaced variable"
    if [ -n "$stage" ] && grep -n -F -- "$stage" "$root/lib/systemd/user/$unit" >&2; then
      fail "$unit names the stage"
    fi
    while read -r program _; do
      program=${program#-}  # "-": a step whose failure stops nothing after it
      [ "$program" = "$prefix/bin/kestrold" ] || fail "$unit runs $program, not $prefix/bin/kestrold"
    done < <(unit_values "$root/lib/systemd/user/$unit" ExecStart)
  done
  [ "$(unit_values "$root/lib/systemd/user/kestrold-serve.service" WorkingDirectory)" = \
    "$prefix/share/kestrold" ] || fail "kestrold-serve.service does not run in $prefix/share/kestrold"
  # Relative roots are resolved against watch's working directory: the user's home.
  [ "$(unit_values "$root/lib/systemd/user/kestrold-watch.service" WorkingDirectory)" = "~" ] ||
    fail "kestrold-watch.service does not run in the user's home directory"
  [ "$(unit_values "$root/lib/systemd/user/kestrold-watch.service" ExecStart | awk '{print $2}')" = \
    watch ] || fail "kestrold-watch.service does not run watch"
  [ "$(unit_values "$root/lib/systemd/user/kestrold-maintain.service" ExecStart |
    awk '{print $2}' | paste -sd' ')" = "purge gc pack sync" ] ||
    fail "kestrold-maintain.service does not run purge, gc, pack and sync in turn"
}

# start_serve_as_unit UNIT_FILE HOME: runs the unit's command in its working directory, as the
# service manager would, on a free loopback port; sets port and serve_pid.
start_serve_as_unit() {
  local unit=$1 home=$2
  read -r -a command <<<"$(unit_values "$unit" ExecStart)"
  start_serve "$(unit_values "$unit" WorkingDirectory)" "$home" "${command[@]}"
}

# start_serve DIR HOME COMMAND...: runs the command in DIR on a free loopback port; sets port and
# serve_pid.
start_serve() {
  local dir=$1 home=$2 attempt line
  shift 2
  local command=("$@")
  mkdir -p "$home/config"
  for ((attempt = 0; attempt < PORT_ATTEMPTS; attempt++)); do
    port=$((20000 + (RANDOM * 32768 + RANDOM) % 40000))
    printf '[server]\nhost = "127.0.0.1"\nport = %d\n' "$port" >"$home/config/config.toml"
    (cd "$dir" && KESTROLD_HOME=$home exec "${command[@]}" >"$work/serve.out" 2>"$work/serve.err") &
    serve_pid=$!
    for ((i = 0; i < SERVE_WAIT_SECONDS * 10; i++)); do
      line=$(head -n 1 "$work/serve.out" 2>/dev/null || true)
      [ "$line" = "serve 127.0.0.1:$port" ] && return 0
      kill -0 "$serve_pid" 2>/dev/null || break
      sleep 0.1
    done
    if kill -0 "$serve_pid" 2>/dev/null; then
      fail "serve did not say it listens within ${SERVE_WAIT_SECONDS} s: $(cat "$work/serve.out" "$work/serve.err")"
    fi
    # Exit status 1 without a line: another process took the port; try another.
    wait "$serve_pid" && status=0 || status=$?
    serve_pid=
    [ "$status" -eq 1 ] && [ ! -s "$work/serve.out" ] ||
      fail "serve exited with $status: $(cat "$work/serve.out" "$work/serve.err")"
  done
  fail "no free port in $PORT_ATTEMPTS attempts"
}

case $mode in
prefix)
  prefix=$work/prefix
  install_into "$prefix"
  check_installed "" "$prefix"
  command -v curl >/dev/null || fail "curl is not installed"
  start_serve_as_unit "$prefix/lib/systemd/user/kestrold-serve.service" "$work/home"
  for path in / /dashboard; do
    curl -sS --max-time "$SERVE_WAIT_SECONDS" -o "$work/page" "http://127.0.0.1:$port$path" ||
      fail "GET $path failed"
    cmp "$src/src/kestrold/dashboard.html" "$work/page" ||
      fail "GET $path did not answer with the installed dashboard page"
  done
  [ "$(curl -sS --max-time "$SERVE_WAIT_SECONDS" "http://127.0.0.1:$port/api/health")" = \
    '{"ok":true}' ] || fail "/api/health"
  kill "$serve_pid"
  wait "$serve_pid" || true
  serve_pid=
  # Started anywhere else, it finds the installed page from its own bin/, and passes over a page
  # planted in a directory every user may write, saying so.
  mkdir -p "$work/shared/src/kestrold"
  chmod 1777 "$work/shared"
  echo '<script>planted</script>' >"$work/shared/src/kestrold/dashboard.html"
  start_serve "$work/shared" "$work/home" "$prefix/bin/kestrold" serve
  curl -sS --max-time "$SERVE_WAIT_SECONDS" -o "$work/page" "http://127.0.0.1:$port/" ||
    fail "GET / failed"
  cmp "$src/src/kestrold/dashboard.html" "$work/page" ||
    fail "serve started in $work/shared did not answer with the installed dashboard page"
  page=src/kestrold/dashboard.html
  said="kestrold: serve: serving $prefix/share/kestrold/$page, not the working directory's $page:"
  said+=" $work/shared: writable by group or others (mode 1777)"
  grep -qxF "$said" "$work/serve.err" ||
    fail "serve did not say which page it serves: $(cat "$work/serve.err")"
  ;;
destdir)
  # A prefix that does not exist and must not come to exist: only the stage is written.
  prefix=$work/final
  install_into "$prefix" "$work/stage"
  [ ! -e "$prefix" ] || fail "DESTDIR install wrote to the prefix itself"
  check_installed "$work/stage" "$prefix"
  ;;
units)
  command -v systemd-analyze >/dev/null || fail "systemd-analyze is not installed (package systemd)"
  prefix=$work/prefix
  install_into "$prefix"
  # No user manager runs in a container: give the user mode a runtime directory of its own, and
  # find out with a unit that is surely valid which mode works here at all.
  mkdir -m 700 "$work/runtime" "$work/user"
  printf '[Unit]\nDescription=probe\n\n[Service]\nExecStart=/bin/true\n' >"$work/probe.service"
  verify=()
  probe_failures=
  for manager in --user --system; do
    if out=$(XDG_RUNTIME_DIR=$work/runtime HOME=$work/user \
      systemd-analyze verify "$manager" "$work/probe.service" 2>&1) && [ -z "$out" ]; then
      verify=(systemd-analyze verify "$manager")
      break
    fi
    probe_failures+="systemd-analyze verify $manager: $out"$'\n'
  done
  if [ ${#verify[@]} -eq 0 ]; then
    echo "SKIP: systemd-analyze cannot verify even a trivial unit here:" >&2
    echo "$probe_failures" >&2
    exit "$SKIP_STATUS"
  fi
  # MANPATH makes the Documentation= check find the page this install put in share/man.
  units=()
  for unit in "${UNITS[@]}"; do units+=("$prefix/lib/systemd/user/$unit"); done
  if ! out=$(MANPATH=$prefix/share/man XDG_RUNTIME_DIR=$work/runtime HOME=$work/user \
    "${verify[@]}" "${units[@]}" 2>&1) || [ -n "$out" ]; then
    fail "${verify[*]}: $out"
  fi
  # verify does not look for the unit a timer starts.
  [ -f "$prefix/lib/systemd/user/kestrold-maintain.service" ] ||
    fail "kestrold-maintain.timer has no kestrold-maintain.service beside it"
  ;;
*)
  fail "unknown mode $mode"
  ;;
esac
echo "ok: install $mode"
