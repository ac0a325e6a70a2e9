# shellcheck shell=bash
# Sourced by the live tests: a meter run in the background and stopped with a signal, as a user
# starts one and stops it.

# Runs "$@" in the background with standard output to file $1 and standard error to file $2,
# both emptied first: the files of an earlier run must never pass for this one's output. (A
# signal sent before the program has set its handlers is lost: a background job of a script
# ignores SIGINT.) Sets background_pid.
start_background() {
    local out=$1 err=$2
    shift 2
    : >"$out"
    : >"$err"
    "$@" >"$out" 2>"$err" &
    background_pid=$!
}

# Waits up to 10 s until file $1 holds at least $2 lines.
await_lines() {
    for _ in $(seq 100); do
        [[ $(wc -l <"$1") -ge $2 ]] && return 0
        sleep 0.1
    done
    return 1
}

# Waits up to 10 s for process $1 to end; sets status to its exit status, or, when it did not
# end, says so, KILLs it and sets status to 124 (as timeout(1) does).
await_end() {
    if timeout 10 tail --pid="$1" -f /dev/null; then
        wait "$1"
        status=$?
    else
        echo "process $1 still ran 10 s later: killed"
        kill -KILL "$1"
        wait "$1" 2>/dev/null
        status=124
    fi
}
