/*
 * Builds and drives the trend window. While the window is shown, AddBlock feeds each analysed
 * block into the TrendModel, sets changed_, and once per refresh also takes a fine reading. A 2 s
 * timer calls Refresh only when blocks came, and Refresh redraws the chart, the statistics table
 * and the histograms for the span that ends at the newest reading. Showing the window clears the
 * model, places it beside the main window, and installs an event filter on its native window so
 * that its position can be checked again once the window manager has framed it.
 */
#include "trend_window.h"

#include <QComboBox>
#include <QEvent>
#include <QFileDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>
#include <QWindow>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>

#include "controls.h"
#include "error_box.h"
#include "help_window.h"
#include "meter_error.h"
#include "output_formats.h"

namespace timbralon {
namespace {

constexpr int kClientWidth = 560;
constexpr int kClientHeight = 560;
// Every 2 s: at 1 s the repaints cost a fifth of a per cent of a core more, which takes the meter
// over 1 % at 192000 frames per second (bench/window_figures.sh with TREND=1).
constexpr int kRefreshMs = 2000;
// The chart draws at most this many points per channel, about one per pixel of its width.
constexpr int kMaxChartPoints = 500;
// The number of bins in each histogram, over the chosen span.
constexpr int kHistogramBins = 20;
// The most time between recomputations of the Allan deviations, in seconds.
constexpr int kAllanRefreshSeconds = 10;
// The averaging times shown, in blocks: 1, 4, 16 and 64, a quarter of a second to 16 s at
// 48000 frames per second.
constexpr std::array<std::int64_t, TrendWindow::kAllanRows> kAllanBlocks = {1, 4, 16, 64};

// Shown in place of any value that cannot be worked out yet.
const char* const kNoValue = "—";

constexpr std::size_t Index(Channel channel) { return static_cast<std::size_t>(channel); }

QColor ChannelColour(Channel channel) {
    return channel == Channel::Left ? kLeftChannelColour : kRightChannelColour;
}

// These names head the table's columns and prefix each value label's accessible name.
QString ChannelName(Channel channel) {
    return channel == Channel::Left ? QStringLiteral("Левый канал")
                                    : QStringLiteral("Правый канал");
}

QString Decimal(double value, int decimals) {
    return QString::fromStdString(RoundedDecimal(value, decimals));
}

// Sets a label's text only when it changes, which spares the window a new layout and paint.
void SetText(QLabel* label, const QString& text) {
    if (label->text() != text) label->setText(text);
}

// Rounds to a thousandth of a second before formatting, so 0.0853333 s shows as 0.085.
QString Seconds(double seconds) {
    return QString::fromStdString(PlainDecimal(std::round(seconds * 1000) / 1000));
}

}  // namespace

// main_window_ is kept as a reference; the windows are placed relative to each other through it.
TrendWindow::TrendWindow(const QWidget& main_window) : main_window_(main_window) {
    setWindowTitle(QStringLiteral("Тренд"));
    setObjectName(QStringLiteral("Trend"));
    // Closing this window does not count towards quitting the application.
    setAttribute(Qt::WA_QuitOnClose, false);
    // Light and legible whatever the desktop's palette, like the meter itself.
    setPalette(ClassicPalette());
    setAutoFillBackground(true);
    setFont(PixelFont(kSansSerifFamily, 11));
    BuildControls();
    resize(kClientWidth, kClientHeight);

    // The timer starts only in setVisible. Its slot skips Refresh when no block came, so a stalled
    // stream costs no repaints.
    refresh_timer_.setInterval(kRefreshMs);
    connect(&refresh_timer_, &QTimer::timeout, this, [this] {
        if (changed_) Refresh();
    });
}

TrendWindow::~TrendWindow() = default;

void TrendWindow::BuildControls() {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(6, 6, 6, 6);
    layout->setSpacing(4);

    auto* bar = new QHBoxLayout;
    auto* span_label = new QLabel(QStringLiteral("Интервал:"), this);
    span_ = new QComboBox(this);
    // Each item's data is its number of minutes, which SpanMinutes reads back.
    for (const int minutes : kTrendSpanMinutes) {
        span_->addItem(QStringLiteral("%1 мин").arg(minutes), minutes);
    }
    span_->setAccessibleName(QStringLiteral("Интервал графика"));
    span_label->setBuddy(span_);
    reset_ = new QPushButton(QStringLiteral("Сброс"), this);
    reset_->setAccessibleDescription(QStringLiteral("Начать статистику заново"));
    save_ = new QPushButton(QStringLiteral("Сохранить…"), this);
    save_->setAccessibleDescription(QStringLiteral("Сохранить отсчёты интервала в файл CSV"));
    // All on the left: where the screen is too small for the window beside the meter (a laptop
    // at twice the scale), the meter, which stays on top, stands over the window's right end.
    bar->addWidget(span_label);
    bar->addWidget(span_);
    bar->addWidget(reset_);
    bar->addWidget(save_);
    bar->addStretch(1);
    layout->addLayout(bar);

    chart_ = new TrendChart(this);
    chart_->setAccessibleName(QStringLiteral("График частоты по времени"));
    // The chart and the histograms split spare height 3 : 2.
    layout->addWidget(chart_, 3);

    auto* table = new QGridLayout;
    table->setHorizontalSpacing(12);
    table->setVerticalSpacing(1);
    // Names for the rows before FirstAllan only; the Allan rows' names depend on the block length
    // and are set in RefreshStatistics.
    const QString names[FirstAllan] = {
        QStringLiteral("Отсчётов"), QStringLiteral("Среднее, Гц"), QStringLiteral("СКО, Гц"),
        QStringLiteral("Мин., Гц"), QStringLiteral("Макс., Гц"),   QStringLiteral("Точно, Гц"),
    };
    for (const Channel channel : {Channel::Left, Channel::Right}) {
        auto* header = new QLabel(ChannelName(channel), this);
        QPalette palette = header->palette();
        palette.setColor(QPalette::WindowText, ChannelColour(channel));
        header->setPalette(palette);
        QFont bold = header->font();
        bold.setBold(true);
        header->setFont(bold);
        // The header sits in row 0, with the left channel in column 1 and the right in column 2;
        // column 0 holds the row names.
        table->addWidget(header, 0, 1 + static_cast<int>(Index(channel)));
    }
    // Row r of the Row enum sits in grid row r + 1, under the headers.
    for (int row = 0; row < FirstAllan + kAllanRows; ++row) {
        auto* name = new QLabel(row < FirstAllan ? names[row] : QString(), this);
        row_names_[static_cast<std::size_t>(row)] = name;
        table->addWidget(name, row + 1, 0);
        for (const Channel channel : {Channel::Left, Channel::Right}) {
            // Plain labels: a selectable one keeps a text document that each new value rebuilds.
            auto* value = new QLabel(QString::fromUtf8(kNoValue), this);
            // A new value of another length must not lay the window out again: the column is
            // as wide as the longest value there is, the fine reading with its uncertainty.
            value->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
            value->setMinimumWidth(value->fontMetrics().horizontalAdvance(
                QStringLiteral("00000.0000000 ± 0.0000000")));
            table->addWidget(value, row + 1, 1 + static_cast<int>(Index(channel)));
            // Indexed [row][channel], the same way StatisticText and RefreshStatistics read it.
            values_[static_cast<std::size_t>(row)][Index(channel)] = value;
        }
    }
    // The two value columns share spare width equally, while the names column keeps its natural
    // width.
    table->setColumnStretch(1, 1);
    table->setColumnStretch(2, 1);
    layout->addLayout(table);

    auto* histograms = new QHBoxLayout;
    for (const Channel channel : {Channel::Left, Channel::Right}) {
        auto* plot = new TrendHistogramPlot(this, ChannelColour(channel));
        plot->setAccessibleName(
            QStringLiteral("Гистограмма частоты, Гц, %1").arg(ChannelName(channel).toLower()));
        histograms->addWidget(plot);
        histograms_[Index(channel)] = plot;
    }
    layout->addLayout(histograms, 2);

    // Changing the span redraws at once rather than at the next timer tick.
    connect(span_, &QComboBox::currentIndexChanged, this, [this] { Refresh(); });
    connect(reset_, &QPushButton::clicked, this, [this] { RunGuarded([this] { ResetClick(); }); });
    connect(save_, &QPushButton::clicked, this, [this] { RunGuarded([this] { SaveClick(); }); });
}

int TrendWindow::SpanMinutes() const { return span_->currentData().toInt(); }

void TrendWindow::AddBlock(const MeterState& state, const StereoFrame* frames) {
    // Nothing is recorded while hidden, which matches setVisible clearing the model on each show.
    if (!isVisible() || frames == nullptr) return;
    // Each block is stamped with the time it arrives here.
    model_.Add(MeasureTrendBlock(state, frames, TrendClock::now()));
    if (fit_due_) {
        // Only the latest fine reading shows: one fit a refresh, of the first block after it.
        fit_due_ = false;
        // Refresh sets fit_due_ again, so the costly fit runs once per refresh at most.
        model_.SetLatestPrecise(MeasurePrecisePair(state, frames));
    }
    // The next timer tick will refresh.
    changed_ = true;
}

void TrendWindow::ResetClick() {
    model_.ResetStatistics();
    // Clearing the cache at once makes the Allan rows show dashes at the next Refresh, not values
    // left over from before the reset.
    allan_ = {};
    allan_count_ = 0;
    Refresh();
}

void TrendWindow::SaveClick() {
    const QString path = QFileDialog::getSaveFileName(
        this, QStringLiteral("Сохранить отсчёты"), QStringLiteral("trend.csv"),
        QStringLiteral("CSV (*.csv);;Все файлы (*)"), nullptr, QFileDialog::DontUseNativeDialog);
    // An empty path means the dialog was cancelled.
    if (!path.isEmpty()) SaveCsv(path);
}

void TrendWindow::SaveCsv(const QString& path) const {
    // The file covers the same span as the chart: the minutes chosen, up to the newest reading.
    const TrendClock::time_point end = SpanEnd();
    const std::string csv = model_.Csv(end - std::chrono::minutes(SpanMinutes()), end);
    // Binary mode writes the CSV bytes unchanged, without newline translation.
    std::FILE* file = std::fopen(path.toLocal8Bit().constData(), "wb");
    if (file == nullptr) ThrowFileError(errno);
    const bool written = std::fwrite(csv.data(), 1, csv.size(), file) == csv.size();
    // errno is saved straight after fwrite, because fclose may change it.
    const int write_error = errno;
    // The file is closed in either case. A failed close reports its own errno, and a short write
    // reports the one from fwrite.
    if (std::fclose(file) != 0 || !written) ThrowFileError(written ? errno : write_error);
}

TrendClock::time_point TrendWindow::SpanEnd() const {
    // With no readings, the span ends now.
    return model_.Newest().value_or(TrendClock::now());
}

void TrendWindow::Refresh() {
    // changed_ stays false until a block comes, and fit_due_ lets the next block take a fine
    // reading.
    changed_ = false;
    fit_due_ = true;
    const TrendClock::time_point end = SpanEnd();
    // For example, a 5-minute span runs from 300 s before the newest reading up to it.
    const TrendClock::time_point from = end - std::chrono::minutes(SpanMinutes());
    RefreshChart(from, end);
    RefreshStatistics();
    RefreshHistograms(from, end);
}

void TrendWindow::RefreshChart(TrendClock::time_point from, TrendClock::time_point to) {
    // At most kMaxChartPoints per channel are asked of the model, about one per pixel.
    chart_->SetLines(from, to,
                     {model_.Line(Channel::Left, from, to, kMaxChartPoints),
                      model_.Line(Channel::Right, from, to, kMaxChartPoints)});
}

void TrendWindow::RefreshStatistics() {
    const TrendClock::time_point now = TrendClock::now();
    // The larger count of the two channels decides when to recompute.
    const std::int64_t count = std::max(model_.Statistics(Channel::Left).Count(),
                                        model_.Statistics(Channel::Right).Count());
    // After a computation at 1000 readings, the next comes at 2000, after 10 s, or when the count
    // drops below 1000 after a reset. The default allan_time_ makes the first call meet the time
    // test.
    if (count >= 2 * std::max<std::int64_t>(allan_count_, 1) ||
        now - allan_time_ >= std::chrono::seconds(kAllanRefreshSeconds) || count < allan_count_) {
        for (const Channel channel : {Channel::Left, Channel::Right}) {
            allan_[Index(channel)] = model_.Statistics(channel).AllanDeviations();
        }
        allan_count_ = count;
        allan_time_ = now;
    }
    // τ is the block length times the block count: blocks of 0.25 s give 0.25, 1, 4 and 16 s.
    // SetText leaves unchanged names alone.
    for (std::size_t i = 0; i < kAllanBlocks.size(); ++i) {
        SetText(row_names_[FirstAllan + i],
                QStringLiteral("Аллан, τ = %1 с")
                    .arg(Seconds(model_.BlockSeconds() * static_cast<double>(kAllanBlocks[i]))));
    }

    for (const Channel channel : {Channel::Left, Channel::Right}) {
        const RunStatistics& statistics = model_.Statistics(channel);
        const std::optional<double> deviation = statistics.StandardDeviation();
        // Mean, minimum and maximum get decimals for two significant digits of the deviation, at
        // least 2: a deviation of 0.03 gives 3, and no deviation gives DecimalsFor(0) = 3.
        const int decimals = std::max(DecimalsFor(deviation.value_or(0)), 2);
        const auto shown = [&](std::optional<double> value, int digits) {
            return value ? Decimal(*value, digits) : QString::fromUtf8(kNoValue);
        };
        const std::size_t c = Index(channel);
        SetText(values_[Count][c], QString::number(statistics.Count()));
        SetText(values_[Mean][c], shown(statistics.Mean(), decimals));
        // The deviation itself gets one decimal more: 0.03 is shown with DecimalsFor(0.003) = 4,
        // as 0.0300.
        SetText(values_[Deviation][c], shown(deviation, DecimalsFor(deviation.value_or(0) / 10)));
        SetText(values_[Minimum][c], shown(statistics.Min(), decimals));
        SetText(values_[Maximum][c], shown(statistics.Max(), decimals));
        const std::optional<PreciseReading> precise = model_.LatestPrecise(channel);
        // Both numbers get two significant digits of the uncertainty: 0.0012 gives 4 decimals, so
        // 1000.0000 ± 0.0012.
        SetText(values_[Precise][c],
                precise ? QStringLiteral("%1 ± %2").arg(
                              Decimal(precise->Frequency, DecimalsFor(precise->Uncertainty)),
                              Decimal(precise->Uncertainty, DecimalsFor(precise->Uncertainty)))
                        : QString::fromUtf8(kNoValue));
        for (std::size_t i = 0; i < kAllanBlocks.size(); ++i) {
            const auto& points = allan_[c];
            // A missing averaging time or a point without a deviation shows the dash.
            const auto found = std::find_if(
                points.begin(), points.end(),
                [&](const AllanPoint& point) { return point.blocks == kAllanBlocks[i]; });
            SetText(values_[FirstAllan + i][c],
                    found != points.end() && found->deviation
                        ? Decimal(*found->deviation, DecimalsFor(*found->deviation))
                        : QString::fromUtf8(kNoValue));
        }
        // Each value's accessible name is its channel plus its row name, reset only when it
        // differs, since the Allan names can change.
        for (std::size_t row = 0; row < values_.size(); ++row) {
            const QString name =
                ChannelName(channel) + QStringLiteral(": ") + row_names_[row]->text();
            if (values_[row][c]->accessibleName() != name) values_[row][c]->setAccessibleName(name);
        }
    }
}

void TrendWindow::RefreshHistograms(TrendClock::time_point from, TrendClock::time_point to) {
    for (const Channel channel : {Channel::Left, Channel::Right}) {
        histograms_[Index(channel)]->SetHistogram(
            model_.Histogram(channel, from, to, kHistogramBins));
    }
}

// The runs last handed to the chart, as drawn.
const std::vector<TrendSegment>& TrendWindow::LineRuns(Channel channel) const {
    return chart_->Runs(channel);
}

// row is a Row value; it is used as an index without a range check.
QString TrendWindow::StatisticText(int row, Channel channel) const {
    return values_[static_cast<std::size_t>(row)][Index(channel)]->text();
}

void TrendWindow::Place() {
    // Until the window manager has framed this window, its frame is taken to be the main
    // window's; it is checked again once the window is on the screen.
    settling_ = true;
    // Once this window has its own frame, its frame geometry differs from its geometry and its own
    // margins are used; before that it takes the main window's.
    PlaceBeside(*this, main_window_,
                FrameMargins(frameGeometry() != geometry() ? *this : main_window_));
}

bool TrendWindow::eventFilter(QObject* watched, QEvent* event) {
    // Acts only on the first exposure of this window's native window after a Place.
    if (settling_ && event->type() == QEvent::Expose && watched == windowHandle() &&
        windowHandle()->isExposed()) {
        settling_ = false;
        const QScreen* screen = main_window_.screen();
        // Placed again, with this window's own margins, only if its frame does not fit the
        // available area of the main window's screen.
        if (screen != nullptr && !screen->availableGeometry().contains(frameGeometry())) {
            PlaceBeside(*this, main_window_, FrameMargins(*this));
        }
    }
    // The event goes on to its usual handling either way.
    return QWidget::eventFilter(watched, event);
}

void TrendWindow::setVisible(bool visible) {
    // Only the change from hidden to shown resets the window; showing it again while shown changes
    // nothing.
    if (visible && !isVisible()) {
        // The statistics are since the window opened: a hidden window collected nothing.
        model_.Clear();
        allan_ = {};
        allan_count_ = 0;
        Place();
        // create() makes the native window, so that windowHandle() exists for the filter before
        // the show.
        create();
        // Removing the filter first leaves exactly one installation, however often the window is
        // shown.
        windowHandle()->removeEventFilter(this);
        windowHandle()->installEventFilter(this);
        // Refreshing before the timer starts shows the cleared plots and dashes at once and sets
        // fit_due_.
        Refresh();
        refresh_timer_.start();
    } else if (!visible) {
        // Blocks stop counting once hidden anyway, so the timer has nothing to do.
        refresh_timer_.stop();
    }
    // The base call comes last, so the window is placed and filtered before it appears.
    QWidget::setVisible(visible);
}

}  // namespace timbralon
