#include "main_window.h"

#include <QAbstractItemView>
#include <QAction>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLineEdit>
#include <QMetaObject>
#include <QScreen>
#include <QStyledItemDelegate>
#include <QWindow>
#include <algorithm>
#include <filesystem>
#include <limits>
#include <system_error>
#include <utility>

#include "error_box.h"
#include "help_window.h"
#include "meter_error.h"
#include "mixer.h"
#include "number_text.h"
#include "settings.h"
#include "trend_window.h"

namespace timbralon {

MeterState ProgramMeterState;

namespace {

constexpr int kClientWidth = 250;
constexpr int kClientHeight = 97;
constexpr int kScreenLeft = 463;
constexpr int kScreenTop = 0;
constexpr int kRateItemHeight = 11;

QColor ToQColor(IndicatorColour colour) { return QColor(colour.red, colour.green, colour.blue); }

// The indicator's two colours; green is also the left channel's.
const QColor kGreen = ToQColor(kIndicatorGreen);
const QColor kLime = ToQColor(kIndicatorLime);
const QColor kMaroon(128, 0, 0);
const QColor kNavy(0, 0, 128);
const QColor kGrey(128, 128, 128);

const char* const kNotice = "Частотомер звуковой карты";
const char* const kNoServerNotice = "Нет звукового сервера";
// The stream recorded and then ended with the server still there (its source went away, the
// stream was killed), or the source the meter is to record from is not there.
const char* const kNoInputNotice = "Нет источника звука";
// How often the device is reopened while the sound server or the input is away: each try is one
// failed connection or stream, so the wait costs next to nothing, and a returning server or card
// is found within a second.
constexpr int kReopenIntervalMs = 1000;
// A stream can stay up and bring nothing (a suspended source, a stream its server left
// unconnected): after this long without a buffer the notice line says so. A new stream's first
// buffer comes within a second at every rate on both servers.
constexpr int kSilentInputMs = 3000;
// Recording from ALSA's default capture device, since no sound server answered; it stays on the
// notice line while that device records.
const char* const kAlsaDefaultNotice = "ALSA: default";
// The stream brings only part of its frames (a server that caps a resampled stream's cycle):
// nothing is measured until it brings them all.
const char* const kShortDeliveryNotice = "Неполный поток";
const char* const kVersion = "Вер. 1.1";

// Rows of the rate list's drop-down, each 11 pixels high.
class RateItemDelegate final : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        QSize size = QStyledItemDelegate::sizeHint(option, index);
        size.setHeight(kRateItemHeight);
        return size;
    }
};

const char* const kCalibrationPanelName = "Панель коррекции";

// Keys for the buttons, which take no focus, so that the keyboard alone reaches every action: F1
// is the help's, F2 the trend window's, Esc and Enter the calibration panel's, and F4 stays the
// rate list's own key for its drop-down.
constexpr Qt::Key kCalibrationKey = Qt::Key_F6;
constexpr Qt::Key kTrendKey = Qt::Key_F2;
constexpr Qt::Key kRateListKey = Qt::Key_F3;
constexpr Qt::Key kMixerKey = Qt::Key_F5;

