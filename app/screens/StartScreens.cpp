/*
 * Builds the three screens shown before the main screen: a centred "initializing" label, a start
 * screen with a filled broadcast button and an outlined record button, and a title screen with a
 * channel pop-up, a title field and back and done buttons. The start and title screens share a top
 * bar with quit, the beta owner's name and the menu. Each screen connects its buttons and labels
 * to its view model by key path and reports its view loads and input events. On the title screen
 * the channel list and the selected channel arrive as two key-path signals, and showChannels
 * redraws both from the model's current values.
 */
#include "app/screens/StartScreens.h"

#include "HVFramework/Lumeq/LQBinding.h"
#include "HVFramework/Lumeq/LQDeallocSignal.h"
#include "HVFramework/Lumeq/LQKeypathSignal.h"
#include "HVFramework/Lumeq/LQTextField.h"
#include "HVFramework/Lumeq/OnSignalHelper.h"
#include "HVFramework/Ordano/Classes/Extensions/Cocoa/ODControlCommands.h"
#include "HVFramework/Ordano/ODCommands.h"
#include "app/screens/ScreenBindings.h"
#include "app/ui/AppTexts.h"
#include "app/ui/IconButton.h"
#include "app/ui/NSColorHex.h"
#include "app/ui/PopUpButton.h"
#include "app/ui/RoundedColoredButton.h"
#include "platform/appkit/fonts.h"
#include "platform/appkit/scene_registry.h"
#include "platform/foundation/qt_property_adapter.h"
#include "platform/foundation/weak_callback.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <QSignalBlocker>
#include <QVBoxLayout>

using platform::Value;

namespace {

using screens::kScreenHeight;
using screens::kScreenWidth;

// A choice of the screen.
RoundedColoredButton* makeChoiceButton(QWidget* parent, const char* objectName, unsigned theme)
{
    // Every choice button shares one pill shape of 200 × 36 and differs only in theme and object
    // name.
    return screens::makePillButton(parent, objectName, theme, QSize(200, 36));
}

// The panel of the start and title screens with its top bar: quit at the left, the beta owner in
// the middle, the menu at the right. Answers the column the screen fills below the bar.
QVBoxLayout* panelWithTopBar(QWidget*& view, int spacing, QPointer<IconButton>& quit, QPointer<QLabel>& betaOwner,
                             QPointer<IconButton>& menu)
{
    // The view is created here and handed back through the reference; the caller only receives the
    // column below the bar.
    view = screens::makePanel();
    view->resize(kScreenWidth, kScreenHeight);
    auto* column = new QVBoxLayout(view);
    column->setContentsMargins(12, 8, 12, 14);
    column->setSpacing(spacing);
    auto* row = new QHBoxLayout;
    quit = screens::makeIconButton(view, &screens::quitImage, "quitButton");
    menu = screens::makeIconButton(view, &screens::menuImage, "menuButton");
    betaOwner = screens::makeLabel(view, false, 11.0, "betaOwnerField");
    row->addWidget(quit);
    row->addWidget(betaOwner, 1);
    // The menu stands where it does on the main screen, outside the row; the row keeps clear of it.
    const QRect menuFrame = screens::menuButtonFrame(kScreenWidth);
    // The spacing ends the row at the menu's left edge, measured from the column's right margin of
    // 12.
    row->addSpacing(kScreenWidth - column->contentsMargins().right() - menuFrame.left());
    // The menu is positioned absolutely and is never added to the layout, so the layout cannot
    // move it.
    menu->setGeometry(menuFrame);
    column->addLayout(row);
    return column;
}

void showBetaOwner(QLabel* field, const Value& owner)
{
    // An owner that is not a string, or is empty, leaves the label's text as it was.
    if (field && owner.isString() && !owner.string().empty())
        field->setText(QString::fromStdString(owner.string()));
}

} // namespace

void registerStartScenes()
{
    // Each scene is registered as a factory, so every load of a scene creates a new controller.
    platform::registerScene("Main", "InitViewController", [] { return InitViewController::create(); });
    platform::registerScene("Main", "StartViewController", [] { return StartViewController::create(); });
    platform::registerScene("Main", "TitleViewController", [] { return TitleViewController::create(); });
}

