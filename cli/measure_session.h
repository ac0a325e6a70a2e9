// One measuring run of the command-line meter: the meter state set up from the options, one
// output line per block, the calibration after the first block and the save after the last.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "analysis.h"
#include "meter_state.h"
#include "options.h"
#include "settings.h"

namespace timbralon {

class MeasureSession {
public:
    // `out` receives the reading lines; it must outlive the session.
    MeasureSession(const MeasureOptions& options, std::FILE* out);

    // Loads the settings file and applies the options for a run at sample_rate frames per
    // second. Throws MeterError (a settings file that cannot be read).
    void Prepare(std::int32_t sample_rate);

    // Analyses one full block of state().FramesPerBuffer frames and prints its line. Runs the
    // calibration after the first block. Throws MeterError.
    void MeasureBlock(const StereoFrame* frames);

    // For analyses run elsewhere (the capture ring): BeginLine starts a line with `prefix`,
    // Deliver() collects the four texts, and EndLine prints the line when texts arrived and
    // returns whether it did, with the calibration after the first line.
    void BeginLine(std::string_view prefix);
    const DeliverText& Deliver() const { return deliver_; }
    bool EndLine();

    // Writes the settings file when --save was given. Throws MeterError.
    void Finish();

    MeterState& state() { return state_; }
    std::int64_t blocks() const { return blocks_; }

private:
    const MeasureOptions& options_;
    std::FILE* out_;
    MeterState state_;
    SensitivitySlider slider_{state_};
    std::string line_;
    int texts_in_line_ = 0;
    DeliverText deliver_;
    std::int64_t blocks_ = 0;
};

}  // namespace timbralon
