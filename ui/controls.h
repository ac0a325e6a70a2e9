// The small widgets and settings that give the meter's windows their look: the classic style and
// palette, the panel frame, the self-sizing label, the speed button, the indicator shape, the rate
// list, the select-all edit box, pixel fonts and the hint timing.
#pragma once

#include <QColor>
#include <QComboBox>
#include <QFont>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <QRect>
#include <QString>
#include <QToolButton>
#include <QWidget>
#include <functional>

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

// The channels' colours: the left channel's readings are green, the right channel's maroon, in
// every window that shows them.
inline const QColor kLeftChannelColour{0, 128, 0};
inline const QColor kRightChannelColour{128, 0, 0};

// The track bar's thumb across its track, in pixels.
inline constexpr int kSliderThumbPixels = 8;

// Once per process, before the first window: the classic style (Qt's "Windows" style, which
// draws the same raised buttons and plain track bar on every desktop) with the meter's hint
// timing and thumb size, and the font substitutes.
void InstallApplicationLook(QApplication& application);

// The light face and bevel colours of the classic style with black text on white fields: the main
// window keeps them whatever the desktop's palette, so that its readings stay legible.
QPalette ClassicPalette();

// A font by character height in pixels.
QFont PixelFont(const char* family, int pixels, bool bold = false);

// Sets a control's hint with the meter's hint duration; the hint is also what a screen reader
// says of the control: its accessible name, or a label's description (its text, the reading,
// stays its name).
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

// An editable drop-down list whose change handler runs once for each change the user makes:
// picking an item (mouse, arrow keys, wheel) or editing the text (a key, including the completion
// it brings, or a paste). A key's change is handled after the key has been dealt with in full, so
// a handler that disables the list keeps every later key from it. Opening the drop-down, moving
// the focus in or out, Enter, and texts that the program sets are no change.
class TComboBox final : public QComboBox {
public:
    explicit TComboBox(QWidget* parent);

    // Runs on the GUI thread inside the event that made the change.
    void SetChangeHandler(std::function<void()> handler) { change_handler_ = std::move(handler); }

    // Shows `text` as the program's, not the user's: the matching item, if any, becomes the
    // current one, and the field shows the text from its start.
    void SetText(const QString& text);

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    void NoteChange();

    std::function<void()> change_handler_;
    int keys_in_progress_ = 0;
    bool change_pending_ = false;
};

// A line edit that selects its whole text each time it takes the focus.
class TSelectAllEdit final : public QLineEdit {
public:
    using QLineEdit::QLineEdit;

protected:
    void focusInEvent(QFocusEvent* event) override;
};

}  // namespace timbralon
