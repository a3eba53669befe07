#pragma once
// The base of every view model, and the dialog view models.
//
// A view model never touches a widget: it asks its listeners (screen and window controllers that
// implement IViewModelListener) to present data or to take its screen away, and counts how many
// screens show it. Listeners are the object framework's listener table (held weakly, called in
// registration order over a snapshot); a listener overrides only the messages it needs.
//
//     viewModel->requestDataPresentation(Value(otherViewModel), sender);
//     viewModel->requestDismissWithCompletionBlock([] { ... });   // each listener runs it when done
//
// Key-value observable: "title", "presentationCount", "isPresented" (every change of the count is
// also announced as a change of "isPresented"); the dialog models add "descriptionString", "type"
// and "viewName", and their button commands ("buttonCommand"; "leftButtonCommand",
// "rightButtonCommand").
//
// Threads: the main thread; listeners are called synchronously on it.

#include "HVFramework/Ordano/ICommand.h"
#include "platform/foundation/object.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

class ViewModel;
class ODBlockCommand;

// A view model's command for a button: its title and what a press does (it follows no task). The
// second titles it with the application's text of a key, for a block that needs no sender.
std::shared_ptr<ODBlockCommand> command(platform::Value title, std::function<void(const platform::Value& sender)> block);
std::shared_ptr<ODBlockCommand> command(const std::string& titleKey, std::function<void()> block);

namespace kit {

// The write of an atomic property: the field changes under the lock, between the change notices,
// which are sent unlocked so an observer may read the property again.
template <class T>
void setUnderLock(platform::Object& object, std::mutex& lock, T& field, T value, std::string_view key)
{
    object.willChangeValueForKey(key);
    {
        std::lock_guard guard(lock);
        field = std::move(value);
    }
    object.didChangeValueForKey(key);
}

// Declares a command property: boxed as the command object, set from one (a value that is no
// command sets null).
template <class T>
void commandProperty(platform::ClassDeclaration<T>& d, const char* key, ICommandRef (T::*getter)() const,
                     void (T::*setter)(ICommandRef))
{
    d.property(key, std::function<platform::Value(const T&)>([getter](const T& m) { return platform::Value((m.*getter)()); }),
               std::function<void(T&, const platform::Value&)>(
                   [setter](T& m, const platform::Value& v) { (m.*setter)(v.objectAs<ICommand>()); }));
}

} // namespace kit

class IViewModelListener {
public:
    virtual ~IViewModelListener() = default;
    // viewModel:requestDataPresentation:sender: — show data (as a rule another view model).
    virtual void viewModelRequestDataPresentation(ViewModel& viewModel, const platform::Value& data,
                                                  const platform::Value& sender)
    {
        (void)viewModel, (void)data, (void)sender;
    }
    // viewModelRequestDismiss:completionBlock: — take the screen away, then run the block (may be
    // empty) once done.
    virtual void viewModelRequestDismiss(ViewModel& viewModel, const std::function<void()>& completionBlock)
    {
        (void)viewModel, (void)completionBlock;
    }
};

class IViewModelAnalytics {
public:
    virtual ~IViewModelAnalytics() = default;
    virtual platform::Value viewName() const = 0;
    virtual void setViewName(platform::Value viewName) = 0;
};

class ViewModel : public platform::Object {
    PLATFORM_OBJECT(ViewModel, platform::Object)
public:
    static std::shared_ptr<ViewModel> create() { return platform::makeObject<ViewModel>(); }
    static void declareClass(platform::ClassDeclaration<ViewModel>& d);

    platform::Value title() const;
    void setTitle(platform::Value title);

    std::int64_t presentationCount() const { return presentationCount_; }
    void setPresentationCount(std::int64_t count);
    bool isPresented() const { return presentationCount_ > 0; }

    void requestDataPresentation(const platform::Value& data, const platform::Value& sender);
    // No listener: nothing happens and the block never runs.
    void requestDismissWithCompletionBlock(std::function<void()> completionBlock);

    // Subclasses that override these do their own work first, then call the base.
    virtual void willPresentBy(const platform::Value& presenter);
    virtual void willDismissBy(const platform::Value& presenter);

protected:
    ViewModel() = default;

private:
    mutable std::mutex titleLock_;
    platform::Value title_;
    std::int64_t presentationCount_ = 0;
};

