#!/usr/bin/env bash
# Times timbralon-measure, also with --precise, on a 10-minute 192000 Hz stereo recording beside
# `sox FILE -n stat` and `cat FILE > /dev/null` on the same file, best of several runs each with
# the file in the page cache, and prints the ratios.
#
#   bench/measure_vs_sox.sh [BUILD_DIR]     (default: build)
set -euo pipefail
build=${1:-build}
measure=$build/cli/timbralon-measure
writer=$build/tests/cli/write_tone
runs=${RUNS:-3}
for tool in "$measure" "$writer"; do
    [ -x "$tool" ] || { echo "missing $tool: build first (make unit)" >&2; exit 1; }
done
command -v sox >/dev/null || { echo "sox is not installed" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
file=$work/tone-192k-10min.wav
"$writer" "$file" 192000 600 400 1000
cat "$file" > /dev/null

best() {  # best wall-clock seconds of $runs runs of "$@"
    local best_s="" start end s
    for ((i = 0; i < runs; i++)); do
        start=$(date +%s.%N)
        "$@" > /dev/null 2>&1
        end=$(date +%s.%N)
        s=$(echo "$end - $start" | bc -l)
        if [ -z "$best_s" ] || (( $(echo "$s < $best_s" | bc -l) )); then best_s=$s; fi
    done
    printf '%.3f' "$best_s"
}

t_measure=$(best "$measure" "$file")
t_precise=$(best "$measure" --precise "$file")
t_sox=$(best sox "$file" -n stat)
t_cat=$(best cat "$file")
lines=$("$measure" "$file" | wc -l)

printf 'recording: %s bytes, 600 s at 192000 Hz, %s blocks measured\n' "$(stat -c %s "$file")" "$lines"
printf '%-28s %8s s\n' "timbralon-measure" "$t_measure" "timbralon-measure --precise" \
    "$t_precise" "sox -n stat" "$t_sox" "cat > /dev/null" "$t_cat"
printf 'timbralon-measure / sox  = %.2f  (target: below 1)\n' "$(echo "$t_measure / $t_sox" | bc -l)"
printf 'timbralon-measure / cat  = %.2f  (target: at most 2)\n' "$(echo "$t_measure / $t_cat" | bc -l)"
printf 'timbralon-measure --precise / cat  = %.2f  (target: at most 10)\n' \
    "$(echo "$t_precise / $t_cat" | bc -l)"
