# shellcheck shell=bash
# Sourced first by every script that sets up, builds or tests: stop at the first failing command,
# and name it. Without the message a failure deep in a command substitution ends the script
# without a word.
set -Eeuo pipefail
tessary_failed() {
  echo "${2#"${TESSARY_ROOT:-$PWD}/"}:$3: '$4' failed (exit status $1)" >&2
}
trap 'tessary_failed $? "${BASH_SOURCE[0]:-$0}" "$LINENO" "$BASH_COMMAND"' ERR
