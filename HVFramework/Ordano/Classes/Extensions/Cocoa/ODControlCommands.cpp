/*
 * Attaches commands to Qt widgets. A small holder object is stored on each control's property
 * adapter, under one key per role, and Lumeq signals are wired from it to the control. For
 * buttons, actions and text fields, the bindings read through the holder's observable command
 * property, so a new command re-targets title, icon and enabled state without adding
 * subscriptions. Executing a command disables the control when a task comes back, and a reaction
 * watching the task's isFinished re-enables it. Every reaction ends with the adapter's dealloc
 * signal.
 */
#include "HVFramework/Ordano/Classes/Extensions/Cocoa/ODControlCommands.h"

#include "HVFramework/Lumeq/AutoDisposable.h"
#include "HVFramework/Lumeq/LQBinding.h"
#include "HVFramework/Lumeq/LQDeallocSignal.h"
#include "HVFramework/Lumeq/LQKeypathSignal.h"
#include "HVFramework/Lumeq/OnSignalHelper.h"
#include "platform/appkit/named_images.h"
#include "platform/foundation/exception.h"
#include "platform/foundation/qt_property_adapter.h"

#include <QAbstractButton>
#include <QAction>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>

using platform::QtPropertyAdapter;
using platform::Value;

namespace {

// The command state of one control, kept by the control's property adapter.
class ODControlCommandHolder : public platform::Object {
    PLATFORM_OBJECT(ODControlCommandHolder, platform::Object)
public:
    // Declares command as an observable property, so keypaths such as command.title on the holder
    // follow whichever command the holder has at the time.
    static void declareClass(platform::ClassDeclaration<ODControlCommandHolder>& d)
    {
        d.property(
            "command", [](const ODControlCommandHolder& h) { return Value(h.command_); },
            [](ODControlCommandHolder& h, const Value& v) { h.setCommand(v.objectAs<ICommand>()); });
    }
    const ICommandRef& command() const { return command_; }
    // setAndNotify tells observers of command, which is how a later setCommand re-points the
    // bindings that already exist.
    void setCommand(ICommandRef command) { setAndNotify(command_, std::move(command), "command"); }

    // Set after the first binding, so later commands only swap command_ instead of stacking new
    // bindings.
    bool bound = false;
    std::vector<Value> segmentCommands; // segmented controls
    // Kept so that setReturnCommand can disconnect the previous Return handler before it connects
    // a new one.
    QMetaObject::Connection returnConnection; // text fields

private:
    ODControlCommandHolder() = default;
    ICommandRef command_;
};

// One key per role, so the holders a control has for different roles stay apart.
const platform::AssociationKey kButtonCommand("kNSButtonCommand");
const platform::AssociationKey kMenuItemCommand("kNSMenuItemCommand");
const platform::AssociationKey kSegmentedControlCommands("kNSSegmentedControlCommands");
const platform::AssociationKey kTextFieldReturnCommand("kNSTextFieldReturnCommand");

// Returns the holder stored under the key. With create false, a control that was never bound gives
// null. With create true, a holder is made and stored on the adapter. The const_cast is needed
// because forObject takes a non-const pointer.
std::shared_ptr<ODControlCommandHolder> holder(const QObject& control, const platform::AssociationKey& key, bool create)
{
    auto adapter = QtPropertyAdapter::forObject(const_cast<QObject*>(&control));
    auto existing = adapter->associatedObject(key).objectAs<ODControlCommandHolder>();
    if (existing || !create)
        return existing;
    auto made = platform::makeObject<ODControlCommandHolder>();
    adapter->setAssociatedObject(key, Value(made));
    return made;
}

// Strings pass through as they are; any other value shows its description.
QString text(const Value& value) { return QString::fromStdString(value.isString() ? value.string() : value.description()); }

// Runs the block with each non-nil value of the signal while the control lives.
void whileControlLives(QObject& control, const LQSignalRef& signal, std::function<void(const Value&)> block)
{
    auto adapter = QtPropertyAdapter::forObject(&control);
    // The helper is not kept: it lives through its own subscriptions and ends when the adapter's
    // dealloc signal fires. Nil values are skipped, so a nil title leaves the current text in
    // place.
    OnSignalHelper::on(signal, LQ::deallocSignal(*adapter), [block = std::move(block)](const Value& value) {
        if (!value.isNil())
            block(value);
    });
}

// When the task has finished, on the main thread, while the control lives.
void whenFinished(QObject& control, const ITaskRef& task, std::function<void()> block)
{
    // Only true values pass the filter. The block therefore runs when isFinished becomes true, or
    // at once when it already is true.
    auto finished = LQ::signalForKeypath(*task, "isFinished")->toBool()->filter([](const Value& v) { return v.boolValue(); });
    whileControlLives(control, finished, [block = std::move(block)](const Value&) { block(); });
}

template <class Control>
void bindControl(Control& control, const platform::AssociationKey& key, const ICommandRef& command)
{
    // Created here, so from this point on the holder exists; the setCommand overloads rely on this
    // to tell a first binding apart.
    auto state = holder(control, key, true);
    state->setCommand(command);
    if (state->bound)
        return;
    state->bound = true;
    auto adapter = QtPropertyAdapter::forObject(&control);
    // Enabled is the negation of command.disabled, read through the holder so that it follows
    // later commands.
    LQ::bind(*adapter, "enabled", LQ::signalForKeypath(*state, "command.disabled")->not_()->toBool());
    // The QPointer becomes null when the control is destroyed, so deliveries that arrive later do
    // nothing.
    QPointer<Control> weak(&control);
    whileControlLives(control, LQ::signalForKeypath(*state, "command.title"), [weak](const Value& title) {
        if (weak)
            weak->setText(text(title));
    });
    whileControlLives(control, LQ::signalForKeypath(*state, "command.icon"), [weak](const Value& icon) {
        if (weak)
            weak->setIcon(OD::imageNamed(icon));
    });
}

template <class Control>
void executeBound(Control& control, const platform::AssociationKey& key)
{
    // create is false here: a control that was never bound has nothing to execute.
    auto state = holder(control, key, false);
    if (!state || !state->command())
        return;
    auto task = state->command()->execute(Value(QtPropertyAdapter::forObject(&control)));
    // A null task means there is nothing to wait for, so the control stays enabled.
    if (!task)
        return;
    control.setEnabled(false);
    QPointer<Control> weak(&control);
    std::weak_ptr<ODControlCommandHolder> weakState = state;
    whenFinished(control, task, [weak, weakState] {
        // For example, a command that became disabled while its task ran leaves the control
        // disabled when the task finishes.
        auto current = weakState.lock();
        if (weak && current)
            weak->setEnabled(!(current->command() && current->command()->disabled()));
    });
}

} // namespace

