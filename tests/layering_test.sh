#!/usr/bin/env bash
# The layering of src/kestrold/, checked from the sources' own #include lines: each module
# includes only the modules below it, another module's internal headers never, and no public
# header pulls a library's header (SQLite, OpenSSL, libssh, libcurl, libfuse, sockets) into its
# users. With --map, prints which module uses which instead.
#   base <- config <- index, store <- record, history, search, remote <- http, mount <- cli
set -euo pipefail
src=${1:?usage: layering_test.sh <source dir> [--map]}/src/kestrold
declare -A allowed=(
  [base]="base"
  [config]="base config"
  [index]="base config index"
  [store]="base store"
  [record]="base config index store record"
  [history]="base config index store history"
  [search]="base index store search"
  [remote]="base config index store remote"
  [http]="base config index store history search http"
  [mount]="base config index store history search mount"
  [cli]="base config index store record history search remote http mount cli"
)
# The headers a module offers the others; any other header of a module is its own.
public_header() {
  case $1 in
  base/*.h | config/config.h | index/index.h | store/store.h | record/record.h | \
    history/history.h | search/search.h | remote/remote.h | http/http.h | mount/mount.h | \
    cli/cli.h) return 0 ;;
  esac
  return 1
}
failed=0
fail() {
  echo "layering: $*" >&2
  failed=1
}
declare -A uses=()
for dir in "$src"/*/; do
  module=$(basename "$dir")
  [[ -n ${allowed[$module]+x} ]] || fail "$module/ is a module the layering does not know"
  for file in "$dir"*.h "$dir"*.cc; do
    [[ -e $file ]] || continue
    rel=${file#"$src"/}
    while IFS= read -r inc; do
      target=${inc%%/*}
      [[ $target == "$module" ]] || uses[$module]+=" $target"
      [[ " ${allowed[$module]} " == *" $target "* ]] || fail "$rel includes $inc, above its layer"
      if [[ $target != "$module" ]] && ! public_header "$inc"; then
        fail "$rel includes $inc, an internal header of $target"
      fi
    done < <(sed -n 's/^#include "\([a-z]*\/[a-z_]*\.h\)".*/\1/p' "$file")
    if [[ $file == *.h ]] && public_header "$rel"; then
      if grep -qE '^#include <(sqlite3\.h|openssl/|libssh/|curl/|sys/socket\.h|netinet/|fuse)' "$file"; then
        fail "$rel, a public header, includes a library's header"
      fi
    fi
    grep -q '"kestrold.h"' "$file" && fail "$rel includes the umbrella header"
  done
done
if [[ ${2:-} == --map ]]; then
  for module in base config index store record history search remote http mount cli; do
    printf '%s: %s\n' "$module" "$(tr ' ' '\n' <<<"${uses[$module]:-}" | sort -u | xargs)"
  done
fi
exit $failed
