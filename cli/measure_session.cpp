#include "measure_session.h"

#include "number_text.h"

namespace timbralon {

MeasureSession::MeasureSession(const MeasureOptions& options, std::FILE* out)
    : options_(options), out_(out) {
    line_.reserve(64);
    deliver_ = [this](ReadingTarget target, std::string_view text) {
        if (target != ReadingTarget::Label4) {
            line_ += '\t';
        }
        line_ += text;
        ++texts_in_line_;
    };
}

void MeasureSession::Prepare(std::int32_t sample_rate) {
    if (options_.settings_path) {
        LoadSettings(
            state_, *options_.settings_path, [](const std::string&) {},
            [this](std::int32_t position) { slider_.SetPosition(position); });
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
}

void MeasureSession::MeasureBlock(const StereoFrame* frames) {
    BeginLine({});
    AnalyzeBuffer(state_, frames, deliver_);
    EndLine();
}

void MeasureSession::BeginLine(std::string_view prefix) {
    line_.assign(prefix);
    texts_in_line_ = 0;
}

bool MeasureSession::EndLine() {
    if (texts_in_line_ == 0) {
        return false;
    }
    line_ += '\n';
    std::fwrite(line_.data(), 1, line_.size(), out_);
    ++blocks_;
    if (blocks_ == 1 && options_.calibrate_text) {
        ApplyCalibration(state_, *options_.calibrate_text);
    }
    return true;
}

void MeasureSession::Finish() {
    if (options_.save_path) {
        SaveSettings(state_, *options_.save_path, FormatInteger(state_.SampleRate),
                     slider_.Position());
    }
}

}  // namespace timbralon
