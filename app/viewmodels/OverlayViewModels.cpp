/*
 * Implements the accessors and class declarations of the preview and picture-in-picture overlay
 * view models, plus two helpers that turn a local path into file URL text and a URL text back into
 * a file name. Each getter copies its field under the instance's lock_. Each setter passes the
 * field, that lock, the moved-in value and a property name to kit::setUnderLock. That name is the
 * same string declareClass registers, so the declared name, the getter, the setter and the name
 * passed to setUnderLock must stay spelled alike.
 */
#include "app/viewmodels/OverlayViewModels.h"

#include "app/viewmodels/ViewModelProperties.h"

#include <QUrl>

using platform::Value;

namespace {

// The returned copy is built before the guard's destructor runs, so the copy is made while the
// lock is held.
template <class T>
T readUnderLock(std::mutex& lock, const T& field)
{
    std::lock_guard guard(lock);
    return field;
}

} // namespace

void PreviewOverlayViewModel::declareClass(platform::ClassDeclaration<PreviewOverlayViewModel>& d)
{
    using T = PreviewOverlayViewModel;
    // The property name given here is the same string the setter passes to setUnderLock; renaming
    // one without the other splits them.
    viewmodels::commandProperty(d, "selectSourceCommand", &T::selectSourceCommand, &T::setSelectSourceCommand);
}

ICommandRef PreviewOverlayViewModel::selectSourceCommand() const { return readUnderLock(lock_, selectSourceCommand_); }

void PreviewOverlayViewModel::setSelectSourceCommand(ICommandRef command)
{
    kit::setUnderLock(*this, lock_, selectSourceCommand_, std::move(command), "selectSourceCommand");
}

void PIPOverlayViewModel::declareClass(platform::ClassDeclaration<PIPOverlayViewModel>& d)
{
    using T = PIPOverlayViewModel;
    viewmodels::commandProperty(d, "selectCameraCommand", &T::selectCameraCommand, &T::setSelectCameraCommand);
    viewmodels::commandProperty(d, "selectScreenCommand", &T::selectScreenCommand, &T::setSelectScreenCommand);
    viewmodels::commandProperty(d, "selectLogoCommand", &T::selectLogoCommand, &T::setSelectLogoCommand);
    viewmodels::commandProperty(d, "clearLogoCommand", &T::clearLogoCommand, &T::setClearLogoCommand);
    // The logo is a plain Value rather than a command, so it is declared with d.property directly
    // instead of commandProperty.
    d.property("selectedLogo", &T::selectedLogo, &T::setSelectedLogo);
}

ICommandRef PIPOverlayViewModel::selectCameraCommand() const { return readUnderLock(lock_, selectCameraCommand_); }
void PIPOverlayViewModel::setSelectCameraCommand(ICommandRef command)
{
    kit::setUnderLock(*this, lock_, selectCameraCommand_, std::move(command), "selectCameraCommand");
}
ICommandRef PIPOverlayViewModel::selectScreenCommand() const { return readUnderLock(lock_, selectScreenCommand_); }
void PIPOverlayViewModel::setSelectScreenCommand(ICommandRef command)
{
    kit::setUnderLock(*this, lock_, selectScreenCommand_, std::move(command), "selectScreenCommand");
}
ICommandRef PIPOverlayViewModel::selectLogoCommand() const { return readUnderLock(lock_, selectLogoCommand_); }
void PIPOverlayViewModel::setSelectLogoCommand(ICommandRef command)
{
    kit::setUnderLock(*this, lock_, selectLogoCommand_, std::move(command), "selectLogoCommand");
}
ICommandRef PIPOverlayViewModel::clearLogoCommand() const { return readUnderLock(lock_, clearLogoCommand_); }
void PIPOverlayViewModel::setClearLogoCommand(ICommandRef command)
{
    kit::setUnderLock(*this, lock_, clearLogoCommand_, std::move(command), "clearLogoCommand");
}
Value PIPOverlayViewModel::selectedLogo() const { return readUnderLock(lock_, selectedLogo_); }
void PIPOverlayViewModel::setSelectedLogo(Value fileURL)
{
    kit::setUnderLock(*this, lock_, selectedLogo_, std::move(fileURL), "selectedLogo");
}

Value fileURLWithPath(const std::string& path)
{
    return Value(QUrl::fromLocalFile(QString::fromStdString(path)).toString(QUrl::FullyEncoded).toStdString());
}

std::string lastPathComponentOfURL(const Value& url)
{
    // Any non-string Value, a nil one included, gives an empty name.
    if (!url.isString())
        return {};
    return QUrl(QString::fromStdString(url.string())).fileName(QUrl::FullyDecoded).toStdString();
}
