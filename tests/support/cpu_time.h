// The CPU time this process has used, for tests and figures that check a wait is not busy.
#pragma once

#include <sys/resource.h>

namespace timbralon {

// User and system time of every thread of the process so far, in seconds.
inline double ProcessCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

}  // namespace timbralon
