// Live measuring for the command-line meter: the default recording source through the buffer
// ring, one line per buffer until interrupted or until the requested number of blocks.
#pragma once

#include "options.h"

namespace timbralon {

// Runs until SIGINT, SIGTERM, SIGHUP, a closed output pipe or options.live_blocks lines, then
// saves the settings; returns the exit status, or ends by SIGPIPE when the pipe closed.
// Throws MeterError and UsageError like the file mode.
// A run whose sound server is absent, goes away or refuses the rate ends after the lines it had
// and the save, with a message on standard error and status 1.
int MeasureLive(const MeasureOptions& options);

// --list-devices: one line a source on standard output, "* " before the default's name and
// "  " before the others', then a TAB and the description. Throws MeterError without a server.
int ListDevices();

}  // namespace timbralon
