#pragma once
// A modal alert with a message, an informative text and up to three buttons, answered with the
// button's return code: 1000 for the first button added, 1001 for the second, 1002 for the third.
// The default presenter is a QMessageBox (it needs a QApplication); tests install their own.
//
// Threads: run on the main thread.

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform {

inline constexpr long AlertFirstButtonReturn = 1000;
inline constexpr long AlertSecondButtonReturn = 1001;
inline constexpr long AlertThirdButtonReturn = 1002;

struct AlertContent {
    std::string messageText;
    std::string informativeText;
    std::vector<std::string> buttonTitles; // in the order they were added
};

// Shows the alert modally and returns the return code of the button chosen.
using AlertPresenter = std::function<long(const AlertContent& alert)>;

long runModalAlert(const AlertContent& alert);
// nullptr restores the QMessageBox presenter.
void setAlertPresenter(AlertPresenter presenter);

} // namespace platform
