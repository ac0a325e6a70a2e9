// Raising a thread's scheduling priority as far as the user may, for the capture threads and for
// the thread that handles the notifications.
#pragma once

namespace timbralon {

// The calling thread's nice value goes down to the lowest that the user's rights allow
// (RLIMIT_NICE, or -20 with the capability); a refusal leaves it as it was.
void RaiseThreadPriority();

}  // namespace timbralon
