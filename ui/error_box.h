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

// The modal box: critical icon, the application title in full, an OK button and the text.
void ShowErrorBox(const std::string& text);

// Runs `handler`; an exception leaving it is reported with WithFullStop(message). Returns false
// when it was. GUI thread only.
bool RunGuarded(const std::function<void()>& handler);

}  // namespace timbralon
