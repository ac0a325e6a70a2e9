// Live measuring for the command-line meter: the default recording source through the buffer
// ring, one line per buffer until interrupted or until the requested number of blocks.
#pragma once

#include "options.h"

namespace timbralon {

// Runs until SIGINT/SIGTERM or options.live_blocks lines; returns the exit status.
// Throws MeterError and UsageError like the file mode.
int MeasureLive(const MeasureOptions& options);

}  // namespace timbralon
