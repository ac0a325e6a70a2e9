#!/bin/sh
# Makes the program's PNG pictures from their sources in icons/ (XPM drawings and the SVG icon)
# and copies the ones the help page shows into ../help/. Run it after editing a source and commit
# the sources together with the PNGs. Needs ImageMagick's convert, and rsvg-convert or
# gdk-pixbuf-thumbnailer for the SVG.
set -eu
cd "$(dirname "$0")"

png() {
    # No time stamps or comments in the files, so that the same source gives the same bytes.
    convert "$1" -strip -define png:exclude-chunks=date,time,tIME,zTXt,tEXt "PNG8:$2"
}

png icons/timbralon-16.xpm icons/timbralon-16.png
png icons/mixer.xpm icons/mixer.png
png icons/calibration.xpm icons/calibration.png

if command -v rsvg-convert >/dev/null 2>&1; then
    rsvg-convert -w 48 -h 48 icons/timbralon.svg -o icons/timbralon-48.tmp.png
else
    gdk-pixbuf-thumbnailer -s 48 icons/timbralon.svg icons/timbralon-48.tmp.png
fi
convert icons/timbralon-48.tmp.png -strip -define png:exclude-chunks=date,time,tIME,zTXt,tEXt \
    "PNG32:icons/timbralon-48.png"
rm icons/timbralon-48.tmp.png

cp icons/mixer.png icons/calibration.png icons/timbralon-48.png ../help/
