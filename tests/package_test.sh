#!/usr/bin/env bash
# Builds the Debian package with CPack from a Release build of its own (the tests' build carries
# sanitizer runtimes a package must not depend on), checks its control data and contents, unpacks
# it into a temporary root and runs the unpacked binary through a short session.
# Usage: package_test.sh SOURCE_DIR PACKAGE_BUILD_DIR
set -euo pipefail
src=$1 build=$2
. "$src/scripts/lib.sh"

work=$(mktemp -d "${TMPDIR:-/tmp}/kestrold-package.XXXXXX")
trap 'rm -rf "$work"' EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

for tool in cpack dpkg-deb dpkg-shlibdeps file objdump systemctl; do
  command -v "$tool" >/dev/null || fail "$tool is not installed"
done

# Niced, so that compiling does not starve the tests that run beside it.
configure_release "$build" || fail "cannot configure $build"
nice -n 10 cmake --build "$build" --target kestrold >"$build/build.log" 2>&1 ||
  fail "build failed: $(cat "$build/build.log")"
rm -f "$build"/kestrold_*.deb
(cd "$build" && nice -n 10 cpack -G DEB >cpack.log 2>&1) || fail "cpack failed: $(cat "$build/cpack.log")"
debs=("$build"/kestrold_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "cpack made no single kestrold_*.deb: ${debs[*]}"
deb=${debs[0]}

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[ -n "$version" ] || fail "no project version in $build/CMakeCache.txt"

# ---------------------------------------------------------------- control data

field() { dpkg-deb --field "$deb" "$1"; }
[ "$(field Package)" = kestrold ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version), not $version"
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || fail "Architecture: $(field Architecture)"
dpkg-deb --info "$deb" >"$work/info" || fail "dpkg-deb --info failed"
grep -q '^ Description: keep the history of files by content$' "$work/info" ||
  fail "no description: $(cat "$work/info")"
depends=$(field Depends)
echo "Depends: $depends"

# Every library the binary needs, or loads when a command needs it (named by the build), must
# come from a package the package depends on, and nothing of the sanitizers may be among them.
loaded=$(sed -n 's/^KESTROLD_LOADED_LIBRARIES:INTERNAL=//p' "$build/CMakeCache.txt" | tr ';' ' ')
[ -n "$loaded" ] || fail "$build/CMakeCache.txt names no library loaded at run time"
dpkg -x "$deb" "$work/root" || fail "dpkg -x failed"
bin=$work/root/usr/bin/kestrold
while read -r soname; do
  owner=$(dpkg -S "$soname" 2>/dev/null | awk -v lib="$soname" -F': ' '
    { n = split($2, parts, "/"); if (parts[n] == lib) { split($1, pkg, ":"); print pkg[1]; exit } }')
  [ -n "$owner" ] || fail "$soname, needed by the binary, belongs to no installed package"
  [[ ", $depends," == *", $owner "* || ", $depends," == *", $owner,"* ]] ||
    fail "$soname comes from $owner, which Depends does not name: $depends"
done < <(
  objdump -p "$bin" | awk '$1 == "NEEDED" { print $2 }'
  printf '%s\n' $loaded
)
[[ $depends != *asan* && $depends != *ubsan* ]] || fail "Depends names a sanitizer runtime: $depends"

# ---------------------------------------------------------------- contents

dpkg-deb --contents "$deb" >"$work/contents" || fail "dpkg-deb --contents failed"
awk '$1 !~ /^d/ { print $1, $2, $6 }' "$work/contents" | sort >"$work/files"
sort >"$work/expected" <<'EOF'
-rwxr-xr-x root/root ./usr/bin/kestrold
-rw-r--r-- root/root ./usr/share/man/man1/kestrold.1
-rw-r--r-- root/root ./usr/share/kestrold/src/kestrold/dashboard.html
-rw-r--r-- root/root ./usr/lib/systemd/user/kestrold-serve.service
-rw-r--r-- root/root ./usr/lib/systemd/user/kestrold-watch.service
-rw-r--r-- root/root ./usr/lib/systemd/user/kestrold-maintain.service
-rw-r--r-- root/root ./usr/lib/systemd/user/kestrold-maintain.timer
-rw-r--r-- root/root ./usr/share/bash-completion/completions/kestrold
-rw-r--r-- root/root ./usr/share/zsh/vendor-completions/_kestrold
EOF
diff -u "$work/expected" "$work/files" >&2 || fail "the package holds other files than expected"
cmp "$src/doc/kestrold.1" "$work/root/usr/share/man/man1/kestrold.1" || fail "manual page differs"
cmp "$src/src/kestrold/dashboard.html" "$work/root/usr/share/kestrold/src/kestrold/dashboard.html" ||
  fail "dashboard page differs"

units=$work/root/usr/lib/systemd/user
grep -qx 'ExecStart=/usr/bin/kestrold serve' "$units/kestrold-serve.service" ||
  fail "kestrold-serve.service does not run /usr/bin/kestrold serve"
grep -qx 'WorkingDirectory=/usr/share/kestrold' "$units/kestrold-serve.service" ||
  fail "kestrold-serve.service does not run in /usr/share/kestrold"
grep -qx 'ExecStart=/usr/bin/kestrold watch' "$units/kestrold-watch.service" ||
  fail "kestrold-watch.service does not run /usr/bin/kestrold watch"
# Relative roots are resolved against watch's working directory: the user's home.
grep -qx 'WorkingDirectory=~' "$units/kestrold-watch.service" ||
  fail "kestrold-watch.service does not run in the user's home directory"
[ "$(sed -n 's/^ExecStart=//p' "$units/kestrold-maintain.service" | paste -sd,)" = \
  "/usr/bin/kestrold purge,/usr/bin/kestrold gc,-/usr/bin/kestrold pack,/usr/bin/kestrold sync" ] ||
  fail "kestrold-maintain.service does not run purge, gc, pack and sync in turn"
# Enabling works offline on the unpacked root and proves the [Install] sections hold.
systemctl --root="$work/root" --global enable kestrold-serve.service kestrold-watch.service \
  kestrold-maintain.timer \
  >"$work/enable.log" 2>&1 || fail "systemctl enable: $(cat "$work/enable.log")"
[ -L "$work/root/etc/systemd/user/default.target.wants/kestrold-serve.service" ] &&
  [ -L "$work/root/etc/systemd/user/default.target.wants/kestrold-watch.service" ] &&
  [ -L "$work/root/etc/systemd/user/timers.target.wants/kestrold-maintain.timer" ] ||
  fail "enabling did not link the units: $(cat "$work/enable.log")"

# ---------------------------------------------------------------- a session with the unpacked binary

export KESTROLD_HOME=$work/home
mkdir -p "$work/tree/sub"
printf 'hello\n' >"$work/tree/a.txt"
seq 1 30000 >"$work/tree/sub/b.bin"
digest=$(sha256sum "$work/tree/a.txt" | cut -d' ' -f1)

[ "$("$bin" | head -n 1)" = "kestrold $version" ] || fail "the usage text does not name version $version"
[ "$("$bin" add "$work/tree")" = "added $work/tree" ] || fail "add"
history=$("$bin" history "$work/tree/a.txt")
[[ $history =~ ^[0-9]+\ $digest\ [0-9]+\ monitor$ ]] || fail "history: $history"
"$bin" show "$digest" >"$work/shown" || fail "show failed"
cmp "$work/tree/a.txt" "$work/shown" || fail "show did not give back the recorded bytes"
"$bin" history "$work/tree/sub/b.bin" >"$work/b.history"
"$bin" show "$(cut -d' ' -f2 "$work/b.history")" | cmp - "$work/tree/sub/b.bin" ||
  fail "show did not give back the bytes of the larger file"
[ "$("$bin" stats)" = $'blobs=2\nversions=2' ] || fail "stats: $("$bin" stats)"
echo "ok: $deb"
