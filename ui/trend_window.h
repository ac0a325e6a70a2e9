// The trend window "Тренд": both channels' readings against time over a chosen span, with gaps
// where the meter shows "<<" or nothing, their statistics since the window opened or since
// "Сброс", the latest fine readings, the Allan deviation, a histogram per channel and
// "Сохранить…" to a CSV file. Shown beside the main window; it collects readings only while it
// is shown.
#pragma once

#include <QLabel>
#include <QString>
#include <QTimer>
#include <QWidget>
#include <array>
#include <vector>

#include "meter_state.h"
#include "trend_model.h"
#include "trend_plot.h"

class QComboBox;
class QPushButton;

namespace timbralon {

class TrendWindow final : public QWidget {
public:
    // `main_window` is the window the trend stands beside; it must outlive this one.
    explicit TrendWindow(const QWidget& main_window);
    ~TrendWindow() override;

    // One analysed block: state.FramesPerBuffer frames at `frames`, the buffer the meter's
    // analysis has just read, measured again into numbers; the first block after each refresh
    // also gets the fine estimator, which thus runs once a refresh rather than once a block,
    // since only its latest reading shows. Called on the GUI thread; reads the frames only
    // during the call. Does nothing while the window is hidden.
    void AddBlock(const MeterState& state, const StereoFrame* frames);

    // "Сброс": the statistics start again.
    void ResetClick();
    // "Сохранить…": asks for a file and writes the span's readings to it as CSV.
    void SaveClick();
    // Writes the span's readings to `path` as CSV; a file that cannot be written raises
    // FileError and leaves the readings as they are.
    void SaveCsv(const QString& path) const;

    // The span's minutes, one of kTrendSpanMinutes.
    int SpanMinutes() const;
    const TrendModel& Model() const { return model_; }
    // Draws the chart, the statistics and the histograms from the model now; the window does it
    // every 2 s while blocks come.
    void Refresh();

    void setVisible(bool visible) override;

    // The chart's runs of points per channel, as drawn.
    const std::vector<TrendSegment>& LineRuns(Channel channel) const;
    // The statistics' texts, by row and channel, as shown.
    QString StatisticText(int row, Channel channel) const;

    // The rows of the statistics table.
    enum Row { Count, Mean, Deviation, Minimum, Maximum, Precise, FirstAllan };
    static constexpr int kAllanRows = 4;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void BuildControls();
    void Place();
    void RefreshChart(TrendClock::time_point from, TrendClock::time_point to);
    void RefreshStatistics();
    void RefreshHistograms(TrendClock::time_point from, TrendClock::time_point to);
    TrendClock::time_point SpanEnd() const;

    const QWidget& main_window_;
    TrendModel model_;
    QComboBox* span_ = nullptr;
    QPushButton* reset_ = nullptr;
    QPushButton* save_ = nullptr;
    TrendChart* chart_ = nullptr;
    std::array<TrendHistogramPlot*, 2> histograms_{};
    std::array<std::array<QLabel*, 2>, FirstAllan + kAllanRows> values_{};
    std::array<QLabel*, FirstAllan + kAllanRows> row_names_{};
    // The next block gets the fine estimator: set at each refresh.
    bool fit_due_ = true;
    QTimer refresh_timer_;
    bool changed_ = false;  // blocks came since the last refresh
    // The Allan deviations cost a pass over every reading since the reset per averaging time;
    // they are worked out again once the readings have doubled or every kAllanRefreshSeconds.
    std::array<std::vector<AllanPoint>, 2> allan_;
    std::int64_t allan_count_ = 0;
    TrendClock::time_point allan_time_;
    // From the show until the window is first exposed: the window manager's frame, known only
    // then, may take it off the screen.
    bool settling_ = false;
};

}  // namespace timbralon