// ---- InitViewController ---------------------------------------------------------------------------

QWidget* InitViewController::loadView()
{
    QWidget* view = screens::makePanel();
    view->resize(kScreenWidth, kScreenHeight);
    auto* column = new QVBoxLayout(view);
    column->setContentsMargins(20, 20, 20, 20);
    initializingLabel_ = screens::makeLabel(view, true, 15.0, "initializingLabel");
    // The stretches above and below the label keep it vertically centred.
    column->addStretch(1);
    column->addWidget(initializingLabel_);
    column->addStretch(1);
    return view;
}

void InitViewController::viewDidLoad()
{
    BaseViewController::viewDidLoad();
    // The init screen reports its load with a fixed view name at viewDidLoad, while the other two
    // screens report at viewDidAppear with a name taken from their view model.
    screens::report(Value("InitializingView"), "View", "load");
    localize();
}

void InitViewController::localize()
{
    if (initializingLabel_)
        initializingLabel_->setText(localizedQString("initializingView.initializing"));
}

// ---- StartViewController --------------------------------------------------------------------------

std::shared_ptr<StartViewModel> StartViewController::model() const
{
    // The result is null when the view model is not a StartViewModel, and every caller checks for
    // that.
    return std::dynamic_pointer_cast<StartViewModel>(viewModel());
}

QWidget* StartViewController::loadView()
{
    QWidget* view = nullptr;
    QVBoxLayout* column = panelWithTopBar(view, 10, quitButton_, betaOwnerField_, menuButton_);

    intentLabel_ = screens::makeLabel(view, true, 15.0, "intentLabel");
    startABroadcastButton_ = makeChoiceButton(view, "startABroadcastButton", RoundedColoredButton::ThemeFilled);
    orLabel_ = screens::makeLabel(view, false, 12.0, "orLabel");
    recordAVideoButton_ = makeChoiceButton(view, "recordAVideoButton", RoundedColoredButton::ThemeOutlined);

    column->addStretch(1);
    column->addWidget(intentLabel_);
    column->addSpacing(8);
    column->addWidget(startABroadcastButton_, 0, Qt::AlignHCenter);
    column->addWidget(orLabel_);
    column->addWidget(recordAVideoButton_, 0, Qt::AlignHCenter);
    column->addStretch(1);
    return view;
}

void StartViewController::viewDidLoad()
{
    BaseViewController::viewDidLoad();
    // The beta owner is read once at load and is not bound, so later changes to it are not shown.
    if (auto start = model())
        showBetaOwner(betaOwnerField_, start->betaOwner());
    intentLabel_->setText(localizedQString("startView.intent"));
    orLabel_->setText(localizedQString("startView.or"));
    // Each button runs the command found at its key path on this controller.
    screens::bindCommand(*this, "viewModel.broadcastStartCommand", startABroadcastButton_);
    screens::bindCommand(*this, "viewModel.recordStartCommand", recordAVideoButton_);
    screens::bindCommand(*this, "viewModel.quitCommand", quitButton_);
    screens::bindCommand(*this, "viewModel.menuCommand", menuButton_);
}

void StartViewController::viewDidAppear()
{
    BaseViewController::viewDidAppear();
    screens::report(screens::viewNameOf(viewModel().get()), "View", "load");
}

// ---- TitleViewController --------------------------------------------------------------------------

std::shared_ptr<TitleViewModel> TitleViewController::model() const
{
    return std::dynamic_pointer_cast<TitleViewModel>(viewModel());
}

// An index from the pop-up maps to the parallel list, and anything out of range, including -1,
// gives no channel.
ChannelRef TitleViewController::representedChannelAt(int index) const
{
    if (index < 0 || std::size_t(index) >= representedChannels_.size())
        return nullptr;
    return representedChannels_[std::size_t(index)];
}

