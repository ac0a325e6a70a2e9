#include "error_box.h"

#include <QApplication>
#include <QFontMetrics>
#include <QGridLayout>
#include <QGuiApplication>
#include <QMargins>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QSpacerItem>
#include <QString>
#include <QTextLayout>
#include <algorithm>
#include <exception>
#include <optional>
#include <vector>

#include "meter_error.h"

namespace timbralon {

namespace {

ErrorReporter& Reporter() {
    static ErrorReporter reporter;
    return reporter;
}

QPointer<QWidget>& Owner() {
    static QPointer<QWidget> owner;
    return owner;
}

// Room in the title bar besides the title: the window manager's icon and up to three buttons
// with their margins, wide enough for the common themes.
constexpr int kTitleBarDecorationPixels = 120;

// The text's lines are at most this wide, and at most half the screen less the icon and the
// margins: Qt wraps a box's text again, at its own width, when the box would be wider than half
// the screen.
constexpr int kTextWidthPixels = 400;
constexpr int kMinTextWidthPixels = 120;
constexpr int kBesideTextPixels = 100;
// At most this many lines, and fewer where the screen is low: the title bar, the buttons, the
// line below the text and the margins take up to this much of its height.
constexpr int kMaxTextLines = 16;
constexpr int kAroundTextPixels = 200;

const char* const kEllipsis = "…";
const char* const kNotSaved = "Настройки не сохранены.";

// One line of a wrapped text: where it starts in the text and how long it is.
struct TextLine {
    qsizetype start = 0;
    qsizetype length = 0;
};

// The lines that `text` takes at `width` pixels in `font`, broken at its line feeds, between
// words where it can and anywhere in a word too long for a line.
std::vector<TextLine> WrappedLines(const QString& text, const QFont& font, int width) {
    std::vector<TextLine> lines;
    qsizetype paragraph_start = 0;
    for (const QString& paragraph : text.split(QLatin1Char('\n'))) {
        QTextLayout layout(paragraph, font);
        QTextOption option;
        option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        layout.setTextOption(option);
        layout.beginLayout();
        const std::size_t before = lines.size();
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
            line.setLineWidth(width);
            lines.push_back({paragraph_start + line.textStart(), line.textLength()});
        }
        layout.endLayout();
        if (lines.size() == before) {
            lines.push_back({paragraph_start, 0});
        }
        paragraph_start += paragraph.size() + 1;
    }
    return lines;
}

QString JoinedLines(const QString& text, const std::vector<TextLine>& lines) {
    QStringList shown;
    for (const TextLine& line : lines) {
        QString part = text.mid(line.start, line.length);
        while (part.endsWith(QLatin1Char(' '))) {
            part.chop(1);
        }
        shown.append(part);
    }
    return shown.join(QLatin1Char('\n'));
}

// The text as the box shows it: broken into lines that fit beside the icon on `screen`; when
// there are more lines than the screen holds, the first half of them and as much of the end as
// fits after an ellipsis, since a message says what failed at its start and often why at its
// end ("'<the file's line>' is not a valid integer value").
QString ShownText(const QString& text, const QFont& font, const QRect& screen) {
    const int width =
        std::clamp(screen.width() / 2 - kBesideTextPixels, kMinTextWidthPixels, kTextWidthPixels);
    const int max_lines = std::clamp(
        (screen.height() - kAroundTextPixels) / QFontMetrics(font).lineSpacing(), 2, kMaxTextLines);
    const std::vector<TextLine> lines = WrappedLines(text, font, width);
    if (std::ssize(lines) <= max_lines) {
        return JoinedLines(text, lines);
    }
    const auto head_lines = static_cast<std::size_t>((max_lines + 1) / 2);
    const std::vector<TextLine> head(lines.begin(), lines.begin() + head_lines);
    const qsizetype head_end = head.back().start + head.back().length;
    const auto tail_room = static_cast<std::size_t>(max_lines) - head_lines;
    // From the end of the text, as many characters as the original lines there hold, then fewer
    // until they fit the lines left.
    qsizetype tail_length = text.size() - lines[lines.size() - tail_room].start;
    QString tail;
    std::vector<TextLine> tail_lines;
    for (;;) {
        tail_length = std::min(tail_length, text.size() - head_end);
        if (tail_length > 0 && text.at(text.size() - tail_length).isLowSurrogate()) {
            --tail_length;
        }
        tail = QString::fromUtf8(kEllipsis) + text.right(tail_length);
        tail_lines = WrappedLines(tail, font, width);
        if (tail_lines.size() <= tail_room || tail_length == 0) {
            break;
        }
        tail_length -= std::max<qsizetype>(tail_lines.front().length, 1);
    }
    return JoinedLines(text, head) + QLatin1Char('\n') + JoinedLines(tail, tail_lines);
}

// A message box centred on its owner. Qt's own placement puts the box's frame a title bar's
// height above the owner's centre.
class ErrorBox final : public QMessageBox {
public:
    using QMessageBox::QMessageBox;

protected:
    void showEvent(QShowEvent* event) override {
        QMessageBox::showEvent(event);  // sizes the box to its text
        const QWidget* owner = parentWidget();
        if (owner == nullptr) {
            return;
        }
        // Both windows wear the same frame, so centring the insides centres the frames, and the
        // frame, title bar included, is what must stay on the screen.
        const QRect owner_inside = owner->geometry();
        const QRect owner_frame = owner->frameGeometry();
        const QMargins frame(owner_inside.left() - owner_frame.left(),
                             owner_inside.top() - owner_frame.top(),
                             owner_frame.right() - owner_inside.right(),
                             owner_frame.bottom() - owner_inside.bottom());
        QRect place(QPoint(0, 0), size());
        place.moveCenter(owner_inside.center());
        const QRect screen = owner->screen()->availableGeometry().marginsRemoved(frame);
        place.moveLeft(std::clamp(place.left(), screen.left(), screen.right() - place.width()));
        place.moveTop(std::clamp(place.top(), screen.top(), screen.bottom() - place.height()));
        setGeometry(place);
    }
};

// An error box over the owner's window, titled with the application title, with a stop icon,
// `text` and under it `below` (when not empty), both as plain text.
class StopBox final {
public:
    StopBox(const std::string& text, const QString& below)
        : box_(QMessageBox::Critical, QString::fromUtf8(kApplicationTitle), QString(),
               QMessageBox::NoButton, Owner()) {
        const QWidget* owner = Owner();
        if (owner != nullptr && owner->windowFlags().testFlag(Qt::WindowStaysOnTopHint)) {
            // A modal box beneath an always-on-top owner would leave the program looking frozen.
            box_.setWindowFlag(Qt::WindowStaysOnTopHint);
        }
        if (!below.isEmpty()) {
            box_.setInformativeText(below);
        }
        // A message may quote a file's bytes: markup in them is shown, never obeyed.
        box_.setTextFormat(Qt::PlainText);
        const QScreen* screen =
            owner != nullptr ? owner->screen() : QGuiApplication::primaryScreen();
        box_.setText(
            ShownText(QString::fromStdString(text), box_.font(),
                      screen != nullptr ? screen->availableGeometry() : QRect(0, 0, 1024, 768)));
        // The box sizes itself to its text; a short text would leave too little title bar for
        // the title, and window managers cut it short. Title bars use a bold face.
        QFont title_font = QApplication::font();
        title_font.setBold(true);
        const int min_width = QFontMetrics(title_font).horizontalAdvance(box_.windowTitle()) +
                              kTitleBarDecorationPixels;
        if (auto* layout = qobject_cast<QGridLayout*>(box_.layout())) {
            layout->addItem(new QSpacerItem(min_width, 0, QSizePolicy::Fixed, QSizePolicy::Minimum),
                            layout->rowCount(), 0, 1, layout->columnCount());
        }
    }

