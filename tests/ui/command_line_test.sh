#!/usr/bin/env bash
# The window program's command line without a display: --help and --version answer on standard
# output and exit 0, an unknown argument is refused, and the manual page reads cleanly with
# `man -l` and names every option that --help names.
#
#   command_line_test.sh PROGRAM MANUAL_PAGE
set -euo pipefail

program=$(realpath "$1")
manual=$(realpath "$2")
work=$(mktemp -d -t timbralon-command-line.XXXXXX)
trap 'rm -rf "$work"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }
check() {
    local what=$1
    shift
    if "$@"; then echo "ok: $what"; else fail "$what"; fi
}

# No display of any kind: a window could not open.
bare() { env -i PATH=/usr/bin:/bin HOME="$work" "$@"; }

version=$(bare "$program" --version)
check "--version: '$version'" bash -c "[[ '$version' =~ ^timbralon\ [0-9]+\.[0-9]+\.[0-9]+$ ]]"

# Each row: the arguments and the first line that standard output must start with.
rows=(
    "--help|Usage: timbralon"
    "-h|Usage: timbralon"
    "--version|$version"
    "--desktop --help|Usage: timbralon"
    "--version --help|$version"
)
for row in "${rows[@]}"; do
    IFS='|' read -r arguments first <<<"$row"
    status=0
    # shellcheck disable=SC2086
    (cd "$work" && bare "$program" $arguments) >"$work/out" 2>"$work/err" || status=$?
    check "$arguments: exit 0" test "$status" = 0
    check "$arguments: answer on standard output" bash -c "head -n 1 '$work/out' | grep -qF -- '$first'"
    check "$arguments: nothing on standard error" test ! -s "$work/err"
    check "$arguments: no settings folder made" test ! -e "$work/.config"
done

status=0
(cd "$work" && bare QT_QPA_PLATFORM=offscreen "$program" --frobnicate) >"$work/out" 2>"$work/err" ||
    status=$?
check "unknown argument: exit 2" test "$status" = 2
check "unknown argument: named on standard error" grep -q -- "--frobnicate" "$work/err"
check "unknown argument: no window, no settings written" test ! -e "$work/velk.dat"

# The manual page: no formatter warnings, the version of the program, every option of --help.
LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$manual" >"$work/man.txt" 2>"$work/man.err" || fail "man -l failed"
check "man -l: no warnings" test ! -s "$work/man.err"
check "man -l: NAME section" grep -q '^NAME' "$work/man.txt"
check "man -l: the program's version" grep -qF "$version" "$work/man.txt"
for option in $(bare "$program" --help | grep -oE '(^| )--?[a-z][a-z-]*' | sort -u); do
    check "man -l: names $option" grep -qE -- "(^| )$option\b" "$work/man.txt"
done
