#include "thread_priority.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace timbralon {

namespace {

constexpr int kLowestNice = -20;

id_t CurrentThreadId() { return static_cast<id_t>(syscall(SYS_gettid)); }

}  // namespace

void RaiseThreadPriority() {
    // On Linux a nice value set with PRIO_PROCESS and a thread id applies to that thread only.
    const id_t thread = CurrentThreadId();
    errno = 0;
    const int current = getpriority(PRIO_PROCESS, thread);
    if (errno != 0 || current <= kLowestNice) return;
    // The capability allows the full range; without it RLIMIT_NICE sets the floor at
    // 20 - limit. A refusal of both leaves the thread as it is.
    if (setpriority(PRIO_PROCESS, thread, kLowestNice) == 0) return;
    rlimit limit{};
    if (getrlimit(RLIMIT_NICE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return;
    const int floor = 20 - static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 40));
    if (floor < current) setpriority(PRIO_PROCESS, thread, std::max(kLowestNice, floor));
}

}  // namespace timbralon
