#include "error_box.h"

#include <QMessageBox>
#include <QString>
#include <exception>

#include "meter_error.h"

namespace timbralon {

namespace {

ErrorReporter& Reporter() {
    static ErrorReporter reporter;
    return reporter;
}

}  // namespace

void SetErrorReporter(ErrorReporter reporter) {
    Reporter() = std::move(reporter);
}

void ShowErrorBox(const std::string& text) {
    QMessageBox box(QMessageBox::Critical, QString::fromUtf8(kApplicationTitle),
                    QString::fromStdString(text), QMessageBox::Ok);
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