QString FromUtf8(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// Moves the settings file that the start-up could not read to velk.dat.bak, replacing an older
// backup. A file that is gone meanwhile needs no backup.
void KeepUnreadableSettings() {
    const std::filesystem::path file(kSettingsFileName);
    std::error_code error;
    std::filesystem::rename(file, std::filesystem::path(std::string(kSettingsFileName) + ".bak"),
                            error);
    if (error && error != std::errc::no_such_file_or_directory) {
        ThrowFileError(error.value());
    }
}

// What the notice line says while audio flows: the usual text, unless the server resamples a
// source of a lower rate (the band above its half is empty) or records a mono source (both
// channels read the same); the tooltip says it in full.
struct IdleNotice {
    QString text;
    QString tooltip;
};

IdleNotice SourceNotice(const SourceFormat& source, std::int32_t sample_rate) {
    IdleNotice notice{QString::fromUtf8(kNotice), {}};
    QStringList why;
    const bool upsampled =
        source.RateHz != 0 && source.RateHz < static_cast<std::uint32_t>(std::max(sample_rate, 0));
    if (upsampled) {
        notice.text = QStringLiteral("Вход %1 Гц, пересчёт").arg(source.RateHz);
        why << QStringLiteral(
                   "Звуковой сервер записывает вход с частотой %1 Гц и пересчитывает "
                   "в %2 Гц: сигналы выше %3 Гц теряются (см. помощь, F1).")
                   .arg(source.RateHz)
                   .arg(sample_rate)
                   .arg(source.RateHz / 2);
    }
    if (source.Channels == 1) {
        if (!upsampled) notice.text = QStringLiteral("Моно-вход");
        why << QStringLiteral("Вход монофонический: оба канала показывают один и тот же сигнал.");
    }
    notice.tooltip = why.join(QLatin1Char('\n'));
    return notice;
}

QString ShortDeliveryTooltip(std::uint32_t source_rate, std::int32_t sample_rate) {
    QString why =
        QStringLiteral("Звуковой сервер отдаёт не все отсчёты при %1 Гц").arg(sample_rate);
    if (source_rate != 0 && source_rate < static_cast<std::uint32_t>(std::max(sample_rate, 0))) {
        return why + QStringLiteral(
                         ": он пересчитывает вход с %1 Гц и ограничивает каждый цикл потока. "
                         "Измерения нет. Выберите %1 Гц, уменьшите квант сервера или разрешите "
                         "ему работать на %2 Гц (см. помощь, F1).")
                         .arg(source_rate)
                         .arg(sample_rate);
    }
    return why + QStringLiteral(". Измерения нет.");
}

// "Частота 480001 Гц недоступна": the rate the device refused.
QString RateRefusedNotice(std::int32_t sample_rate) {
    return QStringLiteral("Частота %1 Гц недоступна").arg(sample_rate);
}

}  // namespace

void GuiNotificationSink::Post(const BufferDone& done) {
    // Only queues: the capture thread may hold its lock here.
    QMetaObject::invokeMethod(
        &window_, [window = &window_, done] { window->OnBufferDone(done); }, Qt::QueuedConnection);
}

void GuiNotificationSink::SourceFound(DeviceId device, SourceFormat source) {
    QMetaObject::invokeMethod(
        &window_, [window = &window_, device, source] { window->OnSourceFound(device, source); },
        Qt::QueuedConnection);
}

void GuiNotificationSink::StateChanged(DeviceId device, FeedState state) {
    QMetaObject::invokeMethod(
        &window_, [window = &window_, device, state] { window->OnFeedState(device, state); },
        Qt::QueuedConnection);
}

char TypedCharacter(const QKeyEvent& event) {
    switch (event.key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
        return 13;
    case Qt::Key_Escape:
        return 27;
    default:
        break;
    }
    const QByteArray text = event.text().toUtf8();
    return text.isEmpty() ? char{0} : text.front();
}

std::string SavedRateText(const std::string& list_text, std::int32_t sample_rate) {
    if (TryParseInteger(std::string_view(list_text).substr(0, kMaxTextBytes))) {
        return list_text;
    }
    if (sample_rate != 0) {
        return FormatInteger(sample_rate);
    }
    return "48000";
}