namespace OD {

QIcon imageNamed(const Value& name)
{
    // The program's one image lookup first (its own images, registered ones, resources), then
    // the desktop's icon theme.
    const QImage image = platform::imageNamed(name.string());
    if (!image.isNull())
        return QIcon(QPixmap::fromImage(image));
    return QIcon::fromTheme(QString::fromStdString(name.string()));
}

// ---- Buttons and menu items ----

ICommandRef command(const QAbstractButton& button)
{
    auto state = holder(button, kButtonCommand, false);
    return state ? state->command() : nullptr;
}

void setCommand(QAbstractButton& button, ICommandRef command)
{
    // Checked before bindControl, because bindControl creates the holder. Only the first call
    // connects clicked, so rebinding does not execute the command twice per click.
    const bool first = !holder(button, kButtonCommand, false);
    bindControl(button, kButtonCommand, command);
    if (first) {
        QPointer<QAbstractButton> weak(&button);
        // Using the button as the context object drops the connection together with the button.
        QObject::connect(&button, &QAbstractButton::clicked, &button, [weak] {
            if (weak)
                executeCommand(*weak);
        });
    }
}

void executeCommand(QAbstractButton& button) { executeBound(button, kButtonCommand); }

ICommandRef command(const QAction& item)
{
    auto state = holder(item, kMenuItemCommand, false);
    return state ? state->command() : nullptr;
}

void setCommand(QAction& item, ICommandRef command)
{
    const bool first = !holder(item, kMenuItemCommand, false);
    bindControl(item, kMenuItemCommand, command);
    if (first) {
        QPointer<QAction> weak(&item);
        QObject::connect(&item, &QAction::triggered, &item, [weak] {
            if (weak)
                executeCommand(*weak);
        });
    }
}

void executeCommand(QAction& item) { executeBound(item, kMenuItemCommand); }

// ---- Segmented control ----

Value commands(const ODSegmentedControl& control)
{
    auto state = holder(control, kSegmentedControlCommands, false);
    return state ? Value::makeArray(state->segmentCommands) : Value();
}

ICommandRef commandForSegment(const ODSegmentedControl& control, std::int64_t segment)
{
    auto state = holder(control, kSegmentedControlCommands, false);
    // For example, with three entries, segments 0 to 2 are looked up, while 3 or -1 give null. The
    // cast happens only after the negative check.
    if (!state || segment < 0 || static_cast<std::uint64_t>(segment) >= state->segmentCommands.size())
        return nullptr;
    return state->segmentCommands[static_cast<std::size_t>(segment)].objectAs<ICommand>();
}

bool setCommand(ODSegmentedControl& control, ICommandRef command, std::int64_t segment)
{
    if (!command || segment < 0 || segment >= control.segmentCount())
        return false;
    auto state = holder(control, kSegmentedControlCommands, true);
    // Segments added after the first binding get entries too.
    while (state->segmentCommands.size() < static_cast<std::size_t>(control.segmentCount()))
        state->segmentCommands.push_back(Value::null());
    // For example, binding segment 2 first on a three-segment control leaves the table as null,
    // null, command.
    state->segmentCommands[static_cast<std::size_t>(segment)] = Value(command);
    QPointer<ODSegmentedControl> weak(&control);
    // The action is the same on every call: it executes whichever segment is selected at click
    // time.
    control.setAction([weak] {
        if (weak)
            executeCommand(*weak);
    });
    const int index = static_cast<int>(segment);
    // Title and icon are read from the command itself, not through the holder, so each call adds
    // its own reactions for that segment.
    whileControlLives(control, LQ::signalForKeypath(*command, "title"), [weak, index](const Value& title) {
        if (weak)
            weak->setLabel(text(title), index);
    });
    whileControlLives(control, LQ::signalForKeypath(*command, "icon"), [weak, index](const Value& icon) {
        if (weak)
            weak->setImage(imageNamed(icon), index);
    });
    return true;
}

void executeCommand(ODSegmentedControl& control)
{
    // No selection gives -1, and commandForSegment answers -1 with null.
    const int segment = control.selectedSegment();
    auto command = commandForSegment(control, segment);
    if (!command)
        return;
    auto task = command->execute(Value(QtPropertyAdapter::forObject(&control)));
    if (!task)
        return;
    // What comes back afterwards is the segment's state before this execution, not the command's
    // state.
    const bool wasEnabled = control.isEnabled(segment);
    control.setEnabled(false, segment);
    QPointer<ODSegmentedControl> weak(&control);
    whenFinished(control, task, [weak, segment, wasEnabled] {
        if (weak)
            weak->setEnabled(wasEnabled, segment);
    });
}

// ---- Text fields ----

ICommandRef returnCommand(const QLineEdit& field)
{
    auto state = holder(field, kTextFieldReturnCommand, false);
    return state ? state->command() : nullptr;
}

void setReturnCommand(QLineEdit& field, ICommandRef command)
{
    auto state = holder(field, kTextFieldReturnCommand, true);
    // On the first call the connection is empty, and nothing is disconnected.
    QObject::disconnect(state->returnConnection);
    state->setCommand(command);
    if (!state->bound) {
        state->bound = true;
        auto adapter = QtPropertyAdapter::forObject(&field);
        LQ::bind(*adapter, "enabled", LQ::signalForKeypath(*state, "command.disabled")->not_()->toBool());
        LQ::bind(*adapter, "placeholderText", LQ::signalForKeypath(*state, "command.title"));
    }
    QPointer<QLineEdit> weak(&field);
    // The handler asks for the return command at press time rather than capturing one, so it runs
    // whatever command is set at that moment. The task it returns is not awaited.
    state->returnConnection = QObject::connect(&field, &QLineEdit::returnPressed, &field, [weak] {
        if (!weak)
            return;
        if (auto current = returnCommand(*weak))
            current->execute(Value(QtPropertyAdapter::forObject(weak.data())));
    });
}

// ---- Menus ----

QMenu* menuWithTitle(const QString& title, const std::vector<ICommandRef>& commands, QWidget* parent)
{
    // The parent, when one is given, owns the menu.
    auto* menu = new QMenu(title, parent);
    addCommands(*menu, commands);
    return menu;
}

QAction* addCommand(QMenu& menu, ICommandRef command)
{
    // Parented to the menu, which owns the item and deletes it.
    auto* item = new QAction(&menu);
    setCommand(*item, std::move(command));
    menu.addAction(item);
    return item;
}

QAction* insertCommand(QMenu& menu, ICommandRef command, std::int64_t index)
{
    const auto actions = menu.actions();
    // An index outside the actions gives a null before, and insertAction with null appends the
    // item at the end.
    QAction* before = index >= 0 && index < actions.size() ? actions[static_cast<qsizetype>(index)] : nullptr;
    auto* item = new QAction(&menu);
    setCommand(*item, std::move(command));
    menu.insertAction(before, item);
    return item;
}

void addCommands(QMenu& menu, const std::vector<Value>& commands)
{
    for (const auto& element : commands) {
        auto command = element.objectAs<ICommand>();
        // Null placeholders fail here too, so a null command passed to the other overload also
        // raises.
        if (!command)
            throw platform::Exception(std::string(platform::Exception::internalInconsistency), "[cmd conformsToProtocol:@protocol(ICommand)]");
        addCommand(menu, command);
    }
}

void addCommands(QMenu& menu, const std::vector<ICommandRef>& commands)
{
    std::vector<Value> elements;
    for (const auto& command : commands)
        elements.push_back(command ? Value(command) : Value::null());
    addCommands(menu, elements);
}

QMenu* popUpContextMenu(const QString& title, const std::vector<ICommandRef>& commands, const QPoint& globalPosition, QWidget* view,
                        const QFont* font)
{
    auto* menu = menuWithTitle(title, commands, view);
    if (font)
        menu->setFont(*font);
    // The returned pointer stays valid only until the menu closes and deletes itself.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    // popup returns at once, so the menu is still open when this function returns.
    menu->popup(globalPosition);
    return menu;
}

} // namespace OD