QWidget* TitleViewController::loadView()
{
    QWidget* view = nullptr;
    QVBoxLayout* column = panelWithTopBar(view, 4, quitButton_, betaOwnerField_, menuButton_);

    channelPopUpLabel_ = screens::makeLabel(view, false, 12.0, "channelPopUpLabel");
    channelPopUpLabel_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    channelPopUpButton_ = new PopUpButton(view);
    channelPopUpButton_->setObjectName(QStringLiteral("channelPopUpButton"));
    channelPopUpButton_->setFixedHeight(32);
    titleLabel_ = screens::makeLabel(view, false, 12.0, "titleLabel");
    titleLabel_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    titleField_ = new QLineEdit(view);
    titleField_->setObjectName(QStringLiteral("titleField"));
    titleField_->setFixedHeight(32);
    titleField_->setFont(platform::fontNamed("Open Sans", 13.0));
    titleField_->setStyleSheet(QStringLiteral("QLineEdit { background: #2c3a48; border: 1px solid #3d4c5a;"
                                              " border-radius: 4px; padding: 0 8px; }"));
    // The text white; the placeholder (what an empty title becomes) in the screens' secondary text
    // colour, 5.5:1 on the field. Both in the palette: a style sheet's colour makes the
    // placeholder that colour at half, 4.2:1 for white.
    QPalette colours = titleField_->palette();
    colours.setColor(QPalette::Text, Qt::white);
    colours.setColor(QPalette::PlaceholderText, colorWithHexColorString("a6b4be"));
    titleField_->setPalette(colours);

    backButton_ = makeChoiceButton(view, "backButton", RoundedColoredButton::ThemeOutlined);
    doneButton_ = makeChoiceButton(view, "doneButton", RoundedColoredButton::ThemeFilled);
    // Side by side within the screen's width, with the gap between them.
    backButton_->setFixedWidth(128);
    doneButton_->setFixedWidth(128);
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(0); // only the fixed gap between the two
    buttons->addStretch(1);
    buttons->addWidget(backButton_);
    buttons->addSpacing(10);
    buttons->addWidget(doneButton_);
    buttons->addStretch(1);

    column->addWidget(channelPopUpLabel_);
    column->addWidget(channelPopUpButton_);
    column->addSpacing(4);
    column->addWidget(titleLabel_);
    column->addWidget(titleField_);
    column->addStretch(1);
    column->addLayout(buttons);
    return view;
}

void TitleViewController::viewDidLoad()
{
    BaseViewController::viewDidLoad();
    // The pop-up and its parallel list start empty until the first key-path signal fills them.
    channelPopUpButton_->clear();
    representedChannels_.clear();
    if (auto title = model())
        showBetaOwner(betaOwnerField_, title->betaOwner());

    std::weak_ptr<TitleViewController> weakSelf = weakFromThis<TitleViewController>();
    // The dealloc signal ends each subscription below when the controller goes away.
    auto deallocSignal = LQ::deallocSignal(*this);
    // The list and the selection together: a change of either shows both as they are now.
    for (const char* keyPath : {"viewModel.channels", "viewModel.selectedChannel"})
        OnSignalHelper::on(LQ::signalForKeypath(*this, keyPath), deallocSignal,
                           platform::whileAlive(weakSelf, [](TitleViewController& self, const Value&) {
                               // The handler ignores the signal's value and reads both key paths
                               // afresh, because one signal carries only the value that changed.
                               self.showChannels(self.valueForKeyPath("viewModel.channels"),
                                                 self.valueForKeyPath("viewModel.selectedChannel"));
                           }));

    screens::bindText(*this, "viewModel.streamTitleLabel", titleLabel_);
    screens::bindText(*this, "viewModel.streamTitle", titleField_);
    // The model's default title becomes the placeholder, so an empty field shows what an empty
    // title turns into.
    screens::bindText(*this, "viewModel.defaultStreamTitle", titleField_, "placeholderText");
    screens::bindText(*this, "viewModel.channelPopUpLabel", channelPopUpLabel_);

    screens::bindCommand(*this, "viewModel.backCommand", backButton_);
    screens::bindCommand(*this, "viewModel.quitCommand", quitButton_);
    screens::bindCommand(*this, "viewModel.menuCommand", menuButton_);
    // The pop-up is enabled only while the model's isChannelSelectionEnable is true.
    LQ::bind(*platform::QtPropertyAdapter::forObject(channelPopUpButton_), "enabled",
             LQ::signalForKeypath(*this, "viewModel.isChannelSelectionEnable")->toBool());

    // Done stores what is typed, then runs the model's own done command with the same sender.
    auto title = model();
    // The done button's title is read from the model's command once, at load.
    const Value doneTitle = title && title->doneCommand() ? title->doneCommand()->title() : Value();
    // The typed text is stored before the model's done command runs, so that command reads the
    // title as typed; without a model or a field nothing runs and nothing is returned.
    auto storeAndDone = [](TitleViewController& self, const Value& sender) -> ITaskRef {
        auto current = self.model();
        if (!current || !self.titleField_)
            return nullptr;
        current->setStreamTitle(Value(self.titleField_->text().toStdString()));
        auto done = current->doneCommand();
        return done ? done->execute(sender) : nullptr;
    };
    OD::setCommand(
        *doneButton_, ODBlockCommand::commandWithTitle(doneTitle, platform::whileAlive(weakSelf, storeAndDone)));

    // QComboBox::activated fires only on a choice made by the user, so the filling in showChannels
    // does not reach channelSelected.
    QObject::connect(channelPopUpButton_, &QComboBox::activated, channelPopUpButton_,
                     platform::whileAlive(weakSelf, &TitleViewController::channelSelected));
    // When editing ends, the view reports the field's current text under the variable "title".
    OnSignalHelper::on(LQ::endSignal(titleField_), deallocSignal,
                       platform::whileAlive(weakSelf, [](TitleViewController& self, const Value&) {
                           if (!self.titleField_)
                               return;
                           auto variables = platform::Dictionary::make();
                           variables->set(Value("title"), Value(self.titleField_->text().toStdString()));
                           screens::report(
                               screens::viewNameOf(self.viewModel().get()), "Title input", "blur", variables);
                       }));
}