TForm1::TForm1(MeterState& state, AudioSource& source)
    : QWidget(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                           Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint |
                           Qt::WindowStaysOnTopHint),
      state_(state),
      sink_(*this) {
    setWindowTitle(QString::fromUtf8(kApplicationTitle));
    setFixedSize(kClientWidth, kClientHeight);
    // Where the window will stand, so that a box shown before it appears is centred there too.
    move(kScreenLeft, kScreenTop);
    setPalette(ClassicPalette());
    setFont(PixelFont(kSansSerifFamily, 11));
    // An always-on-top meter is often not the active window; its hints must show all the same.
    setAttribute(Qt::WA_AlwaysShowToolTips);

    BuildControls();
    ConnectHandlers();
    SetErrorBoxOwner(this);

    idle_notice_ = QString::fromUtf8(kNotice);
    reopen_timer_.setSingleShot(true);
    reopen_timer_.setInterval(kReopenIntervalMs);
    QObject::connect(&reopen_timer_, &QTimer::timeout, this, [this] { ReopenCapture(); });
    silent_input_timer_.setSingleShot(true);
    silent_input_timer_.setInterval(kSilentInputMs);
    QObject::connect(&silent_input_timer_, &QTimer::timeout, this, [this] {
        if (ring_->IsOpen() && !notice_changed_) {
            ShowNotice(QString::fromUtf8(kNoInputNotice));
        }
    });

    ring_ = std::make_unique<CaptureRing>(
        state_, source, sink_,
        // The window makes its four texts from the numbers and shows them in label order.
        [this](const BufferReading& reading) {
            DeliverTexts(reading, [this](ReadingTarget target, std::string_view text) {
                DeliverReading(target, text);
            });
        },
        [this](IndicatorColour colour) { Shape1->SetBrushColor(ToQColor(colour)); });
}

TForm1::~TForm1() = default;

