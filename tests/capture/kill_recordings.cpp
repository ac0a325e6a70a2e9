// kill_recordings NAME: kills the recording streams of the client NAME on the server named by
// PULSE_SERVER and prints how many; exit 1 when there was none or no server answered.
#include <cstdio>

#include "pulse_control.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: kill_recordings APPLICATION_NAME\n");
        return 2;
    }
    const int killed = timbralon::KillRecordings(argv[1]);
    std::printf("%d\n", killed);
    return killed > 0 ? 0 : 1;
}