    QMessageBox& Box() { return box_; }

private:
    ErrorBox box_;
};

// The message of the exception that `handler` throws, with its full stop; none when it returns.
std::optional<std::string> Failure(const std::function<void()>& handler) {
    try {
        handler();
        return std::nullopt;
    } catch (const std::exception& error) {
        // Anything escaping into Qt's event dispatch would end the program; the meter's own
        // errors and any other standard exception alike are shown and the program carries on.
        return WithFullStop(error.what());
    }
}

void Report(const std::string& text) {
    if (Reporter()) {
        Reporter()(text);
    } else {
        ShowErrorBox(text);
    }
}

}  // namespace

void SetErrorReporter(ErrorReporter reporter) { Reporter() = std::move(reporter); }

void SetErrorBoxOwner(QWidget* owner) { Owner() = owner; }

void ShowErrorBox(const std::string& text) {
    StopBox stop_box(text, QString());
    stop_box.Box().setStandardButtons(QMessageBox::Ok);
    stop_box.Box().exec();
}

bool RunGuarded(const std::function<void()>& handler) {
    const std::optional<std::string> failure = Failure(handler);
    if (failure) {
        Report(*failure);
    }
    return !failure;
}

FailedCloseChoice AskAfterFailedClose(const std::string& text) {
    if (Reporter()) {
        Reporter()(text);
        return FailedCloseChoice::Stay;
    }
    StopBox stop_box(text, QString::fromUtf8(kNotSaved));
    QMessageBox& box = stop_box.Box();
    QPushButton* again = box.addButton(QString::fromUtf8("&Повторить"), QMessageBox::AcceptRole);
    QPushButton* discard =
        box.addButton(QString::fromUtf8("&Закрыть без сохранения"), QMessageBox::DestructiveRole);
    QPushButton* stay = box.addButton(QString::fromUtf8("&Остаться"), QMessageBox::RejectRole);
    // Enter and Esc keep the window, as the close always did when it could not save.
    box.setDefaultButton(stay);
    box.setEscapeButton(stay);
    box.exec();
    if (box.clickedButton() == again) {
        return FailedCloseChoice::TryAgain;
    }
    if (box.clickedButton() == discard) {
        return FailedCloseChoice::CloseWithoutSaving;
    }
    return FailedCloseChoice::Stay;
}

bool RunCloseGuarded(const std::function<void()>& handler) {
    for (;;) {
        const std::optional<std::string> failure = Failure(handler);
        if (!failure) {
            return true;
        }
        switch (AskAfterFailedClose(*failure)) {
        case FailedCloseChoice::TryAgain:
            break;
        case FailedCloseChoice::CloseWithoutSaving:
            return true;
        case FailedCloseChoice::Stay:
            return false;
        }
    }
}

}  // namespace timbralon
