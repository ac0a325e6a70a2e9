// One measuring run of the command-line meter: the meter state set up from the options, one
// output line per block, the calibration after the first block and the save after the last.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "analysis.h"
#include "meter_error.h"
#include "meter_state.h"
#include "options.h"
#include "precise_frequency.h"
#include "precise_session.h"
#include "settings.h"

namespace timbralon {

// An output could not be written; carries the errno value of the failed write or flush.
class OutputError : public MeterError {
public:
    // `what_failed` completes "cannot write ...": "the readings", "the summary", "the help".
    OutputError(std::string_view what_failed, int errno_value);
    int errno_value() const { return errno_value_; }

private:
    int errno_value_;
};

class MeasureSession {
public:
    // `out` receives the reading lines; it must outlive the session. With flush_each_line every
    // line is flushed as it is printed, for a reader at the other end of a pipe or terminal.
    MeasureSession(const MeasureOptions& options, std::FILE* out, bool flush_each_line);

    // Loads the settings file, checks that the file of --save can be written (the save itself
    // comes in Finish) and applies the options for a run at sample_rate frames per second, then
    // prints the CSV header under --format csv. Throws MeterError (a settings file that cannot
    // be read, a save that could not be written, its message naming the program and the file)
    // and OutputError.
    void Prepare(std::int32_t sample_rate);

    // Analyses one full block of state().FramesPerBuffer frames and prints its line; the
    // `unreadable` channels give empty fields, and an unreadable left channel no period to
    // calibrate on. `fine`, when given, holds the same block at the recording's full
    // resolution for the fine readings; the plain analysis keeps to the 16-bit frames. Throws
    // OutputError.
    void MeasureBlock(const StereoFrame* frames, UnreadableChannels unreadable = {},
                      const PreciseSamples* fine = nullptr);

    // For analyses run elsewhere (the capture ring): BeginLine starts a line with `prefix` (a
    // time stamp and a TAB, or nothing), Deliver() takes the block's readings, and EndLine prints
    // the line of the block at `frames` when readings arrived and returns whether it did. Throws
    // OutputError.
    void BeginLine(std::string_view prefix);
    const DeliverReading& Deliver() const { return deliver_; }
    bool EndLine(const StereoFrame* frames, const PreciseSamples* fine = nullptr);

    // Frames were lost before one of the next `blocks_in_doubt` blocks (a live buffer the server
    // dropped, seen only after the buffers still queued were filled): a gate ends, and none
    // takes in those blocks.
    void MarkGap(int blocks_in_doubt) { precise_.Gap(blocks_in_doubt); }

    // A full buffer arrived at `when`, for the clock fit of --clock.
    void BufferArrived(std::chrono::steady_clock::time_point when);

    // The calibration of --calibrate on the left channel of the block measured last: its fine
    // reading under --precise (and --reference), else its frame-counting period; nothing without
    // that option. Called once, after the first line. Throws MeterError naming --calibrate when
    // the block gives no positive finite factor.
    void Calibrate();

    // Prints the summary of --summary to standard error, then writes the settings file when
    // --save was given. Throws OutputError when the summary cannot be written (nothing is
    // saved then) and MeterError naming the file when the save fails.
    void Finish();

    MeterState& state() { return state_; }
    const PreciseSession& precise() const { return precise_; }
    std::int64_t blocks() const { return blocks_; }

private:
    const MeasureOptions& options_;
    std::FILE* out_;
    bool flush_each_line_;
    PreciseSession precise_;
    BufferReading reading_;
    bool reading_arrived_ = false;
    UnreadableChannels unreadable_;
    MeterState state_;
    SensitivitySlider slider_{state_};
    std::string line_;
    std::string prefix_;
    DeliverReading deliver_;
    std::int64_t blocks_ = 0;

    void Print(const std::string& text);
};

// "timbralon-measure: <file>: <message>", the file's bytes escaped for the terminal.
std::string FileMessage(std::string_view file, std::string_view message);

// Writes `text` to standard output (buffered); throws OutputError naming `what` ("the help")
// with the errno value of the write that failed.
void WriteStandardOutput(std::string_view text, std::string_view what);

// Writes `message` and a new line to standard error; a failed write shows in its error flag.
void Notice(std::string_view message);

// A file error as the command line says it: the named ones as the window says them ("File not
// found"), the system's own text for the others, where the window shows "I/O error N".
std::string FileErrorText(int errno_value);

}  // namespace timbralon
