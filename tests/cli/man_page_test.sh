#!/usr/bin/env bash
# A manual page renders through man without a warning from man or groff.
#
#   man_page_test.sh PAGE
set -uo pipefail
page=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

MANWIDTH=80 LC_ALL=C.UTF-8 man --warnings -l "$page" >"$work/out" 2>"$work/err"
status=$?
if [[ $status -ne 0 || -s $work/err ]] || ! grep -q '^NAME' "$work/out"; then
    echo "FAIL: man -l $page: status $status"
    cat "$work/err"
    exit 1
fi
echo "ok: $page renders without warnings"