void TitleViewController::viewDidAppear()
{
    BaseViewController::viewDidAppear();
    if (titleField_)
        titleField_->setFocus(Qt::OtherFocusReason);
    screens::report(screens::viewNameOf(viewModel().get()), "View", "load");
}

void TitleViewController::channelSelected(int index)
{
    // The change is reported even when the index maps to no channel; only a real channel updates
    // the model.
    screens::report(screens::viewNameOf(viewModel().get()), "Channel dropdown", "change");
    auto channel = representedChannelAt(index);
    auto title = model();
    if (channel && title)
        title->setSelectedChannel(channel);
}

void TitleViewController::selectItemTitled(const QString& title)
{
    // findText answers the first exact match, so with two channels of the same title the first one
    // is chosen.
    const int index = channelPopUpButton_->findText(title, Qt::MatchExactly);
    if (index >= 0)
        channelPopUpButton_->setCurrentIndex(index);
}

void TitleViewController::showChannels(const Value& channels, const Value& selectedChannel)
{
    if (!channelPopUpButton_)
        return;
    // Filling the pop-up is no choice of the user's.
    const QSignalBlocker quiet(channelPopUpButton_);
    // When channels is not an array the old list stays, and the selection below is matched against
    // it.
    if (const auto& list = channels.array()) {
        channelPopUpButton_->clear();
        representedChannels_.clear();
        for (const Value& item : list->items()) {
            auto channel = item.objectAs<Channel>();
            // Items that are not channels are skipped, and every added title is pushed together
            // with its channel, so pop-up index i is always representedChannels_[i].
            if (!channel)
                continue;
            const Value& name = channel->title();
            const QString itemTitle = QString::fromStdString(name.isString() ? name.string() : std::string());
            channelPopUpButton_->addItem(itemTitle);
            representedChannels_.push_back(channel);
            // Selecting each title as it is added leaves the last added title current unless the
            // selected channel is found below.
            selectItemTitled(itemTitle);
        }
    }
    if (auto selected = selectedChannel.objectAs<Channel>()) {
        for (std::size_t i = 0; i < representedChannels_.size(); ++i) {
            // Channels are matched by identity, not by title; with no match the pop-up keeps the
            // selection left by the loop above.
            if (representedChannels_[i] == selected) {
                channelPopUpButton_->setCurrentIndex(int(i));
                break;
            }
        }
    }
}
