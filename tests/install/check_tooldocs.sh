#!/usr/bin/env bash
# The manual pages and bash completions of the tools against the tools' own --help: every
# command, settings action and option the help names must be in the manual page (in its
# roff spelling) and be offered by the completion. The completions run for real, with
# bash-completion's two helpers replaced by minimal stand-ins.
#   check_tooldocs.sh KPELLIX_HOST KPELLIX_SERVER DIST_DIR
set -uo pipefail

host_tool=$1
server_tool=$2
dist=$3
faults=0
fault() {
  echo "FAIL: $*"
  faults=$((faults + 1))
}

_init_completion() {
  words=("${COMP_WORDS[@]}")
  cword=$COMP_CWORD
  cur=${words[cword]}
  prev=${words[cword - 1]}
}
_filedir() { COMPREPLY=(); }
# shellcheck source=/dev/null
source "$dist/bash-completion/kpellix-host"
# shellcheck source=/dev/null
source "$dist/bash-completion/kpellix-server"

# `word` is offered when completing `line...` (the last word is the one being typed).
# Everything runs in this shell: a test of a few hundred forks is slow on a busy machine.
expect_offered() {
  local what=$1 function=$2 word=$3 offered
  shift 3
  COMP_WORDS=("$@")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  "$function"
  for offered in "${COMPREPLY[@]}"; do
    [ "$offered" = "$word" ] && return 0
  done
  fault "$what: completing '$*' does not offer $word"
}

# The manual page names `word`, spelt as roff spells a dash (\-), and ends it there
# (--announce is not --announce-when).
in_man() {
  local text=$1 word=$2 pattern
  pattern=${word//-/\\\\-}'([^a-z\\]|\\[^-]|$)'
  [[ $text =~ $pattern ]]
}

check_tool() {
  local name=$1 help=$2 function=$3 commands=$4
  local page completion
  page=$(<"$dist/man/$name.1")
  completion=$(<"$dist/bash-completion/$name")
  [ -n "$commands" ] || fault "$name: no commands found in --help"
  for command in $commands; do
    in_man "$page" "$command" || fault "$name.1 does not name the command $command"
    expect_offered "$name" "$function" "$command" "$name" ""
  done
  local options
  options=$(grep -oE -- '--[a-z][a-z-]*' <<<"$help" | sort -u)
  [ -n "$options" ] || fault "$name: no options found in --help"
  local pattern nl=$'\n'
  for option in $options; do
    in_man "$page" "$option" || fault "$name.1 does not describe $option"
    pattern="(^|[ '\"$nl])$option([ '\"|)$nl]|\$)"
    [[ $completion =~ $pattern ]] || fault "the completion of $name does not know $option"
  done
  # And the other way round: an option the manual page describes is one --help names.
  local documented
  documented=$(grep -oE -- '\\-\\-[a-z]([a-z]|\\-)*' <<<"$page" | sed 's/\\-/-/g' | sort -u)
  for option in $documented; do
    grep -qE -- "$option([^a-z-]|\$)" <<<"$help" || fault "$name --help does not name $option ($name.1 does)"
  done
}

host_help=$("$host_tool" --help) || fault "kpellix-host --help failed"
server_help=$("$server_tool" --help) || fault "kpellix-server --help failed"

# kpellix-host: the commands are the lines of the help indented by two spaces.
host_commands=$(sed -n 's/^  \([a-z][a-z-]*\).*/\1/p' <<<"$host_help" | sort -u)
check_tool kpellix-host "$host_help" _kpellix_host "$host_commands"
for action in $(sed -n 's/^  settings \([a-z][a-z]*\).*/\1/p' <<<"$host_help"); do
  grep -qE "settings (\\\\fB)?$action" "$dist/man/kpellix-host.1" ||
    fault "kpellix-host.1 does not describe settings $action"
  expect_offered kpellix-host _kpellix_host "$action" kpellix-host settings ""
done
# The options listed under run (indented by six) are offered after `run`.
for option in $(sed -n '/^  run /,/^  [a-z]/s/^      \(--[a-z-]*\).*/\1/p' <<<"$host_help"); do
  expect_offered kpellix-host _kpellix_host "$option" kpellix-host run --
done

# kpellix-server: the commands are the words after the program name in the usage.
server_commands=$(sed -n 's/^  kpellix-server \[\{0,1\}\([a-z][a-z]*\).*/\1/p' <<<"$server_help" | sort -u)
check_tool kpellix-server "$server_help" _kpellix_server "$server_commands"
# Each usage line's options are offered after its command.
while read -r command rest; do
  for option in $(grep -oE -- '--[a-z][a-z-]*' <<<"$rest"); do
    expect_offered kpellix-server _kpellix_server "$option" kpellix-server "$command" --
  done
done < <(sed -n 's/^  kpellix-server \[\{0,1\}\([a-z][a-z]*\)\]\{0,1\}/\1/p' <<<"$server_help")
# A continued usage line (publish's export options) belongs to the command above it.
for option in $(sed -n '/^  kpellix-server publish/{n;p}' <<<"$server_help" | grep -oE -- '--[a-z][a-z-]*'); do
  expect_offered kpellix-server _kpellix_server "$option" kpellix-server publish --
done

if [ "$faults" -gt 0 ]; then
  echo "$faults faults"
  exit 1
fi
echo "manual pages and completions cover every command and option of --help"
