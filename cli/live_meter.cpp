#include "live_meter.h"

namespace timbralon {

int MeasureLive(const MeasureOptions&) {
    throw UsageError("live measuring is not available in this build");
}

}  // namespace timbralon
