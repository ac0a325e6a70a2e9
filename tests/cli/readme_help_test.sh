#!/usr/bin/env bash
# The README's section on the command-line meter quotes its --help word for word, so that the
# two never tell different stories (the exit statuses above all).
#
#   readme_help_test.sh README TIMBRALON_MEASURE
set -uo pipefail
readme=$1
measure=$2

# The indented block from "Usage: timbralon-measure" to the next unindented line.
quoted=$(awk '/^## The command-line meter/ { section = 1; next }
              /^## / { section = 0 }
              section && /^    Usage: timbralon-measure/ { block = 1 }
              block && /^[^ ]/ { exit }
              block { sub(/^    /, ""); print }' "$readme")
if diff -u <(printf '%s\n' "$quoted") <("$measure" --help); then
    echo "ok: the README quotes --help"
else
    echo "FAIL: the README's command-line section differs from --help (lines marked +)"
    exit 1
fi
