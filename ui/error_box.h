// The one guard that every window handler runs through: a system error leaving the handler is
// shown in the error box and the handler's remaining steps are skipped.
#pragma once

#include <functional>
#include <string>

class QWidget;

namespace timbralon {

// The application title: the main window's caption and the error boxes' title.
inline constexpr const char* kApplicationTitle = "Тимбралон";

// Shows one error text (the full stop already applied). Called on the GUI thread.
using ErrorReporter = std::function<void(const std::string& text)>;

// Replaces the modal error box, for tests; an empty reporter restores the box.
void SetErrorReporter(ErrorReporter reporter);

// The window that owns the error boxes: each box is its child, stands above it and is centred on
// it. Null (the default) leaves the boxes without an owner, as does the owner's destruction.
void SetErrorBoxOwner(QWidget* owner);

// The modal box: critical icon, the application title in full, an OK button and the text. The
// text is shown as plain text, whatever it holds; a long one is broken into lines that fit the
// screen, and one too long for the screen keeps its start and its end around an "…".
void ShowErrorBox(const std::string& text);

// Runs `handler`; an exception leaving it is reported with WithFullStop(message). Returns false
// when it was. GUI thread only.
bool RunGuarded(const std::function<void()>& handler);

// What the user answers to a close whose saving failed.
enum class FailedCloseChoice { Stay, TryAgain, CloseWithoutSaving };

// The error box of a failed close: the error box with, below the text, a line that the settings
// are not saved and three buttons: try again, close without saving, and stay, the default
// (Enter) and the Esc button. With an error reporter set, the text goes to it and the answer
// is to stay.
FailedCloseChoice AskAfterFailedClose(const std::string& text);

// Runs the close handler `handler` through the guard: when it fails, AskAfterFailedClose offers
// the choice, and a try again runs it once more. Returns true when the window may close: the
// handler ran to its end or the user chose to close without saving. GUI thread only.
bool RunCloseGuarded(const std::function<void()>& handler);

}  // namespace timbralon
