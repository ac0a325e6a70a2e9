// The main window Form1: the four readings, the sensitivity slider, the rate list, the
// calibration panel, the help and mixer buttons, and the handlers behind them.
#pragma once

#include <QElapsedTimer>
#include <QFrame>
#include <QObject>
#include <QSlider>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QToolButton>
#include <QWidget>
#include <functional>
#include <memory>

#include "analysis.h"
#include "audio_source.h"
#include "capture_ring.h"
#include "controls.h"
#include "meter_state.h"

namespace timbralon {

class TForm1;
class TForm2;
class TrendWindow;

// Posts each buffer-done notification of the capture thread onto the GUI thread, where the
// window hands it to OnBufferDone. Post may be called on any thread.
class GuiNotificationSink final : public NotificationSink {
public:
    explicit GuiNotificationSink(TForm1& window) : window_(window) {}
    void Post(const BufferDone& done) override;
    void StateChanged(DeviceId device, FeedState state) override;
    void SourceFound(DeviceId device, SourceFormat source) override;

private:
    TForm1& window_;
};

class TForm1 final : public QWidget {
public:
    // Builds the window and its controls with their layout texts; nothing is read or opened
    // until FormCreate. `state` and `source` are the caller's and must outlive the window.
    TForm1(MeterState& state, AudioSource& source);
    ~TForm1() override;

    // Runs FormCreate through the error guard: a failure is shown and skips its remaining steps.
    // The window is already the capture device's notification target.
    void Create();

    // The help window ShowHelp shows and the pages it falls back on when the start-up folder has
    // no help page.
    void SetHelpWindow(TForm2* help_window) { help_window_ = help_window; }
    void SetHelpFallbacks(QStringList pages) { help_fallbacks_ = std::move(pages); }

    // Called after each reading text has been put into its label, for tracing.
    using ReadingObserver = std::function<void(ReadingTarget, const QString&)>;
    void SetReadingObserver(ReadingObserver observer) { reading_observer_ = std::move(observer); }
    // Called as each buffer the capture device filled comes to the window, before it is read.
    void SetBufferObserver(std::function<void()> observer) {
        buffer_observer_ = std::move(observer);
    }

    const CaptureRing& Ring() const { return *ring_; }

    // Handlers, named after their control and event. All run on the GUI thread; the window runs
    // each one that a control, a key or the capture device starts through the error guard.
    void FormCreate();
    void FormShow();
    void FormCloseQuery(bool& can_close);
    void FormClose();
    void FormKeyDown(int key, Qt::KeyboardModifiers modifiers);
    void FormKeyPress(char& key);
    void SpeedButton1Click();
    void SpeedButton2Click();
    void SpeedButton3Click();
    void SpeedButton4Click();
    void SpeedButton5Click();
    void SpeedButton6Click();
    void ComboBox1Change();
    void TrackBar1Change();
    void Edit1KeyPress(char& key);
    void OnBufferDone(const BufferDone& done);
    // The open device's feed changed its state: a server or an input that is absent or went away
    // is shown on the notice line, and the device is reopened at the current rate until audio
    // flows again; a refused rate is shown there too, and the readings are cleared.
    void OnFeedState(DeviceId device, FeedState state);
    // The open device's stream records from this source: a resampled lower rate or a mono
    // source is said on the notice line while audio flows, in full in its tooltip.
    void OnSourceFound(DeviceId device, SourceFormat source);
    void ShowHelp();
    // F2 and the context menu's "Тренд": shows the trend window beside the meter, made at the
    // first call, or raises it when it is open already.
    void ShowTrend();
    // The trend window once F2 or the menu has made it, else null.
    TrendWindow* Trend() const { return trend_window_.get(); }

    void setVisible(bool visible) override;

    // The controls, in the order of their declaration.
    QFrame* Panel2 = nullptr;
    TShape* Shape1 = nullptr;
    QFrame* Panel4 = nullptr;
    TLabel* Label2 = nullptr;
    QToolButton* SpeedButton2 = nullptr;
    TLabel* Label3 = nullptr;
    TLabel* Label5 = nullptr;
    QFrame* Panel1 = nullptr;
    TLabel* Label1 = nullptr;
    QToolButton* SpeedButton1 = nullptr;
    TComboBox* ComboBox1 = nullptr;
    QToolButton* SpeedButton3 = nullptr;
    QSlider* TrackBar1 = nullptr;
    TLabel* Label4 = nullptr;
    TLabel* Label9 = nullptr;
    QToolButton* SpeedButton4 = nullptr;
    QFrame* Panel3 = nullptr;
    QToolButton* SpeedButton5 = nullptr;
    TSelectAllEdit* Edit1 = nullptr;
    QToolButton* SpeedButton6 = nullptr;

protected:
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void BuildControls();
    void ConnectHandlers();
    void ShowRateText(const std::string& text);
    void SetSliderPosition(std::int32_t position);
    void DeliverReading(ReadingTarget target, std::string_view text);
    void CloseCalibrationPanel();
    void MoveFocusOutOf(QWidget* control);
    bool IsOwnWindow(const QObject* window) const;
    void ReopenCapture();
    void ShowNotice(const QString& notice);
    // Empties both channels' readings, so that nothing looks live while nothing is measured.
    void ClearReadings();
    // What the notice line says while audio flows: which device records, when it is not the
    // sound server's; else what the server does to its source (resampled, mono); else the usual
    // text.
    QString RestingNotice() const;

    MeterState& state_;
    GuiNotificationSink sink_;
    std::unique_ptr<CaptureRing> ring_;
    TForm2* help_window_ = nullptr;
    // Since the help was last shown: an activation of the help window within
    // kHelpActivationGraceMs of that is the window manager's, not the user's.
    QElapsedTimer help_shown_;
    static constexpr qint64 kHelpActivationGraceMs = 1500;
    QStringList help_fallbacks_;
    ReadingObserver reading_observer_;
    std::function<void()> buffer_observer_;
    // Made when first shown, so that a meter whose trend is never opened pays nothing for it.
    std::unique_ptr<TrendWindow> trend_window_;
    // A settings file that was there at start-up but did not load is kept as a backup by the
    // close before it writes, so a stored calibration is not lost to start values.
    bool settings_file_found_ = false;  // at start-up; false once the backup is made
    bool settings_loaded_ = false;      // the start-up load ran to its end
    // While the sound server or the input is away this timer reopens the device; the notice line
    // says why no audio comes until a buffer arrives.
    QTimer reopen_timer_;
    bool reopening_ = false;
    bool notice_changed_ = false;  // the notice line says something other than RestingNotice()
    // The usual text, or what the source of the stream is (resampled, mono), while audio flows.
    QString idle_notice_;
    QString idle_tooltip_;
    std::uint32_t source_rate_ = 0;         // the source's own rate, once the server has told it
    DeviceId fallback_device_ = kNoDevice;  // the latest device that recorded from ALSA
    // Runs from each open and each buffer: a device that brings nothing for a while is said on
    // the notice line.
    QTimer silent_input_timer_;
};

// The program's one MeterState.
extern MeterState ProgramMeterState;

// The character a key event types, as the key-press handlers see it: 13 for Return and Enter,
// 27 for Esc, the first byte of the text otherwise, 0 for none.
char TypedCharacter(const QKeyEvent& event);

// The line 1 that the close writes: the rate list's text when the integer parser accepts it, else
// the rate in use when it is not 0, else "48000"; so the next start never rejects line 1.
std::string SavedRateText(const std::string& list_text, std::int32_t sample_rate);

}  // namespace timbralon