void TForm1::BuildControls() {
    const QFont arial_large = PixelFont(kArialFamily, 21, true);
    const QFont arial_small = PixelFont(kArialFamily, 11);
    const QFont small_fonts = PixelFont(kSmallFontsFamily, 8);
    const QFont button_bold = PixelFont(kSansSerifFamily, 13, true);

    Panel2 = MakePanel(this, QRect(0, 4, 249, 93));
    Shape1 = new TShape(Panel2, QRect(170, 78, 10, 10), kLime, kGreen);
    SpeedButton2 =
        MakePictureButton(Panel2, QRect(170, 10, 23, 22), QStringLiteral(":/icons/mixer.png"));
    Label3 = new TLabel(Panel2, 10, 81, QString::fromUtf8(kNotice), small_fonts, kGrey);
    Label5 = new TLabel(Panel2, 212, 81, QString::fromUtf8(kVersion), small_fonts, kGrey);
    SpeedButton1 =
        MakeSpeedButton(Panel2, QRect(216, 10, 23, 22), QStringLiteral("?"), button_bold, kMaroon);
    SpeedButton3 =
        MakeSpeedButton(Panel2, QRect(168, 52, 15, 19), QStringLiteral(">"), button_bold, kNavy);
    SpeedButton4 = MakePictureButton(Panel2, QRect(193, 10, 23, 22),
                                     QStringLiteral(":/icons/calibration.png"));

    Panel4 = MakePanel(Panel2, QRect(8, 4, 137, 39));
    Label2 = new TLabel(Panel4, 4, 12, QStringLiteral("L2"), arial_large, kGreen);
    Label4 = new TLabel(Panel4, 76, 1, QStringLiteral("L4"), arial_small, kGreen);

    Panel1 = MakePanel(Panel2, QRect(8, 44, 137, 39));
    Label1 = new TLabel(Panel1, 4, 12, QStringLiteral("L1"), arial_large, kMaroon);
    Label9 = new TLabel(Panel1, 76, 1, QStringLiteral("L9"), arial_small, kMaroon);

    ComboBox1 = new TComboBox(Panel2);
    ComboBox1->setInsertPolicy(QComboBox::NoInsert);
    ComboBox1->addItems(
        {QStringLiteral("48000"), QStringLiteral("96000"), QStringLiteral("192000")});
    ComboBox1->SetText(QStringLiteral("ComboBox1"));
    ComboBox1->setFont(PixelFont(kSmallFontsFamily, 9));
    ComboBox1->setItemDelegate(new RateItemDelegate(ComboBox1));
    {
        // Navy while enabled; the disabled list keeps the style's grey.
        QPalette palette = ComboBox1->palette();
        for (const auto group : {QPalette::Active, QPalette::Inactive}) {
            palette.setColor(group, QPalette::Text, kNavy);
            palette.setColor(group, QPalette::ButtonText, kNavy);
        }
        ComboBox1->setPalette(palette);
        ComboBox1->view()->setPalette(palette);
        // The drop-down is a window of its own and inherits no palette.
        ComboBox1->view()->window()->setPalette(palette);
    }
    ComboBox1->setGeometry(184, 52, 57, 19);
    ComboBox1->setFocusPolicy(Qt::StrongFocus);
    ComboBox1->setEnabled(false);

    TrackBar1 = new QSlider(Qt::Vertical, Panel2);
    TrackBar1->setRange(kSliderMin, kSliderMax);
    TrackBar1->setInvertedAppearance(true);
    TrackBar1->setInvertedControls(true);
    TrackBar1->setTickPosition(QSlider::TicksRight);
    TrackBar1->setTickInterval(5);
    TrackBar1->setSingleStep(1);
    TrackBar1->setPageStep(2);
    TrackBar1->setValue(0);
    TrackBar1->setFocusPolicy(Qt::StrongFocus);
    TrackBar1->setGeometry(146, 1, 16, 89);

    Panel3 = MakePanel(Panel2, QRect(8, 44, 137, 39));
    SpeedButton5 = MakeSpeedButton(Panel3, QRect(115, 2, 17, 20), QStringLiteral("X"),
                                   PixelFont(kSansSerifFamily, 13), kNavy);
    SpeedButton6 = MakeSpeedButton(Panel3, QRect(84, 2, 25, 20), QStringLiteral("ok"),
                                   PixelFont(kSansSerifFamily, 11), kMaroon);
    Edit1 = new TSelectAllEdit(QStringLiteral("Edit1"), Panel3);
    Edit1->setFont(PixelFont(kSansSerifFamily, 11));
    {
        QPalette palette = Edit1->palette();
        for (const auto group : {QPalette::Active, QPalette::Inactive}) {
            palette.setColor(group, QPalette::Text, kNavy);
        }
        Edit1->setPalette(palette);
    }
    Edit1->setMaxLength(std::numeric_limits<int>::max());  // no limit of its own
    Edit1->setGeometry(8, 8, 69, 21);
    Edit1->setFocusPolicy(Qt::StrongFocus);
    Panel3->hide();

    const std::pair<QWidget*, const char*> names[] = {
        {Panel2, "Panel2"},
        {Shape1, "Shape1"},
        {Panel4, "Panel4"},
        {Label2, "Label2"},
        {SpeedButton2, "SpeedButton2"},
        {Label3, "Label3"},
        {Label5, "Label5"},
        {Panel1, "Panel1"},
        {Label1, "Label1"},
        {SpeedButton1, "SpeedButton1"},
        {ComboBox1, "ComboBox1"},
        {SpeedButton3, "SpeedButton3"},
        {TrackBar1, "TrackBar1"},
        {Label4, "Label4"},
        {Label9, "Label9"},
        {SpeedButton4, "SpeedButton4"},
        {Panel3, "Panel3"},
        {SpeedButton5, "SpeedButton5"},
        {Edit1, "Edit1"},
        {SpeedButton6, "SpeedButton6"},
    };
    for (const auto& [control, name] : names) {
        control->setObjectName(QString::fromLatin1(name));
    }
    setObjectName(QStringLiteral("Form1"));

    setTabOrder(ComboBox1, TrackBar1);
    setTabOrder(TrackBar1, Edit1);
    TrackBar1->setFocus();

    for (QWidget* control : {static_cast<QWidget*>(Panel4), static_cast<QWidget*>(Label2),
                             static_cast<QWidget*>(Label4)}) {
        SetHint(control, "Левый канал стерео входа");
    }
    for (QWidget* control : {static_cast<QWidget*>(Panel1), static_cast<QWidget*>(Label1),
                             static_cast<QWidget*>(Label9)}) {
        SetHint(control, "Правый канал стерео входа");
    }
    SetHint(Shape1, "Измерение идет непрерывно");
    SetHint(SpeedButton2, "Настройка по входам ЗК");
    SetHint(SpeedButton4, "Коррекция");
    SetHint(SpeedButton1, "Помощь (F1)");
    SetHint(SpeedButton3, "Изменить частоту дискретизации");
    SetHint(ComboBox1, "Частота дискретизации");
    SetHint(TrackBar1, "Чувствительность");
    SetHint(SpeedButton5, "Закрыть (Esc)");
    SetHint(SpeedButton6, "Подтверждаю");
    SetHint(Edit1, "Фактически, Гц");
    // The list's text field is what has the focus inside it.
    ComboBox1->lineEdit()->setAccessibleName(ComboBox1->accessibleName());
    Panel3->setAccessibleName(QString::fromUtf8(kCalibrationPanelName));

    for (const auto& [button, key] :
         {std::pair{SpeedButton4, kCalibrationKey}, std::pair{SpeedButton3, kRateListKey},
          std::pair{SpeedButton2, kMixerKey}}) {
        button->setShortcut(QKeySequence(key));
        button->setAccessibleDescription(QString::fromUtf8("Клавиша ") +
                                         QKeySequence(key).toString(QKeySequence::NativeText));
    }

    // The window's context menu, which a right click anywhere on it opens.
    auto* trend = new QAction(QStringLiteral("Тренд"), this);
    trend->setShortcut(QKeySequence(kTrendKey));
    trend->setObjectName(QStringLiteral("TrendAction"));
    connect(trend, &QAction::triggered, this, [this] { RunGuarded([this] { ShowTrend(); }); });
    addAction(trend);
    setContextMenuPolicy(Qt::ActionsContextMenu);
}

