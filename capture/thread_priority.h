// Raising a thread's scheduling priority as far as the process may, for the capture thread and
// for the thread that handles the notifications.
#pragma once

namespace timbralon {

// The calling thread's nice value goes down to the lowest that the user's rights allow
// (RLIMIT_NICE, or -20 with the capability); a refusal leaves it as it was.
void RaiseThreadPriority();

// The calling thread moves to round-robin real-time scheduling at a low real-time priority where
// the process is permitted (RLIMIT_RTPRIO or the capability), else to the lowest nice value it
// may have. For a thread that only moves audio.
void RaiseToRealTime();

}  // namespace timbralon
