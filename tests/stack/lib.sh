# shellcheck shell=bash
# Shared helpers for the stack smoke tests: loads the stack environment and
# provides small assertion helpers. Sourced, not run.
set -euo pipefail

STACK_REPO="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
STACK_SCRIPT="${STACK_SCRIPT:-$STACK_REPO/scripts/stack}"
stack_env="$("$STACK_SCRIPT" env)" || { echo "the stack is not up" >&2; exit 1; }
eval "$stack_env"

TEST_NAME="$(basename "$0" .sh)"
failures=0
checks=0

ok()   { checks=$((checks + 1)); printf 'ok   %s\n' "$*"; }
bad()  { checks=$((checks + 1)); failures=$((failures + 1)); printf 'FAIL %s\n' "$*"; }

# expect_success DESCRIPTION CMD...   /   expect_failure DESCRIPTION CMD...
expect_success() { local d="$1"; shift; if "$@"; then ok "$d"; else bad "$d"; fi; }
expect_failure() { local d="$1"; shift; if "$@"; then bad "$d (unexpectedly succeeded)"; else ok "$d"; fi; }

finish() {
  printf '%s: %d checks, %d failed\n' "$TEST_NAME" "$checks" "$failures"
  [ "$failures" -eq 0 ]
}

unique() { printf '%s-%s-%s' "$1" "$$" "$(date +%s%N | tail -c 7)"; }
