#!/usr/bin/env bash
# timbralon-measure --live through ALSA, with no sound server: the test card of
# tests/capture/alsa_test_pcm.cpp under ALSA's `file` PCM, whose `infile` plays a tone made here
# by sox (400 Hz left, 1000 Hz right) into the capture stream, in each sample format a card
# offers and from a mono card; fine readings at the card's full resolution; the fallback to ALSA's default device when no server answers;
# --list-devices; a rate the card refuses, a name ALSA does not know, a card unplugged.
# ALSA reads a private configuration (ALSA_CONFIG_PATH), libpulse a server that is not there.
#
#   live_alsa_test.sh PATH_TO_TIMBRALON_MEASURE PATH_TO_TEST_CARD_PLUGIN
set -uo pipefail
measure=$1
plugin=$(realpath "$2")  # libasound looks for a relative path among its own modules
expected=$'2500.0 мкс\t400.00 Гц\t1000.0 мкс\t1000.0 Гц'
expected_mono=$'2500.0 мкс\t400.00 Гц\t2500.0 мкс\t400.00 Гц'
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
passes=0
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok: $*"; passes=$((passes + 1)); }

export PULSE_SERVER="unix:$work/no-server"
unset PULSE_SOURCE
export ALSA_CONFIG_PATH=$work/asound.conf
export HOME=$work

# name, ALSA format, channels, sox's encoding options
formats=(
    "s16_stereo S16_LE 2 -e signed-integer -b 16"
    "s32_stereo S32_LE 2 -e signed-integer -b 32"
    "s24_packed_stereo S24_3LE 2 -e signed-integer -b 24"
    "float_stereo FLOAT_LE 2 -e floating-point -b 32"
    "s16_mono S16_LE 1 -e signed-integer -b 16"
)
# Cards wider than 16 bits playing the tone at -60 dBFS (33 units of 16 bits peak), for --precise.
quiet_formats=(
    "s32_quiet S32_LE 2 -e signed-integer -b 32"
    "float_quiet FLOAT_LE 2 -e floating-point -b 32"
)
{
    echo "pcm_type.timbralon_test { lib \"$plugin\" }"
    for row in "${formats[@]}" "${quiet_formats[@]}"; do
        read -r name format channels encoding <<<"$row"
        tones="sine 400 sine 1000"
        [[ $channels -eq 1 ]] && tones="sine 400"
        volume=0.3
        [[ $name == *_quiet ]] && volume=0.001
        # shellcheck disable=SC2086
        sox -n -r 48000 -c "$channels" $encoding -t raw "$work/$name.raw" synth 8 $tones \
            vol $volume || { echo "sox failed"; exit 1; }
        echo "pcm.$name { type file slave.pcm { type timbralon_test format $format" \
            "channels $channels } file \"/dev/null\" format raw infile \"$work/$name.raw\"" \
            "hint.description \"Test card $format\" }"
    done
    echo "pcm.!default { type file slave.pcm { type timbralon_test } file \"/dev/null\"" \
        "format raw infile \"$work/s16_stereo.raw\" hint.description \"Default\" }"
    echo "pcm.only_44100 { type timbralon_test rate 44100 }"
    echo "pcm.unplugged { type timbralon_test unplug_at 36000 }"
} >"$work/asound.conf"

# Two blocks from each card, every line the tone's reading; a mono card is said.
for row in "${formats[@]}"; do
    read -r name format channels _ <<<"$row"
    timeout 30 "$measure" --live --device "alsa:$name" --blocks 2 >"$work/out" 2>"$work/err"
    status=$?
    want=$expected
    [[ $channels -eq 1 ]] && want=$expected_mono
    said_mono=$(grep -c "'alsa:$name' is a mono device" "$work/err")
    if [[ $status -eq 0 && $(grep -cxF "$want" "$work/out") -eq 2 &&
        $said_mono -eq $((channels == 1 ? 1 : 0)) ]]; then
        pass "--device alsa:$name ($format, $channels channels)"
    else
        fail "--device alsa:$name: status $status"; cat "$work/out" "$work/err"
    fi
