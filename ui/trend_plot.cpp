/*
 * Paints the trend window's two plots: both channels' frequency against time, in two stacked bands
 * that each have a frequency scale of their own, and one channel's histogram. SetLines and
 * SetHistogram only store their data and call update(). Each paintEvent then works out scales,
 * margins, labels and grid again from the stored data and the widget's current font and size.
 * ScaleOf pads a channel's range of readings so that the line sits inside its band. DecimalsFor
 * chooses how many decimals a label gets from the spacing between neighbouring labels.
 */
#include "trend_plot.h"

#include <QDateTime>
#include <QPainter>
#include <QPolygonF>
#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

#include "controls.h"
#include "output_formats.h"

namespace timbralon {
namespace {

// Also sets the decimals of the frequency labels, since ScaleOf divides the scale's width by it.
constexpr int kDivisions = 4;  // grid lines between the scales' ends
// Tick length in pixels; it is also counted into the margins that hold the labels.
constexpr int kTickPixels = 3;
// The plots are black on white whatever the desktop's colours, like the meter's fields.
const QColor kPlotFace = Qt::white;
const QColor kPlotText = Qt::black;
const QColor kGrid(0xdc, 0xdc, 0xdc);
const QColor kFrame(0x80, 0x80, 0x80);

// The channel's underlying value, used as an index into runs_, scales and bands, so index 0 is the
// upper band.
constexpr std::size_t Index(Channel channel) { return static_cast<std::size_t>(channel); }

QColor ChannelColour(Channel channel) {
    return channel == Channel::Left ? kLeftChannelColour : kRightChannelColour;
}

// Only differences of these values place points on the time axis, but the time labels pass them to
// QDateTime::fromMSecsSinceEpoch.
double Milliseconds(TrendClock::time_point time) {
    return static_cast<double>(
        std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count());
}

QString Decimal(double value, int decimals) {
    return QString::fromStdString(RoundedDecimal(value, decimals));
}

// A scale around [low, high] with a tenth of room either side, and at least `least` wide.
std::pair<double, double> Padded(double low, double high, double least) {
    // For example, low 1000, high 1010 and least 0.001 give middle 1005 and half max(6, 0.0005) =
    // 6, so the scale is [999, 1011], 1.2 times the readings' range.
    const double middle = (low + high) / 2;
    const double half = std::max((high - low) * 0.6, least / 2);
    return {middle - half, middle + half};
}

struct Scale {
    double bottom = 0;
    double top = 1;
    int decimals = 0;
};

// Takes the minimum and maximum over every point of every run, and gives nullopt when there are no
// points at all, even if there are empty runs.
std::optional<Scale> ScaleOf(const std::vector<TrendSegment>& runs) {
    std::optional<double> low;
    std::optional<double> high;
    for (const TrendSegment& run : runs) {
        for (const TrendPoint& point : run) {
            low = std::min(low.value_or(point.hz), point.hz);
            high = std::max(high.value_or(point.hz), point.hz);
        }
    }
    if (!low) return std::nullopt;
    // A steady tone still gets a scale a millionth of its value wide, so that the line lies in
    // the middle rather than on an edge.
    const auto [bottom, top] = Padded(*low, *high, std::max(std::abs(*high) * 1e-6, 1e-3));
    // For [999, 1011] the label spacing is 12 / 4 = 3, which gives 1 decimal. A steady 1000 Hz
    // tone gets least = 0.001, so [999.9995, 1000.0005], spacing 0.00025, and 5 decimals.
    return Scale{bottom, top, DecimalsFor((top - bottom) / kDivisions)};
}

}  // namespace

// 1 - floor(log10(spread)) keeps two significant digits: 0.03 gives floor(-1.52) = -2 and so 3
// decimals, while 500 gives -1, which is clamped to 0. The test !(spread > 0) also catches NaN.
int DecimalsFor(double spread) {
    if (!(spread > 0) || !std::isfinite(spread)) return 3;
    return std::clamp(1 - static_cast<int>(std::floor(std::log10(spread))), 0, 9);
}

TrendChart::TrendChart(QWidget* parent) : QWidget(parent) {
    // paintEvent fills the whole rectangle first, so Qt need not clear the background.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setMinimumSize(200, 90);
}

void TrendChart::SetLines(TrendClock::time_point from, TrendClock::time_point to,
                          std::array<std::vector<TrendSegment>, 2> runs) {
    // The runs are taken by value and moved in; update() only schedules a paint.
    from_ = from;
    to_ = to;
    runs_ = std::move(runs);
    update();
}

// The reference stays valid only until the next SetLines replaces runs_.
const std::vector<TrendSegment>& TrendChart::Runs(Channel channel) const {
    return runs_[Index(channel)];
}

QSize TrendChart::sizeHint() const { return {540, 220}; }

void TrendChart::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), kPlotFace);
    const QFontMetrics metrics = fontMetrics();
    // A channel with no points gets nullopt, and its band shows just grid and frame.
    const std::array<std::optional<Scale>, 2> scales = {ScaleOf(runs_[0]), ScaleOf(runs_[1])};
    const auto label_width = [&](const std::optional<Scale>& scale) {
        if (!scale) return metrics.horizontalAdvance(QStringLiteral("0"));
        return std::max(metrics.horizontalAdvance(Decimal(scale->top, scale->decimals)),
                        metrics.horizontalAdvance(Decimal(scale->bottom, scale->decimals)));
    };
    // One band a channel, left above right, on one time scale: each has its own frequency
    // scale, and two steady tones on one plot with two scales would draw one line over the other.
    const int left = std::max(label_width(scales[0]), label_width(scales[1])) + kTickPixels + 4;
    // The shared left margin holds the widest end label of either channel plus a tick, so both
    // bands start at the same x. The bottom margin holds the time labels, and the top one leaves
    // half a text line for the upper band's top label, which is centred on the band's edge.
    const int right = 6;
    const int bottom = metrics.height() + kTickPixels + 2;
    const int top = metrics.height() / 2 + 2;
    const int gap = metrics.height() + 2;  // the upper band's lowest label and the lower's top one
    // For example, with height 220 and 14-pixel text: top 9, bottom 19 and gap 16 give (220 - 9 -
    // 19 - 16) / 2 = 88 pixels per band. The band is never less than 1 pixel for a tiny widget.
    const int band_height = std::max((height() - top - bottom - gap) / 2, 1);
    const int plot_width = std::max(width() - left - right, 1);
    // Index 0 (left channel) is the upper band and index 1 the lower. With the 88-pixel bands
    // above and 14-pixel text, rows comes to 4, since 88 is at least 4 × 14.
    const std::array<QRect, 2> bands = {
        QRect(left, top, plot_width, band_height),
        QRect(left, top + band_height + gap, plot_width, band_height)};
    // As many frequency labels as the band holds without crowding them.
    const int rows = band_height >= 4 * metrics.height()   ? kDivisions
                     : band_height >= 2 * metrics.height() ? 2
                                                           : 1;

    const double start_ms = Milliseconds(from_);
    // At least 1 ms, so equal from_ and to_ do not divide by zero.
    const double span_ms = std::max(Milliseconds(to_) - start_ms, 1.0);
    for (const Channel channel : {Channel::Left, Channel::Right}) {
        const QRect& plot = bands[Index(channel)];
        painter.setPen(kGrid);
        // Only the inner lines are drawn; the frame supplies the edges.
        for (int i = 1; i < rows; ++i) {
            const int y = plot.top() + plot.height() * i / rows;
            painter.drawLine(plot.left(), y, plot.right(), y);
        }
        // The time grid always has kDivisions parts, whatever rows is for the frequencies.
        for (int i = 1; i < kDivisions; ++i) {
            const int x = plot.left() + plot.width() * i / kDivisions;
            painter.drawLine(x, plot.top(), x, plot.bottom());
        }
        painter.setPen(kFrame);
        // With a 1-pixel pen, drawRect covers one pixel beyond the width and height; shrinking by
        // one keeps the frame inside the band.
        painter.drawRect(plot.adjusted(0, 0, -1, -1));

        const std::optional<Scale>& scale = scales[Index(channel)];
        if (!scale) continue;
        const QColor colour = ChannelColour(channel);
        painter.setPen(colour);
        // There are rows + 1 labels, from the scale's bottom up. Using height() - 1 puts the last
        // one exactly on plot.top(), and the baseline centres each text on its tick.
        for (int i = 0; i <= rows; ++i) {
            const int y = plot.bottom() - (plot.height() - 1) * i / rows;
            const QString text =
                Decimal(scale->bottom + (scale->top - scale->bottom) * i / rows, scale->decimals);
            const int baseline = y + metrics.ascent() / 2 - 1;
            painter.drawLine(plot.left() - kTickPixels, y, plot.left() - 1, y);
            painter.drawText(plot.left() - kTickPixels - 2 - metrics.horizontalAdvance(text),
                             baseline, text);
        }
        QPen pen(colour);
        pen.setWidth(2);
        painter.setPen(pen);
        // The clip keeps the 2-pixel pen and the edge points from spilling into the margins or the
        // other band.
        painter.setClipRect(plot);
        // Never zero, because Padded makes the scale at least 1e-3 wide.
        const double hz_span = scale->top - scale->bottom;
        // Each run is its own polyline, so the gaps between runs stay blank.
        for (const TrendSegment& run : runs_[Index(channel)]) {
            QPolygonF line;
            line.reserve(static_cast<qsizetype>(run.size()));
            for (const TrendPoint& point : run) {
                // Time maps linearly onto [left, left + width - 1] and frequency onto bottom to
                // top; a point halfway through the span on a 540-pixel plot lands at left + 269.5.
                line.append(QPointF(
                    plot.left() +
                        (Milliseconds(point.time) - start_ms) / span_ms * (plot.width() - 1),
                    plot.bottom() - (point.hz - scale->bottom) / hz_span * (plot.height() - 1)));
            }
            if (line.size() == 1) {
                // A lone reading between gaps has no line: it shows as a dot.
                painter.fillRect(QRectF(line.front() - QPointF(1.5, 1.5), QSizeF(3, 3)), colour);
            } else {
                painter.drawPolyline(line);
            }
        }
        // Clipping must end here, or the next band's labels, which are drawn left of its plot,
        // would be cut away.
        painter.setClipping(false);
    }

    // The time scale under the lower band: local time of day at each grid line, like the CSV's
    // time stamps.
    const QRect& lowest = bands[1];
    painter.setPen(kPlotText);
    // There are kDivisions + 1 labels, both ends included, each at the time of its grid line.
    for (int i = 0; i <= kDivisions; ++i) {
        const int x = lowest.left() + (lowest.width() - 1) * i / kDivisions;
        const QString text =
            QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(start_ms + span_ms * i / kDivisions))
                .toString(QStringLiteral("hh:mm:ss"));
        const int text_width = metrics.horizontalAdvance(text);
        // Keeps the end labels from running off either side of the widget.
        const int text_left = std::clamp(x - text_width / 2, 0, width() - text_width);
        painter.drawLine(x, lowest.bottom() + 1, x, lowest.bottom() + kTickPixels);
        painter.drawText(text_left, lowest.bottom() + kTickPixels + 1 + metrics.ascent(), text);
    }
}

