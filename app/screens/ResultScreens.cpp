#include "app/screens/ResultScreens.h"

#include "HVFramework/Lumeq/LQDeallocSignal.h"
#include "HVFramework/Lumeq/LQKeypathSignal.h"
#include "HVFramework/Lumeq/OnSignalHelper.h"
#include "app/screens/ScreenBindings.h"
#include "app/ui/AppTexts.h"
#include "app/ui/IconButton.h"
#include "app/ui/NSColorHex.h"
#include "app/ui/OverlayViews.h"
#include "app/ui/RoundedColoredButton.h"
#include "app/ui/UtilityWindow.h"
#include "platform/appkit/scene_registry.h"
#include "platform/foundation/weak_callback.h"

#include <QFontMetrics>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

using platform::Value;

namespace {

using screens::kScreenHeight;
using screens::kScreenWidth;

// The two dialog buttons.
RoundedColoredButton* makeDialogButton(QWidget* parent, const char* objectName, unsigned theme)
{
    return screens::makePillButton(parent, objectName, theme, QSize(135, 28));
}

} // namespace

void registerResultScenes()
{
    platform::registerScene("Main", "RecordSavedViewController", [] { return RecordSavedViewController::create(); });
    platform::registerScene("Main", "BroadcastEndedViewController", [] { return BroadcastEndedViewController::create(); });
}

// ---- RecordSavedViewController -------------------------------------------------------------------

std::shared_ptr<RecordSavedDialogViewModel> RecordSavedViewController::model() const
{
    return std::dynamic_pointer_cast<RecordSavedDialogViewModel>(viewModel());
}

QWidget* RecordSavedViewController::loadView()
{
    QWidget* view = screens::makePanel();
    view->resize(kScreenWidth, kScreenHeight);
    auto* stack = new QGridLayout(view);
    stack->setContentsMargins(0, 0, 0, 0);

    contentView_ = new QWidget(view);
    contentView_->setObjectName(QStringLiteral("contentView"));
    auto* column = new QVBoxLayout(contentView_);
    // 10 at the sides: the two dialog buttons and their gap fill the screen's 300 points.
    column->setContentsMargins(10, 24, 10, 20);
    column->setSpacing(12);
    goodJobLabel_ = screens::makeLabel(contentView_, true, 15.0, "goodJobLabel");
    shareLinkButton_ = new TextButton(contentView_);
    shareLinkButton_->setObjectName(QStringLiteral("shareLinkButton"));
    shareLinkButton_->color = colorWithHexColorString("539eec");
    shareLinkButton_->hoverColor = colorWithHexColorString("448fe7");
    shareLinkButton_->awakeFromNib();
    shareLinkButton_->setFixedHeight(24);
    editVideoButton_ = makeDialogButton(contentView_, "editVideoButton", RoundedColoredButton::ThemeOutlined);
    okButton_ = makeDialogButton(contentView_, "okButton", RoundedColoredButton::ThemeFilled);
    auto* buttons = new QHBoxLayout;
    // The gap stands between shown buttons only (none beside a stretch): OK alone is centred.
    buttons->setSpacing(10);
    buttons->addStretch(1);
    buttons->addWidget(editVideoButton_);
    buttons->addWidget(okButton_);
    buttons->addStretch(1);
    column->addStretch(1);
    column->addWidget(goodJobLabel_);
    column->addWidget(shareLinkButton_, 0, Qt::AlignHCenter);
    column->addStretch(1);
    column->addLayout(buttons);

    // The container covers the content; the overlay sits at its top, full width.
    containerView_ = new QWidget(view);
    containerView_->setObjectName(QStringLiteral("containerView"));
    auto* pin = new QVBoxLayout(containerView_);
    pin->setContentsMargins(0, 0, 0, 0);
    pin->setSpacing(0);
    saveOverlay_ = new SaveVideoOverlayView(containerView_);
    saveOverlay_->setObjectName(QStringLiteral("saveOverlay"));
    saveOverlay_->setFixedHeight(kSaveOverlayHeight);
    auto* overlayColumn = new QVBoxLayout(saveOverlay_);
    overlayColumn->setContentsMargins(20, 20, 20, 20);
    saveOverlay_->mainLabel = screens::makeLabel(saveOverlay_, true, 15.0, "mainLabel");
    saveOverlay_->subLabel = screens::makeLabel(saveOverlay_, false, 12.0, "subLabel");
    overlayColumn->addStretch(1);
    overlayColumn->addWidget(saveOverlay_->mainLabel);
    overlayColumn->addWidget(saveOverlay_->subLabel);
    overlayColumn->addStretch(1);
    pin->addWidget(saveOverlay_);
    pin->addStretch(1);

    stack->addWidget(contentView_, 0, 0);
    stack->addWidget(containerView_, 0, 0);
    containerView_->hide();
    return view;
}

