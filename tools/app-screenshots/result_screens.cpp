// The result screens: a recording being saved (the overlay), saved (with its short link), not
// saved, and the end of a broadcast.

#include "tools/app-screenshots/app_screenshots.h"

#include "HVFramework/Ordano/ODAsyncOperationTask.h"
#include "HVFramework/Ordano/ODCommands.h"
#include "HVFramework/Ordano/ODOperationTaskManager.h"
#include "app/screens/ResultScreens.h"
#include "app/ui/AppTexts.h"

#include <QApplication>
#include <QWidget>

namespace {

using platform::Value;

ICommandRef command(const std::string& title)
{
    return ODBlockCommand::commandWithTitle(Value(title), [](const Value&) -> ITaskRef { return nullptr; });
}

// The screen over a save task that has ended as given (or not yet, with no ending).
void shootRecordSaved(const char* name, int ending)
{
    auto task = ODFacadeTask::taskWithIdentifier(Value("stopAndSaveRecordTask"), Value());
    ODOperationTaskManager::sharedManager()->defaultQueue()->addTask(task);
    if (ending == 1)
        task->setFinished();
    else if (ending == 2)
        task->setFailedWithError(platform::Error::make("record", 3, "too short"));
    // The task's end reaches its observers on the main queue.
    while (ending != 0 && !task->isFinished())
        QApplication::processEvents();
    QApplication::processEvents();
    auto model = RecordSavedDialogViewModel::create(Value(), Value(), 1, task);
    model->setLeftButtonCommand(command(localizedText("recordSaved.editVideoButton")));
    model->setRightButtonCommand(command(localizedText("recordSaved.okButton")));
    model->setShareLinkCommand(command("http://halvane.tv/:4c92"));
    auto screen = RecordSavedViewController::create();
    screen->setViewModel(model);
    QWidget* view = screen->view();
    view->show();
    app_screenshots::shoot(*view, name);
    view->hide();
    if (ending == 0)
        task->cancel();
}

} // namespace

APP_SCREENSHOTS(results)
{
    shootRecordSaved("record-saved-saving", 0);
    shootRecordSaved("record-saved", 1);
    shootRecordSaved("record-saved-not-saved", 2);

    auto ended = SingleButtonDialogViewModel::create(Value(), Value(localizedText("broadcastEnded.goodJob")), 1);
    ended->setButtonCommand(command(localizedText("broadcastEnded.okButton")));
    auto screen = BroadcastEndedViewController::create();
    screen->setViewModel(ended);
    app_screenshots::shoot(*screen->view(), "broadcast-ended");
}