// The colour outlines the bars, and a lighter tint of it fills them.
TrendHistogramPlot::TrendHistogramPlot(QWidget* parent, const QColor& colour)
    : QWidget(parent), colour_(colour) {
    setAttribute(Qt::WA_OpaquePaintEvent);
    setMinimumSize(120, 60);
}

void TrendHistogramPlot::SetHistogram(TrendHistogram histogram) {
    histogram_ = std::move(histogram);
    update();
}

QSize TrendHistogramPlot::sizeHint() const { return {260, 120}; }

void TrendHistogramPlot::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), kPlotFace);
    const QFontMetrics metrics = fontMetrics();
    // The tallest bin, or 0 with no bins; it sets both the top label and the scaling of the bars.
    const std::int64_t most =
        histogram_.counts.empty()
            ? 0
            : *std::max_element(histogram_.counts.begin(), histogram_.counts.end());
    const QString most_text = QString::number(most);
    // The left margin fits the digits of the tallest count.
    const int left = metrics.horizontalAdvance(most_text) + kTickPixels + 4;
    const int bottom = metrics.height() + kTickPixels + 2;
    const int top = metrics.height() / 2 + 2;
    const int right = 6;
    const QRect plot(left, top, std::max(width() - left - right, 1),
                     std::max(height() - top - bottom, 1));
    painter.setPen(kFrame);
    painter.drawRect(plot.adjusted(0, 0, -1, -1));
    // With no bins or only empty ones, just the frame shows; this also keeps most from being a
    // divisor of zero.
    if (histogram_.counts.empty() || most == 0) return;

    painter.setPen(kPlotText);
    // The count axis is labelled only at its ends: most at the top and 0 at the bottom.
    painter.drawText(plot.left() - kTickPixels - 2 - metrics.horizontalAdvance(most_text),
                     plot.top() + metrics.ascent() / 2, most_text);
    painter.drawText(plot.left() - kTickPixels - 2 - metrics.horizontalAdvance(QStringLiteral("0")),
                     plot.bottom() + metrics.ascent() / 2 - 1, QStringLiteral("0"));
    const auto bins = static_cast<int>(histogram_.counts.size());
    // The upper edge of the last bin: lower 999, width 0.1 and 20 bins give 1001.
    const double upper = histogram_.lower_hz + histogram_.width_hz * bins;
    // Three labels make the spacing half the range: a range of 2 gives DecimalsFor(1) = 1, so the
    // labels read 999.0, 1000.0 and 1001.0.
    const int decimals = DecimalsFor((upper - histogram_.lower_hz) / 2);
    for (int i = 0; i <= 2; ++i) {
        const int x = plot.left() + (plot.width() - 1) * i / 2;
        const QString text =
            Decimal(histogram_.lower_hz + (upper - histogram_.lower_hz) * i / 2, decimals);
        const int text_width = metrics.horizontalAdvance(text);
        painter.drawLine(x, plot.bottom() + 1, x, plot.bottom() + kTickPixels);
        painter.drawText(std::clamp(x - text_width / 2, 0, width() - text_width),
                         plot.bottom() + kTickPixels + 1 + metrics.ascent(), text);
    }
    painter.setPen(colour_);
    for (int i = 0; i < bins; ++i) {
        const std::int64_t count = histogram_.counts[static_cast<std::size_t>(i)];
        if (count == 0) continue;
        // Bin edges are spaced over width - 1, so neighbouring bars share an edge pixel and the
        // last one ends at the frame.
        const int x0 = plot.left() + (plot.width() - 1) * i / bins;
        const int x1 = plot.left() + (plot.width() - 1) * (i + 1) / bins;
        // The tallest bin fills height - 1; with a plot 80 pixels high, a count of 5 out of most
        // 10 gives 79 × 0.5, truncated to 39.
        const int bar = static_cast<int>(static_cast<double>(plot.height() - 1) *
                                         static_cast<double>(count) / static_cast<double>(most));
        // At least 1 pixel each way, so a non-zero count in a narrow bin still shows.
        const QRect rect(x0, plot.bottom() - bar, std::max(x1 - x0, 1), std::max(bar, 1));
        painter.fillRect(rect, colour_.lighter(160));
        painter.drawRect(rect.adjusted(0, 0, -1, -1));
    }
}

}  // namespace timbralon
