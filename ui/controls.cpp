#include "controls.h"

#include <QApplication>
#include <QBitmap>
#include <QPainter>
#include <QPixmap>
#include <QProxyStyle>
#include <QStyleFactory>
#include <QTimer>

namespace timbralon {

namespace {

class HintTimingStyle final : public QProxyStyle {
public:
    using QProxyStyle::QProxyStyle;

    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                  QStyleHintReturn* result) const override {
        if (hint == SH_ToolTip_WakeUpDelay) {
            return kHintWakeUpMs;
        }
        return QProxyStyle::styleHint(hint, option, widget, result);
    }
};

}  // namespace

void InstallApplicationLook(QApplication& application) {
    // Fusion draws the same bevels on every desktop, so the fixed layout looks alike everywhere.
    application.setStyle(new HintTimingStyle(QStyleFactory::create(QStringLiteral("Fusion"))));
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

QFont PixelFont(const char* family, int pixels, bool bold) {
    QFont font(QString::fromLatin1(family));
    font.setPixelSize(pixels);
    font.setBold(bold);
    font.setStyleStrategy(QFont::PreferAntialias);
    return font;
}

void SetHint(QWidget* control, const char* hint) {
    control->setToolTip(QString::fromUtf8(hint));
    control->setToolTipDuration(kHintDurationMs);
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
    setAutoFillBackground(true);
    setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    move(left, top);
    SetText(text);
}

void TLabel::SetText(const QString& text) {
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
    painter.fillRect(rect(), pen_);
    painter.fillRect(rect().adjusted(1, 1, -1, -1), brush_);
}

void TSelectAllEdit::focusInEvent(QFocusEvent* event) {
    QLineEdit::focusInEvent(event);
    // A click that brings the focus places the caret after this handler; select afterwards.
    QTimer::singleShot(0, this, &QLineEdit::selectAll);
}

}  // namespace timbralon