void TForm1::ConnectHandlers() {
    const auto guarded = [this](void (TForm1::*handler)()) {
        return [this, handler] { RunGuarded([this, handler] { (this->*handler)(); }); };
    };
    connect(SpeedButton1, &QToolButton::clicked, this, guarded(&TForm1::SpeedButton1Click));
    connect(SpeedButton2, &QToolButton::clicked, this, guarded(&TForm1::SpeedButton2Click));
    connect(SpeedButton3, &QToolButton::clicked, this, guarded(&TForm1::SpeedButton3Click));
    connect(SpeedButton4, &QToolButton::clicked, this, guarded(&TForm1::SpeedButton4Click));
    connect(SpeedButton5, &QToolButton::clicked, this, guarded(&TForm1::SpeedButton5Click));
    connect(SpeedButton6, &QToolButton::clicked, this, guarded(&TForm1::SpeedButton6Click));

    ComboBox1->SetChangeHandler(guarded(&TForm1::ComboBox1Change));

    // actionTriggered covers every key, wheel step, click on the track and drag step, also those
    // that leave the position as it was; the release ends a drag.
    connect(TrackBar1, &QSlider::actionTriggered, this, guarded(&TForm1::TrackBar1Change));
    connect(TrackBar1, &QSlider::sliderReleased, this, guarded(&TForm1::TrackBar1Change));

    // Key preview: the window sees every key before the focused control, also those that go to
    // the rate list's open drop-down, which is a window of its own. The same filter sees the
    // keys of the edit box and the slider before they do.
    QCoreApplication::instance()->installEventFilter(this);
}

void TForm1::Create() {
    RunGuarded([this] { FormCreate(); });
}

void TForm1::FormCreate() {
    std::string startup_dir = std::filesystem::current_path().string();
    if (startup_dir.size() > kMaxTextBytes) {
        startup_dir.resize(kMaxTextBytes);
    }
    state_.StartupDir = startup_dir;

    std::error_code error;
    settings_file_found_ = std::filesystem::exists(kSettingsFileName, error);
    LoadSettings(
        state_, kSettingsFileName, [this](const std::string& text) { ShowRateText(text); },
        [this](std::int32_t position) { SetSliderPosition(position); });
    settings_loaded_ = true;

    state_.FramesPerBuffer = kFramesPerBuffer;
    ring_->OpenCapture();
    silent_input_timer_.start();
}

