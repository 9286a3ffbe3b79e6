# shellcheck shell=bash
# Sourced first by every script that sets up, builds or tests: stop at the first failing command,
# and name it once. Without the message a failure deep in a command substitution ends the script
# without a word.
#
# Only the script's own shell names a failure. A command substitution, a subshell or a background
# job that fails stops there and hands its status on: an assignment (x=$(…)) or a plain `wait` then
# stops the script and names it, and a script that looks at the status itself (if wait …) reports
# it in its own words, with no second line from here. A substitution used directly as an argument
# ("$(…)") loses its status, so scripts assign it first and then use it; tests/scripts checks that.
set -Eeuo pipefail
# A command substitution stops at its first failing command, not only when its last one fails.
shopt -s inherit_errexit
tessary_failed() {
  [ "$BASHPID" = "$$" ] || return 0
  echo "${2#"${TESSARY_ROOT:-$PWD}/"}:$3: '$4' failed (exit status $1)" >&2
}
trap 'tessary_failed $? "${BASH_SOURCE[0]:-$0}" "$LINENO" "$BASH_COMMAND"' ERR
