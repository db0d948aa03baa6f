#!/usr/bin/env bash
# Writes the manual page and the bash completion of the corvane program from
# the program's own help texts, so that both say what the built program does:
#   gen-docs.sh PROGRAM VERSION MAN-PAGE COMPLETION
# The sections after the commands (examples, files, environment, exit
# status) are man-tail.roff beside this script.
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

# The options a help text lists with a value, and the value's name, one
# "OPTION NAME" a line (an alias gets a line of its own).
option_values() {
  grep -E '^  +-' | sed -E 's/^ +//' |
    { grep -oE '^(-[A-Za-z0-9], )?-(-[a-z0-9-]+|[A-Za-z0-9]) [A-Z][A-Z-]*' || true; } |
    sed -E 's/^(-[A-Za-z0-9]), (.*) ([A-Z-]+)$/\1 \3\n\2 \3/'
}

# True when "corvane WORDS --help" describes a group of commands.
is_group() { "$program" "$@" --help | head -n1 | grep -q "^usage: corvane $* COMMAND "; }

# roff: a backslash is \e; a line starting with . or ' is protected by \&.
roff() { sed -e 's/\\/\\e/g' -e "s/^\\([.']\\)/\\\\\&\\1/"; }

# A command's help as roff, laid out by the formatter so that it fits any
# width: the usage line as it is, the description filled (a blank line
# starts a paragraph, an indented line a line of its own), and each option
# a tagged paragraph.
help_roff() {
  roff | awk '
    # A line that lost its indent may now start with . or '\'': protected too.
    function text_line(t) { if (t ~ /^[.\047]/) t = "\\&" t; print t }
    NR == 1 { print ".nf"; print; print ".fi"; next }
    /^options:$/ { options = 1; print ".PP"; print "Options:"; next }
    /^$/ { print ".PP"; next }
    options && /^  +-/ {
      sub(/^ +/, "")
      match($0, /^(-[A-Za-z0-9], )?-(-[a-z0-9-]+|[A-Za-z0-9])( [A-Z][A-Z-]*)?/)
      tag = substr($0, 1, RLENGTH)
      text = substr($0, RLENGTH + 1)
      sub(/^ +/, "", text)
      gsub(/-/, "\\-", tag)
      print ".TP"
      print "\\fB" tag "\\fR"
      if (text != "") text_line(text)
      next
    }
    options { sub(/^ +/, ""); text_line($0); next }
    { print }
  '
}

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
  # Ragged right, no hyphenation: option names and socket names stay whole.
  echo ".ad l"
  echo ".nh"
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
    # shellcheck disable=SC2086
    "$program" $leaf --help | help_roff
  done
  cat "$(dirname "$0")/man-tail.roff"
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
  # What each option's value is, by the name its help gives it: DIR,
  # FILE, or anything else (a number, a text) that no file name can be.
  echo "declare -gA _corvane_values=("
  for leaf in "${leaves[@]}"; do
    # shellcheck disable=SC2086
    "$program" $leaf --help | option_values | while read -r opt value; do
      echo "  [\"corvane $leaf $opt\"]=$value"
    done
  done
  echo ")"
  cat <<'END'
_corvane() {
  local cur=${COMP_WORDS[COMP_CWORD]} key=corvane i next prev value
  # The command words typed so far, up to the word being completed.
  for ((i = 1; i < COMP_CWORD; i++)); do
    next="$key ${COMP_WORDS[i]}"
    [[ -n ${_corvane_words[$next]+set} ]] || break
    key=$next
  done
  COMPREPLY=()
  # The value of an option, as the next word or after "=" (a word of its
  # own to the shell): directories for DIR, the default for FILE, nothing
  # for anything else.
  prev=${COMP_WORDS[COMP_CWORD - 1]}
  if [[ $cur == "=" ]]; then
    cur=""
  elif [[ $prev == "=" ]] && ((COMP_CWORD >= 2)); then
    prev=${COMP_WORDS[COMP_CWORD - 2]}
  fi
  value=${_corvane_values["$key $prev"]-}
  case $value in
    "") ;;
    FILE) return 0 ;;
    DIR)
      compopt +o default +o bashdefault -o filenames 2>/dev/null
      mapfile -t COMPREPLY < <(compgen -d -- "$cur")
      return 0
      ;;
    *)
      compopt +o default +o bashdefault 2>/dev/null
      return 0
      ;;
  esac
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