void TForm1::FormShow() {
    // A window's position is its frame's; before the native window exists Qt lets the window
    // manager put the frame there. On a screen too small for the window at (463, 0) (a laptop at
    // twice the scale holds 640 x 400 of the window's pixels) it moves left until it fits, with
    // room for a frame of a few pixels, rather than standing partly off the screen.
    int left = kScreenLeft;
    const QScreen* screen = QGuiApplication::screenAt(QPoint(kScreenLeft, kScreenTop));
    if (screen == nullptr) {
        screen = QGuiApplication::primaryScreen();
    }
    if (screen != nullptr) {
        const QRect available = screen->availableGeometry();
        constexpr int kFrameAllowance = 8;
        const int rightmost = available.right() + 1 - width() - kFrameAllowance;
        left = std::max(available.left(), std::min(left, rightmost));
    }
    move(left, kScreenTop);
}

void TForm1::setVisible(bool visible) {
    if (visible && !isVisible()) {
        FormShow();  // before create(), so that the position is taken as the frame's
        create();
    }
    QWidget::setVisible(visible);
}

bool TForm1::IsOwnWindow(const QObject* window) const {
    if (!window->isWindowType()) {
        return false;
    }
    const QWidget* drop_down = ComboBox1->view()->window();
    return window == windowHandle() || (drop_down != this && window == drop_down->windowHandle());
}

void TForm1::FormCloseQuery(bool&) {}

void TForm1::FormClose() {
    reopen_timer_.stop();
    silent_input_timer_.stop();
    ring_->CloseCapture();
    if (settings_file_found_ && !settings_loaded_) {
        KeepUnreadableSettings();
        settings_file_found_ = false;
    }
    SaveSettings(state_, kSettingsFileName,
                 SavedRateText(ComboBox1->currentText().toStdString(), state_.SampleRate),
                 TrackBar1->value());
}

void TForm1::closeEvent(QCloseEvent* event) {
    bool can_close = true;
    FormCloseQuery(can_close);
    // A close that cannot save asks whether to try again, close without saving or stay.
    if (!can_close || !RunCloseGuarded([this] { FormClose(); })) {
        event->ignore();
        return;
    }
    event->accept();
}

bool TForm1::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Shortcut && watched == SpeedButton3) {
        // The rate list's key unlocks it as ">" does and hands it the keys, which the mouse
        // user gives it with a click.
        RunGuarded([this] { SpeedButton3Click(); });
        ComboBox1->setFocus(Qt::ShortcutFocusReason);
        return true;
    }
    if (event->type() == QEvent::WindowActivate && watched == help_window_ &&
        help_shown_.isValid() && help_shown_.elapsed() < kHelpActivationGraceMs) {
        // A busy window manager may still activate the help window as it maps it, after the
        // meter took the keys back: the meter takes them again.
        activateWindow();
    }
    if (event->type() != QEvent::KeyPress) {
        return QWidget::eventFilter(watched, event);
    }
    const auto& key_event = static_cast<const QKeyEvent&>(*event);
    if (IsOwnWindow(watched)) {
        // Each key reaches the application once for the native window it arrives at.
        RunGuarded([&] { FormKeyDown(key_event.key(), key_event.modifiers()); });
        char key = TypedCharacter(key_event);
        if (key != 0) {
            RunGuarded([&] { FormKeyPress(key); });
        }
        return false;
    }
    if (watched == TrackBar1 &&
        (key_event.key() == Qt::Key_Left || key_event.key() == Qt::Key_Right)) {
        // Left goes towards 0 like Up, Right towards 100 like Down; Qt's inverted controls would
        // turn the horizontal arrows round as well.
        TrackBar1->triggerAction(key_event.key() == Qt::Key_Left
                                     ? QAbstractSlider::SliderSingleStepSub
                                     : QAbstractSlider::SliderSingleStepAdd);
        return true;
    }
    if (watched == Edit1) {
        char key = TypedCharacter(key_event);
        if (key == 0) {
            return false;
        }
        RunGuarded([&] { Edit1KeyPress(key); });
        return key == 0;
    }
    return QWidget::eventFilter(watched, event);
}

