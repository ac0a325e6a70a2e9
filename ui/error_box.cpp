#include "error_box.h"

#include <QApplication>
#include <QFontMetrics>
#include <QGridLayout>
#include <QMessageBox>
#include <QPointer>
#include <QScreen>
#include <QSpacerItem>
#include <QString>
#include <algorithm>
#include <exception>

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
        // Both windows wear the same frame, so centring the insides centres the frames.
        QRect place(QPoint(0, 0), size());
        place.moveCenter(owner->geometry().center());
        const QRect screen = owner->screen()->availableGeometry();
        place.moveLeft(std::clamp(place.left(), screen.left(), screen.right() - place.width()));
        place.moveTop(std::clamp(place.top(), screen.top(), screen.bottom() - place.height()));
        setGeometry(place);
    }
};

}  // namespace

void SetErrorReporter(ErrorReporter reporter) { Reporter() = std::move(reporter); }

void SetErrorBoxOwner(QWidget* owner) { Owner() = owner; }

void ShowErrorBox(const std::string& text) {
    QWidget* owner = Owner();
    const QString title = QString::fromUtf8(kApplicationTitle);
    ErrorBox box(QMessageBox::Critical, title, QString::fromStdString(text), QMessageBox::Ok,
                 owner);
    if (owner != nullptr && owner->windowFlags().testFlag(Qt::WindowStaysOnTopHint)) {
        // A modal box beneath an always-on-top owner would leave the program looking frozen.
        box.setWindowFlag(Qt::WindowStaysOnTopHint);
    }
    // The box sizes itself to its text; a short text would leave too little title bar for the
    // title, and window managers cut it short. Title bars use a bold face.
    QFont title_font = QApplication::font();
    title_font.setBold(true);
    const int min_width =
        QFontMetrics(title_font).horizontalAdvance(title) + kTitleBarDecorationPixels;
    if (auto* layout = qobject_cast<QGridLayout*>(box.layout())) {
        layout->addItem(new QSpacerItem(min_width, 0, QSizePolicy::Fixed, QSizePolicy::Minimum),
                        layout->rowCount(), 0, 1, layout->columnCount());
    }
    box.exec();
}

bool RunGuarded(const std::function<void()>& handler) {
    std::string text;
    try {
        handler();
        return true;
    } catch (const std::exception& error) {
        // Anything escaping into Qt's event dispatch would end the program; the meter's own
        // errors and any other standard exception alike are shown and the program carries on.
        text = WithFullStop(error.what());
    }
    if (Reporter()) {
        Reporter()(text);
    } else {
        ShowErrorBox(text);
    }
    return false;
}

}  // namespace timbralon