using ViewModelRef = std::shared_ptr<ViewModel>;

// Abstract: only its subclasses are made.
class DialogViewModel : public ViewModel, public IViewModelAnalytics {
    PLATFORM_OBJECT(DialogViewModel, ViewModel)
public:
    static void declareClass(platform::ClassDeclaration<DialogViewModel>& d);

    // initWithTitle:description:type: — sets title, descriptionString, type, then viewName "Dialog".
    void initWithTitle(platform::Value title, platform::Value description, std::uint64_t type);

    platform::Value viewName() const override;
    void setViewName(platform::Value viewName) override;
    platform::Value descriptionString() const { return descriptionString_; }
    void setDescriptionString(platform::Value description);
    // 0 no icon, 1 success, 2 error, 3 question.
    std::uint64_t type() const { return type_; }
    void setType(std::uint64_t type);

protected:
    DialogViewModel() = default;

private:
    mutable std::mutex viewNameLock_;
    platform::Value viewName_;
    platform::Value descriptionString_;
    std::uint64_t type_ = 0;
};

// Button types: 0 the primary action, anything else a secondary one.
class SingleButtonDialogViewModel : public DialogViewModel {
    PLATFORM_OBJECT(SingleButtonDialogViewModel, DialogViewModel)
public:
    static std::shared_ptr<SingleButtonDialogViewModel> create(platform::Value title, platform::Value description,
                                                               std::uint64_t type);

    static void declareClass(platform::ClassDeclaration<SingleButtonDialogViewModel>& d);

    ICommandRef buttonCommand() const { return buttonCommand_; }
    void setButtonCommand(ICommandRef command);
    std::uint64_t buttonType() const { return buttonType_; }
    void setButtonType(std::uint64_t type) { buttonType_ = type; }

private:
    SingleButtonDialogViewModel() = default;
    ICommandRef buttonCommand_;
    std::uint64_t buttonType_ = 0;
};

class DoubleButtonDialogViewModel : public DialogViewModel {
    PLATFORM_OBJECT(DoubleButtonDialogViewModel, DialogViewModel)
public:
    enum class EscapeButton;
    // Every dialog says what Escape answers it with as it is made (no default): a dialog made
    // without that choice does not build, so none can come to the user with an Escape nobody
    // decided.
    static std::shared_ptr<DoubleButtonDialogViewModel> create(platform::Value title, platform::Value description,
                                                               std::uint64_t type, EscapeButton escape);

    static void declareClass(platform::ClassDeclaration<DoubleButtonDialogViewModel>& d);

    ICommandRef leftButtonCommand() const { return leftButtonCommand_; }
    void setLeftButtonCommand(ICommandRef command);
    std::uint64_t leftButtonType() const { return leftButtonType_; }
    void setLeftButtonType(std::uint64_t type) { leftButtonType_ = type; }
    ICommandRef rightButtonCommand() const { return rightButtonCommand_; }
    void setRightButtonCommand(ICommandRef command);
    std::uint64_t rightButtonType() const { return rightButtonType_; }
    void setRightButtonType(std::uint64_t type) { rightButtonType_ = type; }
    // The button Escape answers the dialog with: the one that leaves things as they were or takes
    // the news in (Cancel, Resume, OK), on whichever side it stands (the broadcast server's loss
    // has More info on the left and OK on the right). None for a dialog whose buttons all act
    // (Quit, Try again, Learn more): no question Escape can answer.
    enum class EscapeButton { None, Left, Right };
    EscapeButton escapeButton() const { return escapeButton_; }
    void setEscapeButton(EscapeButton button) { escapeButton_ = button; }

protected:
    // The record-saved dialog builds on it.
    DoubleButtonDialogViewModel() = default;

private:
    ICommandRef leftButtonCommand_;
    std::uint64_t leftButtonType_ = 0;
    ICommandRef rightButtonCommand_;
    std::uint64_t rightButtonType_ = 0;
    EscapeButton escapeButton_ = EscapeButton::None;
};