done

# --precise from a card wider than 16 bits: the card's samples at full resolution, so that each
# block reads exactly as the same samples read from a file (the card plays its file from the
# first frame, and no guard drops any), and a thousand times finer than at 16 bits.
for row in "${quiet_formats[@]}"; do
    read -r name format channels encoding <<<"$row"
    timeout 30 "$measure" --live --precise --device "alsa:$name" --blocks 3 >"$work/out" \
        2>"$work/err"
    status=$?
    # shellcheck disable=SC2086
    sox -t raw -r 48000 -c 2 $encoding "$work/$name.raw" "$work/$name.wav"
    sox -D "$work/$name.wav" -b 16 "$work/${name}16.wav"
    "$measure" --precise "$work/$name.wav" | head -n 3 >"$work/file"
    "$measure" --precise "$work/${name}16.wav" | head -n 3 >"$work/file16"
    coarser=$(paste "$work/out" "$work/file16" |
        awk -F'\t' '$2 > 0 && $2 * 100 < $6 && $4 > 0 && $4 * 100 < $8 { n++ } END { print n + 0 }')
    if [[ $status -eq 0 && $(wc -l <"$work/out") -eq 3 && $coarser -eq 3 ]] &&
        cmp -s "$work/out" "$work/file"; then
        pass "--precise --device alsa:$name: as the file reads, $(head -n 1 "$work/out")"
    else
        fail "--precise --device alsa:$name: status $status, $coarser lines finer than 16 bits"
        cat "$work/out" "$work/err" "$work/file" "$work/file16"
    fi
done

# No server answers: the run records from ALSA's default device and says so.
timeout 30 "$measure" --live --blocks 2 >"$work/out" 2>"$work/err"
status=$?
if [[ $status -eq 0 && $(grep -cxF "$expected" "$work/out") -eq 2 ]] &&
    grep -q "no sound server answers; recording from ALSA's default capture device" "$work/err"; then
    pass "no server: ALSA's default device"
else
    fail "no server: status $status"; cat "$work/out" "$work/err"
fi

# --list-devices without a server: ALSA's capture PCMs, the default marked.
timeout 30 "$measure" --list-devices >"$work/out" 2>"$work/err"
status=$?
if [[ $status -eq 0 ]] && grep -qxF $'* alsa:default\tDefault' "$work/out" &&
    grep -qxF $'  alsa:s24_packed_stereo\tTest card S24_3LE' "$work/out" &&
    grep -q "cannot reach the sound server" "$work/err"; then
    pass "--list-devices lists ALSA's capture devices"
else
    fail "--list-devices: status $status"; cat "$work/out" "$work/err"
fi

# A run that cannot record: its status and message.
expect_run_error() {
    local what=$1 want_status=$2 message=$3
    shift 3
    timeout 30 "$measure" "$@" >"$work/out" 2>"$work/err"
    local status=$?
    if [[ $status -eq $want_status ]] && grep -qF "$message" "$work/err"; then
        pass "$what"
    else
        fail "$what: status $status"; cat "$work/out" "$work/err"
    fi
}
expect_run_error "a rate the card refuses" 1 "'alsa:only_44100' refused recording at 48000 Hz" \
    --live --device alsa:only_44100 --blocks 2
expect_run_error "a name ALSA does not know" 2 "ALSA cannot record from 'no_such_card'" \
    --live --device alsa:no_such_card --blocks 2
expect_run_error "an empty ALSA name" 2 "ALSA cannot record from ''" --live --device alsa: --blocks 1
expect_run_error "an unplugged card" 1 "'alsa:unplugged' went away" \
    --live --device alsa:unplugged --blocks 20

echo "$passes passed, $failures failed"
[[ $failures -eq 0 ]]
