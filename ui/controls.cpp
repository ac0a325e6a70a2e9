/*
 * Builds the program's fixed look and its basic controls. InstallApplicationLook puts the Windows
 * style behind a proxy that changes two values and maps three font family names to installed
 * faces, and ClassicPalette gives the grey-faced palette. Factory functions make panels and tool
 * buttons at a given geometry without keyboard focus, while TLabel and TShape are colour-set
 * widgets placed by position. TComboBox reports each user change to one handler, at most once per
 * key press, by counting nested key handling in keys_in_progress_ and deferring through
 * change_pending_. TSelectAllEdit selects its whole text when it gains focus.
 */
#include "controls.h"

#include <QApplication>
#include <QBitmap>
#include <QKeyEvent>
#include <QPainter>
#include <QPixmap>
#include <QProxyStyle>
#include <QStyleFactory>
#include <QTimer>
#include <utility>

namespace timbralon {

namespace {

// Overrides only the tooltip wake-up delay and the slider thumb thickness; every other hint and
// metric comes from the wrapped style.
class ClassicStyle final : public QProxyStyle {
public:
    using QProxyStyle::QProxyStyle;

    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                  QStyleHintReturn* result) const override {
        if (hint == SH_ToolTip_WakeUpDelay) {
            return kHintWakeUpMs;
        }
        return QProxyStyle::styleHint(hint, option, widget, result);
    }

    int pixelMetric(PixelMetric metric, const QStyleOption* option,
                    const QWidget* widget) const override {
        if (metric == PM_SliderControlThickness) {
            return kSliderThumbPixels;
        }
        return QProxyStyle::pixelMetric(metric, option, widget);
    }
};

}  // namespace

// The application takes ownership of the proxy, and the proxy takes ownership of the style it
// wraps.
void InstallApplicationLook(QApplication& application) {
    // The desktop's own style would draw the fixed layout differently on every theme.
    application.setStyle(new ClassicStyle(QStyleFactory::create(QStringLiteral("Windows"))));
    // Condensed faces: the layout's boxes were drawn for narrow bitmap fonts.
    QFont::insertSubstitutions(QString::fromLatin1(kSansSerifFamily),
                               {QStringLiteral("DejaVu Sans Condensed"),
                                QStringLiteral("DejaVu Sans"), QStringLiteral("Liberation Sans")});
    QFont::insertSubstitutions(QString::fromLatin1(kSmallFontsFamily),
                               {QStringLiteral("DejaVu Sans Condensed"),
                                QStringLiteral("DejaVu Sans"), QStringLiteral("Liberation Sans")});
    QFont::insertSubstitutions(QString::fromLatin1(kArialFamily),
                               {QStringLiteral("Liberation Sans"), QStringLiteral("Arimo")});
}

QPalette ClassicPalette() {
    const QColor face(0xd4, 0xd0, 0xc8);
    const QColor shadow(0x80, 0x80, 0x80);
    const QColor dark_shadow(0x40, 0x40, 0x40);
    const QColor navy(0, 0, 128);
    // Arguments in order are window text, button, light, dark, mid, text, bright text, base and
    // window: white fields on a face-coloured window, with black text.
    QPalette palette(Qt::black, face, Qt::white, shadow, QColor(0xa0, 0xa0, 0xa0), Qt::black,
                     Qt::white, Qt::white, face);
    // Midlight is set to the face colour here, replacing the value the constructor derives from
    // the button colour.
    palette.setColor(QPalette::Midlight, face);
    palette.setColor(QPalette::Shadow, dark_shadow);
    palette.setColor(QPalette::Highlight, navy);
    palette.setColor(QPalette::HighlightedText, Qt::white);
    palette.setColor(QPalette::Link, Qt::blue);
    palette.setColor(QPalette::LinkVisited, QColor(0x80, 0x00, 0x80));
    palette.setColor(QPalette::AlternateBase, face);
    palette.setColor(QPalette::ToolTipBase, QColor(0xff, 0xff, 0xe1));
    palette.setColor(QPalette::ToolTipText, Qt::black);
    palette.setColor(QPalette::PlaceholderText, shadow);
    // Disabled texts are grey, and a disabled field takes the face colour.
    for (const auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
        palette.setColor(QPalette::Disabled, role, shadow);
    }
    palette.setColor(QPalette::Disabled, QPalette::Base, face);
    return palette;
}

// A pixel size rather than a point size keeps the text the same height in pixels at any screen
// resolution.
QFont PixelFont(const char* family, int pixels, bool bold) {
    QFont font(QString::fromLatin1(family));
    font.setPixelSize(pixels);
    font.setBold(bold);
    font.setStyleStrategy(QFont::PreferAntialias);
    return font;
}

// A label keeps its own text as its accessible name and takes the hint as a description; any other
// control takes the hint as its name, which is what a screen reader announces.
void SetHint(QWidget* control, const char* hint) {
    const QString text = QString::fromUtf8(hint);
    control->setToolTip(text);
    control->setToolTipDuration(kHintDurationMs);
    if (qobject_cast<QLabel*>(control) != nullptr) {
        control->setAccessibleDescription(text);
    } else {
        control->setAccessibleName(text);
    }
}

