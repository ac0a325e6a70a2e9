// Playing a recording in real time as if a sound card recorded it: the clocked source fed from a
// sound file that libsndfile reads. Part of the separate library capture_file.
#pragma once

#include <filesystem>

#include "clocked_source.h"

namespace timbralon {

// Frames of `recording` from its start, over and over. The first channel is the left, the second
// the right (a mono file gives both). A file whose rate differs from the format's, or that
// cannot be read, refuses the format: the device then never records, as a sound card does at a
// rate it lacks. The file is opened anew at every open; nothing is resampled. Use it as
// `ClockedSource source(RecordingProducer(path));`.
ProducerFactory RecordingProducer(std::filesystem::path recording);

}  // namespace timbralon
