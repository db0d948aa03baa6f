#!/usr/bin/env bash
# Writes the manual page and the bash completion of the corvane program from
# the program's own help texts, so that both say what the built program does:
#   gen-docs.sh PROGRAM VERSION MAN-PAGE COMPLETION
set -euo pipefail
program=$1 version=$2 man=$3 completion=$4

# The commands a help text lists under "commands:", one a line.
commands_of() {
  awk '/^commands:$/ { listing = 1; next } listing && /^  [a-z]/ { print $1 } listing && /^$/ { listing = 0 }'
}

# The options a help text lists: words starting with - at the start of an
# indented line, and the alias after a comma.
options_of() {
  grep -E '^  +-' | sed -E 's/^ +//; s/  .*//; s/,//g' | tr ' ' '\n' | grep -E '^-' | sort -u | tr '\n' ' '
}

# True when "corvane WORDS --help" describes a group of commands.
is_group() { "$program" "$@" --help | head -n1 | grep -q "^usage: corvane $* COMMAND "; }

# roff: a backslash is \e; a line starting with . or ' is protected by \&.
roff() { sed -e 's/\\/\\e/g' -e "s/^\\([.']\\)/\\\\\&\\1/"; }

leaves=()
for c in $("$program" --help | commands_of); do
  if is_group "$c"; then
    for s in $("$program" "$c" --help | commands_of); do leaves+=("$c $s"); done
  else
    leaves+=("$c")
  fi
done

{
  echo ".TH CORVANE 1 \"\" \"corvane $version\" \"User Commands\""
  echo ".SH NAME"
  echo "corvane \\- the command-line front of the corvane library"
  echo ".SH SYNOPSIS"
  echo ".nf"
  "$program" --help | sed -n 's/^\(usage:\)\{0,1\} *\(corvane .*\)$/\2/p' | roff
  echo ".fi"
  echo ".SH DESCRIPTION"
  echo "Each command takes \\fB\\-\\-help\\fR. Results go to standard output, messages to standard error."
  echo "Options take their value as \\fB\\-\\-opt VALUE\\fR or \\fB\\-\\-opt=VALUE\\fR; \\fB\\-\\-\\fR ends the options."
  echo ".SH COMMANDS"
  for leaf in "${leaves[@]}"; do
    # shellcheck disable=SC2086 # a leaf is one or two words
    echo ".SS \"corvane $leaf\""
    echo ".nf"
    # shellcheck disable=SC2086
    "$program" $leaf --help | roff
    echo ".fi"
  done
  echo ".SH EXIT STATUS"
  echo "0 on success, 1 when the work failed (an unreadable file, output that cannot be written, a failed"
  echo "transfer), 2 for bad usage or input."
} >"$man"

{
  echo "# bash completion of corvane $version, made from its help texts."
  groups="|corvane|"
  for c in $("$program" --help | commands_of); do
    if is_group "$c"; then groups+="corvane $c|"; fi
  done
  echo "_corvane_groups=\"$groups\""
  echo "declare -gA _corvane_words=("
  echo "  [\"corvane\"]=\"$("$program" --help | commands_of | tr '\n' ' ')--help --version\""
  for c in $("$program" --help | commands_of); do
    if is_group "$c"; then
      echo "  [\"corvane $c\"]=\"$("$program" "$c" --help | commands_of | tr '\n' ' ')--help\""
    fi
  done
  for leaf in "${leaves[@]}"; do
    # shellcheck disable=SC2086
    echo "  [\"corvane $leaf\"]=\"$({ "$program" $leaf --help | options_of; echo --help; } | tr ' ' '\n' | grep . | sort -u | tr '\n' ' ' | sed 's/ $//')\""
  done
  echo ")"
  cat <<'END'
_corvane() {
  local cur=${COMP_WORDS[COMP_CWORD]} key=corvane i next
  # The command words typed so far, up to the word being completed.
  for ((i = 1; i < COMP_CWORD; i++)); do
    next="$key ${COMP_WORDS[i]}"
    [[ -n ${_corvane_words[$next]+set} ]] || break
    key=$next
  done
  COMPREPLY=()
  # The program and its groups: the next command (or an option). A command:
  # its options for a word starting with -, else the default (file names).
  if [[ $_corvane_groups == *"|$key|"* ]]; then
    ((i == COMP_CWORD)) || return 0
  elif [[ $cur != -* ]]; then
    return 0
  fi
  mapfile -t COMPREPLY < <(compgen -W "${_corvane_words[$key]}" -- "$cur")
}
complete -o default -o bashdefault -F _corvane corvane
END
} >"$completion"
