// The small widgets and settings that give the meter's windows their look: the panel frame, the
// self-sizing label, the speed button, the indicator shape, the select-all edit box, pixel fonts
// and the hint timing.
#pragma once

#include <QColor>
#include <QFont>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QRect>
#include <QString>
#include <QToolButton>
#include <QWidget>

class QApplication;

namespace timbralon {

// Hints come up after 500 ms of rest on a control and go away after 2500 ms.
inline constexpr int kHintWakeUpMs = 500;
inline constexpr int kHintDurationMs = 2500;

// Font families as the layout names them; InstallApplicationLook maps the two that Linux lacks
// onto legible fonts of the same pixel heights ("Arial" is Liberation Sans through fontconfig).
inline constexpr const char* kSansSerifFamily = "MS Sans Serif";
inline constexpr const char* kSmallFontsFamily = "Small Fonts";
inline constexpr const char* kArialFamily = "Arial";

// Once per process, before the first window: the hint style and the font substitutes.
void InstallApplicationLook(QApplication& application);

// A font by character height in pixels.
QFont PixelFont(const char* family, int pixels, bool bold = false);

// Sets a control's hint with the meter's hint duration.
void SetHint(QWidget* control, const char* hint);

// A panel: a 1-pixel lowered outer bevel around a 1-pixel raised inner bevel, in the window's
// colour, never taking the focus.
QFrame* MakePanel(QWidget* parent, const QRect& geometry);

// A one-line label at (left, top) that keeps its place and sizes itself to its text; opaque in
// its parent's colour.
class TLabel final : public QLabel {
public:
    TLabel(QWidget* parent, int left, int top, const QString& text, const QFont& font,
           const QColor& colour);
    // Sets the text and resizes the label to it.
    void SetText(const QString& text);
};

// A raised push button that acts on a click and never takes the keyboard focus.
QToolButton* MakeSpeedButton(QWidget* parent, const QRect& geometry);

// A speed button showing `text` in `font` and `colour`.
QToolButton* MakeSpeedButton(QWidget* parent, const QRect& geometry, const QString& text,
                             const QFont& font, const QColor& colour);

// A speed button showing the picture at `resource`, its white let through to the button face.
QToolButton* MakePictureButton(QWidget* parent, const QRect& geometry, const QString& resource);

// A filled rectangle with a solid 1-pixel outline.
class TShape final : public QWidget {
public:
    TShape(QWidget* parent, const QRect& geometry, const QColor& brush, const QColor& pen);
    void SetBrushColor(const QColor& colour);
    QColor BrushColor() const { return brush_; }
    QColor PenColor() const { return pen_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor brush_;
    QColor pen_;
};

// A line edit that selects its whole text each time it takes the focus.
class TSelectAllEdit final : public QLineEdit {
public:
    using QLineEdit::QLineEdit;

protected:
    void focusInEvent(QFocusEvent* event) override;
};

}  // namespace timbralon