QFrame* MakePanel(QWidget* parent, const QRect& geometry) {
    auto* panel = new QFrame(parent);
    panel->setFrameStyle(QFrame::Box | QFrame::Sunken);
    panel->setLineWidth(1);
    panel->setMidLineWidth(0);
    panel->setFocusPolicy(Qt::NoFocus);
    panel->setGeometry(geometry);
    return panel;
}

TLabel::TLabel(QWidget* parent, int left, int top, const QString& text, const QFont& font,
               const QColor& colour)
    : QLabel(parent) {
    setFont(font);
    QPalette palette = this->palette();
    palette.setColor(QPalette::WindowText, colour);
    setPalette(palette);
    // The label fills its background from its palette's window colour before drawing its text.
    setAutoFillBackground(true);
    setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    move(left, top);
    SetText(text);
}

void TLabel::SetText(const QString& text) {
    // An unchanged text returns early, which skips both setText and the resize.
    if (text == this->text()) {
        return;
    }
    setText(text);
    // Outside a layout a label keeps its size; the meter's labels follow their text.
    adjustSize();
}

QToolButton* MakeSpeedButton(QWidget* parent, const QRect& geometry) {
    auto* button = new QToolButton(parent);
    button->setFocusPolicy(Qt::NoFocus);
    button->setAutoRaise(false);
    button->setToolButtonStyle(Qt::ToolButtonTextOnly);
    button->setGeometry(geometry);
    return button;
}

QToolButton* MakeSpeedButton(QWidget* parent, const QRect& geometry, const QString& text,
                             const QFont& font, const QColor& colour) {
    QToolButton* button = MakeSpeedButton(parent, geometry);
    button->setText(text);
    button->setFont(font);
    QPalette palette = button->palette();
    palette.setColor(QPalette::ButtonText, colour);
    button->setPalette(palette);
    return button;
}

// White pixels of the picture become transparent through the mask. A resource that fails to load
// leaves an icon-only button with no icon.
QToolButton* MakePictureButton(QWidget* parent, const QRect& geometry, const QString& resource) {
    QToolButton* button = MakeSpeedButton(parent, geometry);
    button->setToolButtonStyle(Qt::ToolButtonIconOnly);
    QPixmap picture(resource);
    if (!picture.isNull()) {
        picture.setMask(picture.createMaskFromColor(Qt::white));
        button->setIcon(QIcon(picture));
        button->setIconSize(picture.size());
    }
    return button;
}

TShape::TShape(QWidget* parent, const QRect& geometry, const QColor& brush, const QColor& pen)
    : QWidget(parent), brush_(brush), pen_(pen) {
    setGeometry(geometry);
    // paintEvent covers every pixel, so Qt need not clear the background first.
    setAttribute(Qt::WA_OpaquePaintEvent);
}

void TShape::SetBrushColor(const QColor& colour) {
    if (colour == brush_) {
        return;
    }
    brush_ = colour;
    update();
}

void TShape::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // Pen colour fills the whole rectangle, and then the brush covers all but a one-pixel edge;
    // for a 10×10 shape that is an 8×8 brush area.
    painter.fillRect(rect(), pen_);
    painter.fillRect(rect().adjusted(1, 1, -1, -1), brush_);
}

TComboBox::TComboBox(QWidget* parent) : QComboBox(parent) {
    setEditable(true);
    // Qt takes the end of an edit (focus out, Enter) whose text names another item for a pick of
    // that item; the list counts only what the user does.
    QObject::disconnect(lineEdit(), &QLineEdit::editingFinished, this, nullptr);
    connect(lineEdit(), &QLineEdit::textEdited, this, [this] { NoteChange(); });
    connect(this, &QComboBox::textActivated, this, [this] { NoteChange(); });
}

// The matching item is chosen when one exists, and the edit text is set either way, so text that
// is not in the list still shows. Neither call is a user edit, so the change handler is not
// called.
void TComboBox::SetText(const QString& text) {
    const int item = findText(text);
    if (item >= 0) {
        setCurrentIndex(item);
    }
    setEditText(text);
    // Cursor at 0 shows the start of a text longer than the field.
    lineEdit()->setCursorPosition(0);
}

// One key can raise textEdited and then textActivated. Both calls only set change_pending_, and
// the handler runs once after the outermost key handling returns. The counter also covers nested
// key events.
void TComboBox::keyPressEvent(QKeyEvent* event) {
    ++keys_in_progress_;
    QComboBox::keyPressEvent(event);
    --keys_in_progress_;
    // The typed character's completion has been made by now.
    if (keys_in_progress_ == 0 && std::exchange(change_pending_, false) && change_handler_) {
        change_handler_();
    }
}

// Outside key handling, for example on a pick from the list with the mouse, the handler runs at
// once.
void TComboBox::NoteChange() {
    if (keys_in_progress_ > 0) {
        change_pending_ = true;  // one change per key, however many signals it raises
        return;
    }
    if (change_handler_) {
        change_handler_();
    }
}

void TSelectAllEdit::focusInEvent(QFocusEvent* event) {
    QLineEdit::focusInEvent(event);
    // A click that brings the focus places the caret after this handler; select afterwards.
    QTimer::singleShot(0, this, &QLineEdit::selectAll);
}

}  // namespace timbralon
