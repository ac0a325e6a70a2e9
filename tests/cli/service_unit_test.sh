#!/usr/bin/env bash
# The systemd user unit of a meter station as systemd reads it: an instance of the template, with
# its options file in place, verifies without a complaint (`systemd-analyze --user verify`). The
# unit's program is swapped for the build's, the only line changed, since the installed one is
# not there yet; the manual page it names is found in the source tree.
#
#   service_unit_test.sh PATH_TO_UNIT_TEMPLATE PATH_TO_TIMBRALON_MEASURE PATH_TO_MAN_PAGE
set -uo pipefail
unit=$1
measure=$2
man_page=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/units" "$work/config/timbralon" "$work/runtime" "$work/man/man1"
ln -s "$man_page" "$work/man/man1/timbralon-measure.1"
chmod 700 "$work/runtime"
sed "s|^ExecStart=[^ ]*|ExecStart=$measure|" "$unit" >"$work/units/timbralon-measure@station.service"
echo 'TIMBRALON_OPTIONS=--metrics :9464 --device alsa:default' >"$work/config/timbralon/station.conf"
failures=0
if ! grep -q "^ExecStart=$measure --live \$TIMBRALON_OPTIONS$" \
    "$work/units/timbralon-measure@station.service"; then
    echo "FAIL: the unit does not run the meter with --live and the options"; failures=1
fi
for line in Restart=on-failure RestartPreventExitStatus=2 'EnvironmentFile=%E/timbralon/%i.conf'; do
    grep -qxF "$line" "$unit" || { echo "FAIL: no $line"; failures=1; }
done
MANPATH=$work/man XDG_RUNTIME_DIR=$work/runtime XDG_CONFIG_HOME=$work/config \
    systemd-analyze --user verify "$work/units/timbralon-measure@station.service" >"$work/out" 2>&1
status=$?
if [[ $status -ne 0 || -s $work/out ]]; then
    echo "FAIL: systemd-analyze verify: status $status"; cat "$work/out"; failures=1
fi
[[ $failures -eq 0 ]] && echo "ok: the unit verifies"
[[ $failures -eq 0 ]]
