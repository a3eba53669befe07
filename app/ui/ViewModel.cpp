/*
 * Implements the view models' observable properties and listener messages. Each class registers
 * its keys in declareClass; title and viewName are written through setUnderLock, so their change
 * notices go out unlocked, while the dialog's other fields go through setAndNotify. Presenting and
 * dismissing arrive through willPresentBy and willDismissBy, which move presentationCount by one
 * and so also announce isPresented. The create functions build the object with
 * platform::makeObject and then run initWithTitle, so a model is filled in, viewName "Dialog"
 * included, before create returns it.
 */
#include "app/ui/ViewModel.h"

#include "HVFramework/Lumeq/LQListenable.h"
#include "HVFramework/Ordano/ODCommands.h"
#include "app/ui/AppTexts.h"

// The block's own result is dropped: every such command reports a null task.
std::shared_ptr<ODBlockCommand> command(platform::Value title, std::function<void(const platform::Value& sender)> block)
{
    return ODBlockCommand::commandWithTitle(std::move(title),
                                            [block = std::move(block)](const platform::Value& sender) -> ITaskRef {
                                                block(sender);
                                                return nullptr;
                                            });
}

// The title is looked up once, as the command is made, and the sender is ignored.
std::shared_ptr<ODBlockCommand> command(const std::string& titleKey, std::function<void()> block)
{
    return command(platform::Value(localizedText(titleKey)), [block = std::move(block)](const platform::Value&) { block(); });
}

using platform::Value;

using kit::setUnderLock;

void ViewModel::declareClass(platform::ClassDeclaration<ViewModel>& d)
{
    d.property("title", &ViewModel::title, &ViewModel::setTitle);
    d.property("presentationCount", &ViewModel::presentationCount, &ViewModel::setPresentationCount);
    // isPresented is declared with no setter: it changes only as presentationCount does.
    d.property("isPresented", &ViewModel::isPresented);
}

Value ViewModel::title() const
{
    // The read is locked as the write is, so the copy of title_ is never taken halfway through a
    // set.
    std::lock_guard guard(titleLock_);
    return title_;
}

void ViewModel::setTitle(Value title) { setUnderLock(*this, titleLock_, title_, std::move(title), "title"); }

// The notices nest, the will pair opening and the did pair closing in reverse order. Nothing is
// checked: setting the count it already has still notifies, and a count below zero reads as not
// presented.
void ViewModel::setPresentationCount(std::int64_t count)
{
    // isPresented is derived from the count: its observers hear every change of the count.
    willChangeValueForKey("presentationCount");
    willChangeValueForKey("isPresented");
    presentationCount_ = count;
    didChangeValueForKey("isPresented");
    didChangeValueForKey("presentationCount");
}

void ViewModel::requestDataPresentation(const Value& data, const Value& sender)
{
    LQ::notifyListeners<IViewModelListener>(*this, [&](IViewModelListener& listener) {
        // Called synchronously: data and sender are references, good only for the length of the
        // call.
        listener.viewModelRequestDataPresentation(*this, data, sender);
    });
}

void ViewModel::requestDismissWithCompletionBlock(std::function<void()> completionBlock)
{
    LQ::notifyListeners<IViewModelListener>(*this, [&](IViewModelListener& listener) {
        // Every listener gets the same block, so with two listeners it may run twice.
        listener.viewModelRequestDismiss(*this, completionBlock);
    });
}

// Shown by two screens and dismissed by one, the count goes 0, 1, 2, 1 and isPresented stays true.
void ViewModel::willPresentBy(const Value&) { setPresentationCount(presentationCount_ + 1); }

void ViewModel::willDismissBy(const Value&) { setPresentationCount(presentationCount_ - 1); }

void DialogViewModel::declareClass(platform::ClassDeclaration<DialogViewModel>& d)
{
    d.property("viewName", &DialogViewModel::viewName, &DialogViewModel::setViewName);
    d.property("descriptionString", &DialogViewModel::descriptionString, &DialogViewModel::setDescriptionString);
    d.property("type", &DialogViewModel::type, &DialogViewModel::setType);
}

void DialogViewModel::initWithTitle(Value title, Value description, std::uint64_t type)
{
    // Each setter sends its own change notices, so an observer of the model hears all four fields
    // change.
    setTitle(std::move(title));
    setDescriptionString(std::move(description));
    setType(type);
    setViewName(Value("Dialog"));
}

Value DialogViewModel::viewName() const
{
    std::lock_guard guard(viewNameLock_);
    return viewName_;
}

void DialogViewModel::setViewName(Value viewName) { setUnderLock(*this, viewNameLock_, viewName_, std::move(viewName), "viewName"); }

void DialogViewModel::setDescriptionString(Value description) { setAndNotify(descriptionString_, std::move(description), "descriptionString"); }

void DialogViewModel::setType(std::uint64_t type) { setAndNotify(type_, type, "type"); }

std::shared_ptr<SingleButtonDialogViewModel> SingleButtonDialogViewModel::create(Value title, Value description,
                                                                                 std::uint64_t type)
{
    auto model = platform::makeObject<SingleButtonDialogViewModel>();
    model->initWithTitle(std::move(title), std::move(description), type);
    return model;
}

std::shared_ptr<DoubleButtonDialogViewModel> DoubleButtonDialogViewModel::create(Value title, Value description,
                                                                                 std::uint64_t type, EscapeButton escape)
{
    auto model = platform::makeObject<DoubleButtonDialogViewModel>();
    model->initWithTitle(std::move(title), std::move(description), type);
    // Escape is set after initWithTitle, which knows nothing of it.
    model->setEscapeButton(escape);
    return model;
}


void SingleButtonDialogViewModel::declareClass(platform::ClassDeclaration<SingleButtonDialogViewModel>& d)
{
    using T = SingleButtonDialogViewModel;
    // Only the command is observable: buttonType is not declared, and setButtonType writes the
    // field without a notice.
    kit::commandProperty(d, "buttonCommand", &T::buttonCommand, &T::setButtonCommand);
}

void SingleButtonDialogViewModel::setButtonCommand(ICommandRef command)
{
    setAndNotify(buttonCommand_, std::move(command), "buttonCommand");
}

void DoubleButtonDialogViewModel::declareClass(platform::ClassDeclaration<DoubleButtonDialogViewModel>& d)
{
    using T = DoubleButtonDialogViewModel;
    // As with the single button, the left and right button types are plain fields with no change
    // notices.
    kit::commandProperty(d, "leftButtonCommand", &T::leftButtonCommand, &T::setLeftButtonCommand);
    kit::commandProperty(d, "rightButtonCommand", &T::rightButtonCommand, &T::setRightButtonCommand);
}

void DoubleButtonDialogViewModel::setLeftButtonCommand(ICommandRef command)
{
    setAndNotify(leftButtonCommand_, std::move(command), "leftButtonCommand");
}

void DoubleButtonDialogViewModel::setRightButtonCommand(ICommandRef command)
{
    setAndNotify(rightButtonCommand_, std::move(command), "rightButtonCommand");
}
