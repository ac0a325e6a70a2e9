#include "measure_session.h"

#include <cerrno>
#include <cmath>
#include <cstring>

#include "number_text.h"

namespace timbralon {

namespace {

// The settings code's error as the command line shows it.
std::string SettingsErrorText(const MeterError& error) {
    const auto* file_error = dynamic_cast<const FileError*>(&error);
    return file_error != nullptr ? FileErrorText(file_error->errno_value()) : error.what();
}

}  // namespace

OutputError::OutputError(std::string_view what_failed, int errno_value)
    : MeterError("timbralon-measure: cannot write " + std::string(what_failed) + ": " +
                 std::string(std::strerror(errno_value))),
      errno_value_(errno_value) {}

std::string FileMessage(std::string_view file, std::string_view message) {
    return "timbralon-measure: " + EscapedText(file) + ": " + std::string(message);
}

void WriteStandardOutput(std::string_view text, std::string_view what) {
    errno = 0;
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size()) {
        throw OutputError(what, errno != 0 ? errno : EIO);
    }
}

void Notice(std::string_view message) {
    std::fflush(stdout);
    std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
}

std::string FileErrorText(int errno_value) {
    return FileErrorName(errno_value).value_or(std::strerror(errno_value));
}

MeasureSession::MeasureSession(const MeasureOptions& options, std::FILE* out, bool flush_each_line)
    : options_(options), out_(out), flush_each_line_(flush_each_line), precise_(options) {
    line_.reserve(64);
    deliver_ = [this](const BufferReading& reading) {
        reading_ = reading;
        reading_arrived_ = true;
    };
}

void MeasureSession::Prepare(std::int32_t sample_rate) {
    if (options_.settings_path) {
        // The settings code's messages are the window's too; here they name the file.
        try {
            LoadSettings(
                state_, *options_.settings_path, [](const std::string&) {},
                [this](std::int32_t position) { slider_.SetPosition(position); });
        } catch (const MeterError& error) {
            throw MeterError(FileMessage(*options_.settings_path, SettingsErrorText(error)));
        }
    }
    // A run can be long and a calibration hard to repeat: a save that cannot succeed is said
    // before the run, not after it.
    if (options_.save_path) {
        try {
            CheckSettingsWritable(*options_.save_path);
        } catch (const MeterError& error) {
            throw MeterError(FileMessage(*options_.save_path, SettingsErrorText(error)));
        }
    }
    // The analysis always runs at the recording's own rate, whatever line 1 of the file says.
    state_.SampleRate = sample_rate;
    if (options_.sensitivity) {
        slider_.SetPosition(*options_.sensitivity);
        // The slider runs the rule only when it moves; a negative line 2 leaves Sensitivity
        // apart from a slider that stayed at 0.
        if (state_.Sensitivity != slider_.Position()) TrackBar1Change(state_, slider_.Position());
    }
    if (options_.factor) {
        state_.CorrectionFactor = *options_.factor;
    }
    const std::string header = precise_.Header();
    if (!header.empty()) {
        Print(header);
    }
}

void MeasureSession::MeasureBlock(const StereoFrame* frames, UnreadableChannels unreadable,
                                  const PreciseSamples* fine) {
    BeginLine({});
    unreadable_ = unreadable;
    deliver_(AnalyzeBuffer(state_, frames));
    if (unreadable.left) {
        state_.RawPeriod = 0;
    }
    EndLine(frames, fine);
    unreadable_ = {};
}

void MeasureSession::BeginLine(std::string_view prefix) {
    prefix_.assign(prefix);
    reading_arrived_ = false;
}

bool MeasureSession::EndLine(const StereoFrame* frames, const PreciseSamples* fine) {
    if (!reading_arrived_) {
        return false;
    }
    if (unreadable_.left) {
        reading_.Left.Shown = ReadingShown::Nothing;
    }
    if (unreadable_.right) {
        reading_.Right.Shown = ReadingShown::Nothing;
    }
    if (precise_.PrintsDisplayLine()) {
        // Today's line: the four display texts, as the window shows them.
        line_.assign(prefix_);
        DeliverTexts(reading_, [this](ReadingTarget target, std::string_view text) {
            if (target != ReadingTarget::Label4) {
                line_ += '\t';
            }
            line_ += text;
        });
        line_ += '\n';
        precise_.CollectDisplay(reading_);
    } else {
        std::string_view time = prefix_;
        if (time.ends_with('\t')) {
            time.remove_suffix(1);
        }
        line_ = precise_.Line(state_, frames, time, reading_, unreadable_, fine);
    }
    Print(line_);
    ++blocks_;
    return true;
}

void MeasureSession::Print(const std::string& text) {
    errno = 0;
    if (std::fwrite(text.data(), 1, text.size(), out_) != text.size() ||
        (flush_each_line_ && std::fflush(out_) != 0)) {
        throw OutputError("the readings", errno != 0 ? errno : EIO);
    }
}

void MeasureSession::BufferArrived(std::chrono::steady_clock::time_point when) {
    precise_.BufferArrived(state_.FramesPerBuffer, when);
}

void MeasureSession::Calibrate() {
    if (!options_.calibrate_text) {
        return;
    }
    const auto fail = [](std::string_view why) {
        throw MeterError("timbralon-measure: --calibrate: " + std::string(why));
    };
    if (options_.precise) {
        // The fine reading is what the run prints, so it is what the factor must make true: the
        // frame-counting period of the same block is off by up to a frame.
        const std::optional<double> hz = precise_.LeftUncorrectedHz();
        if (!hz) {
            fail("the first block gives no fine reading on the left channel");
        }
        state_.RawPeriod = 1 / *hz;
    }
    if (!(std::isfinite(state_.RawPeriod) && state_.RawPeriod > 0)) {
        fail("the first block gives no period on the left channel");
    }
    try {
        ApplyCalibration(state_, *options_.calibrate_text);
    } catch (const MeterError& error) {
        fail(error.what());
    }
    if (!(std::isfinite(state_.CorrectionFactor) && state_.CorrectionFactor > 0)) {
        fail("the first block gives no positive finite correction factor");
    }
}

void MeasureSession::Finish() {
    Print(precise_.FinalLines(state_));
    const std::string summary = precise_.Summary(state_);
    if (!summary.empty()) {
        std::fflush(out_);
        errno = 0;
        if (std::fputs(summary.c_str(), stderr) == EOF || std::fflush(stderr) != 0) {
            throw OutputError("the summary", errno != 0 ? errno : EIO);
        }
    }
    if (options_.save_path) {
        try {
            SaveSettings(state_, *options_.save_path, FormatInteger(state_.SampleRate),
                         slider_.Position());
        } catch (const MeterError& error) {
            throw MeterError(FileMessage(*options_.save_path, SettingsErrorText(error)));
        }
    }
}

}  // namespace timbralon
