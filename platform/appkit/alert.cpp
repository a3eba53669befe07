/*
 * Runs a modal alert through the presenter installed with setAlertPresenter or, when none is
 * installed, through a QMessageBox built from the content. The installed presenter lives in a
 * function-local static guarded by presenterLock. Return codes count up from
 * AlertFirstButtonReturn in the order the button titles were added.
 */
#include "platform/appkit/alert.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>

#include <mutex>

namespace platform {
namespace {

std::mutex presenterLock;
AlertPresenter& installedPresenter()
{
    static AlertPresenter presenter;
    return presenter;
}

long runMessageBox(const AlertContent& alert)
{
    // Without a widget application there is nobody to ask: the last button (the refusal, by
    // convention) answers.
    if (!qobject_cast<QApplication*>(QCoreApplication::instance()))
        return alert.buttonTitles.empty() ? AlertFirstButtonReturn : AlertFirstButtonReturn + long(alert.buttonTitles.size()) - 1;
    QMessageBox box;
    box.setText(QString::fromStdString(alert.messageText));
    box.setInformativeText(QString::fromStdString(alert.informativeText));
    std::vector<QPushButton*> buttons;
    for (const std::string& title : alert.buttonTitles)
        buttons.push_back(box.addButton(QString::fromStdString(title), QMessageBox::ActionRole));
    // With no titles a single Ok button stands in, so the answer is AlertFirstButtonReturn.
    if (buttons.empty())
        buttons.push_back(box.addButton(QMessageBox::Ok));
    box.setDefaultButton(buttons.front());
    box.exec();
    for (std::size_t i = 0; i < buttons.size(); ++i) {
        if (box.clickedButton() == buttons[i])
            return AlertFirstButtonReturn + long(i);
    }
    // When the clicked button matches none of these, the last one answers: with three titles that
    // is 1002.
    return AlertFirstButtonReturn + long(buttons.size()) - 1;
}

} // namespace

long runModalAlert(const AlertContent& alert)
{
    AlertPresenter presenter;
    {
        std::lock_guard<std::mutex> guard(presenterLock);
        // The presenter is copied under the lock and called after it is released, so a presenter
        // that calls setAlertPresenter does not deadlock.
        presenter = installedPresenter();
    }
    return presenter ? presenter(alert) : runMessageBox(alert);
}

void setAlertPresenter(AlertPresenter presenter)
{
    std::lock_guard<std::mutex> guard(presenterLock);
    installedPresenter() = std::move(presenter);
}

} // namespace platform