void TForm1::FormKeyDown(int key, Qt::KeyboardModifiers) {
    if (key == Qt::Key_F1) {
        ShowHelp();
    }
}

void TForm1::FormKeyPress(char& key) {
    if (key == 27) {
        CloseCalibrationPanel();
    }
}

void TForm1::SpeedButton1Click() { ShowHelp(); }

void TForm1::SpeedButton2Click() { StartMixer(); }

void TForm1::SpeedButton3Click() { ComboBox1->setEnabled(true); }

void TForm1::SpeedButton4Click() {
    Edit1->setText(FromUtf8(CalibrationText(state_)));
    Panel1->hide();
    Panel3->show();
    Edit1->setFocus();
    Edit1->selectAll();
}

void TForm1::SpeedButton5Click() { CloseCalibrationPanel(); }

void TForm1::SpeedButton6Click() {
    ApplyCalibration(state_, Edit1->text().toStdString());
    CloseCalibrationPanel();
}

void TForm1::Edit1KeyPress(char& key) {
    if (key != 13) {
        return;
    }
    key = 0;
    SpeedButton6Click();
}

void TForm1::ComboBox1Change() {
    // The new stream's source is told anew.
    idle_notice_ = QString::fromUtf8(kNotice);
    idle_tooltip_.clear();
    source_rate_ = 0;
    Label3->setToolTip({});
    if (!notice_changed_) {
        Label3->SetText(idle_notice_);
    }
    silent_input_timer_.start();
    ring_->RestartCapture(ComboBox1->currentText().toStdString());
    MoveFocusOutOf(ComboBox1);
    ComboBox1->setEnabled(false);
}

void TForm1::TrackBar1Change() {
    ::timbralon::TrackBar1Change(state_, TrackBar1->sliderPosition());
}

void TForm1::OnBufferDone(const BufferDone& done) {
    if (buffer_observer_ && done.Device == ring_->CaptureDevice() && done.BytesRecorded > 0) {
        buffer_observer_();
    }
    const std::uint8_t parity = ring_->BufferParity();
    RunGuarded([&] { ring_->OnBufferDone(done); });
    if (done.Device != ring_->CaptureDevice()) {
        return;
    }
    // The parity flips with each buffer analysed; the trend takes the frames the analysis read.
    if (trend_window_ != nullptr && parity != ring_->BufferParity()) {
        RunGuarded([&] { trend_window_->AddBlock(state_, ring_->CurrentSamples()); });
    }
    silent_input_timer_.start();
    const QString resting = RestingNotice();
    if (notice_changed_ || Label3->text() != resting) {
        // Audio flows again: the input is back, the user picked a rate the device takes, or
        // another device records than before.
        notice_changed_ = false;
        reopening_ = false;
        Label3->SetText(resting);
        Label3->setToolTip(idle_tooltip_);
    }
}

void TForm1::OnSourceFound(DeviceId device, SourceFormat source) {
    if (device != ring_->CaptureDevice()) {
        return;
    }
    const IdleNotice notice = SourceNotice(source, state_.SampleRate);
    idle_notice_ = notice.text;
    idle_tooltip_ = notice.tooltip;
    source_rate_ = source.RateHz;
    if (!notice_changed_) {
        Label3->setToolTip(idle_tooltip_);
        Label3->SetText(RestingNotice());
    }
}

