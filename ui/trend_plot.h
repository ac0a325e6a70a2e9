// The trend window's two kinds of plot, drawn with QPainter: both channels' frequency against
// time, each on a scale of its own, with gaps; and one channel's histogram. They keep what they
// were given and paint it only when the window repaints, so a plot costs nothing between
// refreshes. Called on the GUI thread.
#pragma once

#include <QColor>
#include <QString>
#include <QWidget>
#include <array>
#include <vector>

#include "trend_model.h"

namespace timbralon {

class TrendChart final : public QWidget {
public:
    explicit TrendChart(QWidget* parent);

    // The span drawn and each channel's runs without a gap (left, then right).
    void SetLines(TrendClock::time_point from, TrendClock::time_point to,
                  std::array<std::vector<TrendSegment>, 2> runs);
    const std::vector<TrendSegment>& Runs(Channel channel) const;

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    TrendClock::time_point from_;
    TrendClock::time_point to_;
    std::array<std::vector<TrendSegment>, 2> runs_;
};

class TrendHistogramPlot final : public QWidget {
public:
    TrendHistogramPlot(QWidget* parent, const QColor& colour);

    void SetHistogram(TrendHistogram histogram);
    const TrendHistogram& Histogram() const { return histogram_; }

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor colour_;
    TrendHistogram histogram_;
};

// Decimals that show two significant digits of `spread`; three for no spread or none at all.
int DecimalsFor(double spread);

}  // namespace timbralon
