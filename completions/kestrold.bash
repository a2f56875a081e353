# bash completion for kestrold(1): the command word first, then the paths a command takes.
# kestrold has no options, so nothing that starts with a dash is offered.

_kestrold() {
  # The program's own order (cli_command_words); tests/completion_test.cc holds it to that.
  local words='serve stats ingest gc purge diff restore sync snapshot history show add roots remove status token ls checkout scans recover verify watch find grep log mount retention pack'
  # bash splits a word at the characters of COMP_WORDBREAKS, ':' and '=' among them, so that
  # the time 2026-12-20T11:42 comes as three words. They are joined again to count arguments
  # and to know the whole of the one being completed.
  local i w arg=0 cur= glue=0
  for ((i = 1; i <= COMP_CWORD; i++)); do
    w=${COMP_WORDS[i]}
    if [[ -n $w && -z ${w//[:=]/} ]]; then
      glue=1
      cur+=$w
    elif ((glue)); then
      glue=0
      cur+=$w
    else
      arg=$((arg + 1))
      cur=$w
    fi
  done
  COMPREPLY=()
  # mapfile keeps names with blanks or glob characters whole.
  case $arg:${COMP_WORDS[1]} in
  1:*) mapfile -t COMPREPLY < <(compgen -W "$words" -- "$cur") ;;
  2:ingest | 2:snapshot | 2:history | 3:restore | 2:log)
    compopt -o filenames 2>/dev/null # fails only outside a completion, as in the tests
    mapfile -t COMPREPLY < <(compgen -f -- "$cur")
    ;;
  2:add | 2:remove | 2:ls | 2:scans | 2:checkout | 4:checkout | 3:find | 3:grep | 2:mount)
    compopt -o filenames 2>/dev/null
    mapfile -t COMPREPLY < <(compgen -d -- "$cur")
    ;;
  2:verify) mapfile -t COMPREPLY < <(compgen -W remote -- "$cur") ;;
  esac
  # bash replaces only the piece after the last ':' or '=', so that is all a reply may hold.
  local before=${cur%"${cur##*[:=]}"}
  [ -z "$before" ] || COMPREPLY=("${COMPREPLY[@]#"$before"}")
  return 0
}
complete -F _kestrold kestrold
