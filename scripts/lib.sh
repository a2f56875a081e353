# Shared by the scripts: installing missing Debian packages and configuring a build directory.

# ensure_packages PKG...: installs those not yet installed (as root through apt-get); otherwise
# says which to install and fails.
ensure_packages() {
  local missing=()
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "kestrold: missing packages; install them with: sudo apt-get install ${missing[*]}" >&2
    return 1
  fi
  echo "kestrold: installing ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq >&2 || return 1
  # --no-upgrade: a package named here that is installed already is never upgraded by it.
  apt-get install -y -qq --no-install-recommends --no-upgrade "${missing[@]}" >&2 || return 1
}

BUILD_PACKAGES=(cmake ninja-build g++ pkg-config libsqlite3-dev libssl-dev libssh-dev libfuse3-dev
  libcurl4-openssl-dev libzstd-dev)

# configure_release DIR: a Release build without sanitizers or tests in DIR. Configures only when
# DIR has no build yet or was configured otherwise, so that a second call costs nothing.
configure_release() {
  local dir=$1 top
  top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  if [ -f "$dir/build.ninja" ] &&
    grep -q '^CMAKE_BUILD_TYPE:STRING=Release$' "$dir/CMakeCache.txt" &&
    grep -q '^KESTROLD_SANITIZE:BOOL=OFF$' "$dir/CMakeCache.txt"; then
    return 0
  fi
  mkdir -p "$dir"
  cmake -S "$top" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTROLD_SANITIZE=OFF \
    -DKESTROLD_TESTS=OFF >"$dir/configure.log" 2>&1 || { cat "$dir/configure.log" >&2; return 1; }
}