void RecordSavedViewController::viewDidLoad()
{
    BaseViewController::viewDidLoad();
    screens::report(screens::viewNameOf(viewModel().get()), "View", "load");

    std::weak_ptr<RecordSavedViewController> weakSelf = weakFromThis<RecordSavedViewController>();
    auto deallocSignal = LQ::deallocSignal(*this);
    // The congratulation, or the not-saved text once the save has failed: any of the keys'
    // changes shows the outcome again.
    for (const char* keyPath : {"viewModel.savedTitle", "viewModel.recordNotSaved", "viewModel.notSavedTitle"})
        OnSignalHelper::on(
            LQ::signalForKeypath(*this, keyPath), deallocSignal,
            platform::whileAlive(weakSelf, [](RecordSavedViewController& self, const Value&) { self.showOutcome(); }));
    if (saveOverlay_)
        screens::bindText(*this, "viewModel.savePendingTitle", saveOverlay_->mainLabel);
    screens::bindCommand(*this, "viewModel.shareLinkCommand", shareLinkButton_);
    // The link button draws its title from its left edge: it is as wide as the link, so the
    // layout centres the link (the short link arrives after the screen as a new title).
    OnSignalHelper::on(LQ::signalForKeypath(*this, "viewModel.shareLinkCommand.title"), deallocSignal,
                       platform::whileAlive(weakSelf, [](RecordSavedViewController& self, const Value& title) {
                           if (!self.shareLinkButton_)
                               return;
                           const QString link =
                               QString::fromStdString(title.isString() ? title.string() : std::string());
                           self.shareLinkButton_->setFixedWidth(
                               QFontMetrics(self.shareLinkButton_->titleFont()).horizontalAdvance(link) + 2);
                       }));
    screens::bindCommand(*this, "viewModel.leftButtonCommand", editVideoButton_);
    screens::bindCommand(*this, "viewModel.rightButtonCommand", okButton_);

    // Saving until the view model says the task has ended; the first value decides the start.
    auto record = model();
    showSaving(!(record && record->recordSaved()));
    OnSignalHelper::on(LQ::signalForKeypath(*this, "viewModel.recordSaved"), deallocSignal,
                       platform::whileAlive(weakSelf, [](RecordSavedViewController& self, const Value& saved) {
                           if (saved.boolValue())
                               self.showSaving(false);
                       }));

    // Escape answers as OK, as on the other dialogs; not while the saving overlay stands in the
    // screen's place (OK is hidden then).
    clickOnEscape(view(), okButton_);

    screens::report(Value("RecordSave"), "View", "load");
}

void RecordSavedViewController::viewDidAppear()
{
    BaseViewController::viewDidAppear();
    if (!saved_ && containerView_)
        containerView_->raise();
    bringIntoSight(view());
}

bool RecordSavedViewController::isShowingSaveOverlay() const
{
    return containerView_ && saveOverlay_ && !containerView_->isHidden() && saveOverlay_->parentWidget() == containerView_;
}

void RecordSavedViewController::showSaving(bool saving)
{
    if (saved_)
        return; // the overlay does not come back
    if (contentView_)
        contentView_->setVisible(!saving);
    if (!containerView_)
        return;
    if (saving) {
        containerView_->show();
        containerView_->raise();
        return;
    }
    saved_ = true;
    containerView_->hide();
    if (saveOverlay_) {
        saveOverlay_->hide();
        saveOverlay_->setParent(nullptr);
    }
}

void RecordSavedViewController::showOutcome()
{
    auto record = model();
    const bool notSaved = record && record->recordNotSaved();
    if (goodJobLabel_) {
        const Value saved = record ? record->savedTitle() : Value();
        const Value reason = record ? record->notSavedTitle() : Value();
        // Why it was not saved, where the view model tells it.
        const QString notSavedText = reason.isString() && !reason.string().empty()
                                         ? QString::fromStdString(reason.string())
                                         : localizedQString("recordSaved.notSaved");
        goodJobLabel_->setText(notSaved ? notSavedText
                                        : QString::fromStdString(saved.isString() ? saved.string() : std::string()));
    }
    // A recording that was not saved has no page to share and no video to edit: OK alone stays.
    if (shareLinkButton_)
        shareLinkButton_->setVisible(!notSaved);
    if (editVideoButton_)
        editVideoButton_->setVisible(!notSaved);
}

void RecordSavedViewController::willDealloc()
{
    // Taken out of the view once saved, the overlay is this controller's alone.
    if (saveOverlay_ && !saveOverlay_->parentWidget())
        delete saveOverlay_.data();
    BaseViewController::willDealloc();
}

// ---- BroadcastEndedViewController ----------------------------------------------------------------

std::shared_ptr<DialogViewModel> BroadcastEndedViewController::model() const
{
    return std::dynamic_pointer_cast<DialogViewModel>(viewModel());
}

QWidget* BroadcastEndedViewController::loadView()
{
    QWidget* view = screens::makePanel();
    view->resize(kScreenWidth, kScreenHeight);
    auto* column = new QVBoxLayout(view);
    column->setContentsMargins(20, 24, 20, 24);
    column->setSpacing(12);
    goodJobLabel_ = screens::makeLabel(view, true, 15.0, "goodJobLabel");
    okButton_ = makeDialogButton(view, "okButton", RoundedColoredButton::ThemeFilled);
    column->addStretch(1);
    column->addWidget(goodJobLabel_);
    column->addStretch(1);
    column->addWidget(okButton_, 0, Qt::AlignHCenter);
    return view;
}

void BroadcastEndedViewController::viewDidLoad()
{
    BaseViewController::viewDidLoad();
    screens::report(screens::viewNameOf(viewModel().get()), "View", "load");
    // Only a single-button dialog has a button command to bind; the text is every dialog's.
    if (std::dynamic_pointer_cast<SingleButtonDialogViewModel>(viewModel()) || !viewModel())
        screens::bindCommand(*this, "viewModel.buttonCommand", okButton_);
    if (model() || !viewModel())
        screens::bindText(*this, "viewModel.descriptionString", goodJobLabel_);
    // Escape answers as OK, as it answers the other dialogs as their cancel.
    clickOnEscape(view(), okButton_);
}

void BroadcastEndedViewController::viewDidAppear()
{
    BaseViewController::viewDidAppear();
    bringIntoSight(view());
}