void TForm1::OnFeedState(DeviceId device, FeedState state) {
    if (device != ring_->CaptureDevice()) {
        return;
    }
    switch (state) {
    case FeedState::RecordingFallback:
        fallback_device_ = device;
        ShowNotice(QString::fromUtf8(kAlsaDefaultNotice));
        break;
    case FeedState::NoServer:
    case FeedState::ServerLost:
        ShowNotice(QString::fromUtf8(kNoServerNotice));
        reopening_ = true;
        reopen_timer_.start();
        break;
    case FeedState::NoSource:
    case FeedState::InputLost:
        // The window records from whatever source the server gives it, so a returning card or
        // a new default source is taken up by the next try.
        ShowNotice(QString::fromUtf8(kNoInputNotice));
        reopening_ = true;
        reopen_timer_.start();
        break;
    case FeedState::ShortDelivery:
        // Whatever the stream brings now is no reading; the notice stays until buffers come.
        ShowNotice(QString::fromUtf8(kShortDeliveryNotice));
        Label3->setToolTip(ShortDeliveryTooltip(source_rate_, state_.SampleRate));
        ClearReadings();
        break;
    case FeedState::Refused:
        // Nothing will be measured at this rate: the last readings must not look live. A rate
        // the user picks and the device refuses is not tried again; a device that is being
        // reopened after a loss goes on being tried, since a server that is still starting may
        // refuse it.
        ShowNotice(RateRefusedNotice(state_.SampleRate));
        ClearReadings();
        if (reopening_) {
            reopen_timer_.start();
        }
        break;
    default:
        break;
    }
}

void TForm1::ClearReadings() {
    for (const ReadingTarget target : {ReadingTarget::Label4, ReadingTarget::Label2,
                                       ReadingTarget::Label9, ReadingTarget::Label1}) {
        DeliverReading(target, "");
    }
}

QString TForm1::RestingNotice() const {
    return fallback_device_ != kNoDevice && fallback_device_ == ring_->CaptureDevice()
               ? QString::fromUtf8(kAlsaDefaultNotice)
               : idle_notice_;
}

void TForm1::ShowNotice(const QString& notice) {
    notice_changed_ = true;
    Label3->SetText(notice);
}

void TForm1::ReopenCapture() {
    // Only the device that lost its server or input: a rate choice or the close meanwhile
    // decides.
    if (!reopening_ || !ring_->IsOpen()) {
        return;
    }
    silent_input_timer_.start();
    RunGuarded([&] { ring_->RestartCapture(FormatInteger(state_.SampleRate)); });
}

void TForm1::ShowHelp() {
    if (help_window_ == nullptr) {
        return;
    }
    help_window_->Navigate(FromUtf8(HelpPagePath(state_.StartupDir)), help_fallbacks_);
    // The help stands beside the meter without taking the keys from it.
    help_window_->setAttribute(Qt::WA_ShowWithoutActivating);
    help_window_->show();
    activateWindow();
    help_shown_.start();
}

void TForm1::ShowTrend() {
    if (trend_window_ == nullptr) {
        trend_window_ = std::make_unique<TrendWindow>(*this);
    }
    trend_window_->show();
    trend_window_->raise();
    trend_window_->activateWindow();
}

void TForm1::ShowRateText(const std::string& text) { ComboBox1->SetText(FromUtf8(text)); }

void TForm1::SetSliderPosition(std::int32_t position) {
    const int clamped = ClampSliderPosition(position);
    if (clamped != TrackBar1->value()) {
        TrackBar1->setValue(clamped);
        TrackBar1Change();
    }
}

void TForm1::DeliverReading(ReadingTarget target, std::string_view text) {
    TLabel* label = nullptr;
    switch (target) {
    case ReadingTarget::Label4:
        label = Label4;
        break;
    case ReadingTarget::Label2:
        label = Label2;
        break;
    case ReadingTarget::Label9:
        label = Label9;
        break;
    case ReadingTarget::Label1:
        label = Label1;
        break;
    }
    const QString shown = FromUtf8(text);
    label->SetText(shown);
    if (reading_observer_) {
        reading_observer_(target, shown);
    }
}

void TForm1::CloseCalibrationPanel() {
    MoveFocusOutOf(Panel3);
    Panel3->hide();
    Panel1->show();
}

void TForm1::MoveFocusOutOf(QWidget* control) {
    // Qt would pass the focus on to the next control; the meter parks it on the window itself.
    QWidget* focused = focusWidget();
    if (focused != nullptr && (focused == control || control->isAncestorOf(focused))) {
        setFocus();
    }
}

}  // namespace timbralon
