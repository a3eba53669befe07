#include "app/ui/DialogViewController.h"

#include "HVFramework/HVAnalytics/HVAnalytics.h"
#include "HVFramework/Lumeq/LQBinding.h"
#include "HVFramework/Lumeq/LQDeallocSignal.h"
#include "HVFramework/Lumeq/LQKeypathSignal.h"
#include "HVFramework/Lumeq/LQSignalBinder.h"
#include "HVFramework/Lumeq/OnSignalHelper.h"
#include "HVFramework/Ordano/Classes/Extensions/Cocoa/ODControlCommands.h"
#include "app/ui/NSColorHex.h"
#include "app/ui/UtilityWindow.h"
#include "platform/appkit/fonts.h"
#include "platform/appkit/named_images.h"
#include "platform/foundation/qt_property_adapter.h"
#include "platform/foundation/weak_callback.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPixmap>
#include <QSpacerItem>
#include <QVBoxLayout>

using platform::Value;

namespace {

// The dialog's gaps: 20 above the icon and below the buttons, 12 between the parts. When the view
// is too low for its texts (a two-line title and a four-line description in the main window's 251
// points) each gap gives way, down to half of it: the labels keep the height of all their lines
// and the buttons stay in the window.
struct Gap {
    int preferred;
    int least;
};
constexpr Gap kOuterGap {20, 10};
constexpr Gap kInnerGap {12, 6};

void addGap(QVBoxLayout* column, Gap gap)
{
    column->addSpacing(gap.least);
    // Shrinks to nothing, never grows: room to spare still goes to the parts, as before.
    column->addSpacerItem(new QSpacerItem(0, gap.preferred - gap.least, QSizePolicy::Minimum, QSizePolicy::Maximum));
}

} // namespace

std::shared_ptr<DialogViewModel> DialogViewController::model() const
{
    return std::dynamic_pointer_cast<DialogViewModel>(viewModel());
}

void DialogViewController::fillWithDialogBackground(QWidget* view)
{
    view->setAutoFillBackground(true);
    QPalette palette = view->palette();
    palette.setColor(QPalette::Window, colorWithHexColorString("212e3b"));
    view->setPalette(palette);
}

namespace {

QLabel* makeDialogLabel(QWidget* parent, const QString& name, const char* font, double size, const QString& colour)
{
    auto* label = new QLabel(parent);
    label->setObjectName(name);
    label->setAlignment(Qt::AlignCenter);
    // A text longer than the view is wide goes on to a second line, centred like the first.
    label->setWordWrap(true);
    label->setFont(platform::fontNamed(font, size));
    label->setStyleSheet(QStringLiteral("color: ") + colour);
    return label;
}

} // namespace

QLabel* DialogViewController::makeTitleLabel(QWidget* parent, const QString& name)
{
    return makeDialogLabel(parent, name, "Open Sans Semibold", 15.0, QStringLiteral("white"));
}

QLabel* DialogViewController::makeDescriptionLabel(QWidget* parent, const QString& name)
{
    return makeDialogLabel(parent, name, "Open Sans", 13.0, QStringLiteral("#a6b4be"));
}

RoundedColoredButton* DialogViewController::makeButton(QWidget* parent, unsigned theme)
{
    auto* button = new RoundedColoredButton(QRect(0, 0, 135, 28), parent);
    button->setFixedSize(135, 28);
    button->setTheme(theme);
    return button;
}

QWidget* DialogViewController::loadView()
{
    auto* view = new QWidget;
    fillWithDialogBackground(view);
    auto* column = new QVBoxLayout(view);
    // 10 at the sides: two 135-point buttons and their gap fit the main window's 300 points.
    // Above and below, and between the parts, gaps that give way when wrapped texts need the room.
    column->setContentsMargins(10, 0, 10, 0);
    column->setSpacing(0);

    // The outlets' names: scripts and tests find the dialog's parts by them.
    icon_ = new QLabel(view);
    icon_->setObjectName(QStringLiteral("icon"));
    icon_->setAlignment(Qt::AlignCenter);
    titleLabel_ = makeTitleLabel(view, QStringLiteral("titleLabel"));
    descriptionLabel_ = makeDescriptionLabel(view, QStringLiteral("descriptionLabel"));

    buttonContainer_ = new QWidget(view);
    buttonContainer_->setObjectName(QStringLiteral("buttonContainer"));
    buttonLayout_ = new QHBoxLayout(buttonContainer_);
    buttonLayout_->setContentsMargins(0, 0, 0, 0);
    buttonLayout_->setSpacing(10);
    // The centre group of a stack view: buttons gather between two stretches.
    buttonLayout_->addStretch(1);
    buttonLayout_->addStretch(1);

    addGap(column, kOuterGap);
    column->addWidget(icon_);
    addGap(column, kInnerGap);
    column->addWidget(titleLabel_);
    addGap(column, kInnerGap);
    column->addWidget(descriptionLabel_);
    addGap(column, kInnerGap);
    column->addWidget(buttonContainer_);
    addGap(column, kOuterGap);
    return view;
}

std::vector<RoundedColoredButton*> DialogViewController::buttons() const
{
    std::vector<RoundedColoredButton*> found;
    if (!buttonLayout_)
        return found;
    for (int i = 0; i < buttonLayout_->count(); ++i)
        if (auto* button = dynamic_cast<RoundedColoredButton*>(buttonLayout_->itemAt(i)->widget()))
            found.push_back(button);
    return found;
}

void DialogViewController::viewDidAppear()
{
    BaseViewController::viewDidAppear();
    // The question is answered where it shows: nothing of the program stays over it.
    bringIntoSight(view());
}

void DialogViewController::viewDidLoad()
{
    BaseViewController::viewDidLoad();
    auto dialog = model();
    HVAnalytics::sharedInstance()->reportCategory(dialog ? dialog->viewName() : Value(), Value("View"), Value("load"),
                                                  nullptr);

    auto& binder = LQSignalBinder::sharedInstance();
    LQSignalRef title = LQ::signalForKeypath(*this, "viewModel.title")->map([](const Value& value) {
        return value.isString() && !value.string().empty() ? value : Value("");
    });
    binder[LQKeypathBindingInfo::infoWithTarget(platform::QtPropertyAdapter::forObject(titleLabel_), "text")] = title;
    // Only dialog view models have a description and a type: a screen given another view model
    // shows its title alone.
    if (!dialog)
        return;
    binder[LQKeypathBindingInfo::infoWithTarget(platform::QtPropertyAdapter::forObject(descriptionLabel_), "text")] =
        LQ::signalForKeypath(*this, "viewModel.descriptionString");

    OnSignalHelper::on(
        LQ::signalForKeypath(*this, "viewModel.type"), LQ::deallocSignal(*this),
        platform::whileAlive(weakFromThis<DialogViewController>(), [](DialogViewController& self, const Value& value) {
            self.showIconOfType(value.unsignedLongLongValue());
        }));

    // Each button is named after the view model's command it runs.
    // Escape answers as the dialog's Cancel or OK: a one-button dialog's only button, a
    // two-button dialog's button that its view model names for Escape, on either side.
    RoundedColoredButton* cancel = nullptr;
    if (auto single = std::dynamic_pointer_cast<SingleButtonDialogViewModel>(dialog)) {
        cancel = addButtonWithCommand(single->buttonCommand(), buttonThemeForActionType(single->buttonType()));
        cancel->setObjectName(QStringLiteral("button"));
    } else if (auto twin = std::dynamic_pointer_cast<DoubleButtonDialogViewModel>(dialog)) {
        auto* left = addButtonWithCommand(twin->leftButtonCommand(), buttonThemeForActionType(twin->leftButtonType()));
        left->setObjectName(QStringLiteral("leftButton"));
        auto* right = addButtonWithCommand(twin->rightButtonCommand(), buttonThemeForActionType(twin->rightButtonType()));
        right->setObjectName(QStringLiteral("rightButton"));
        using Escape = DoubleButtonDialogViewModel::EscapeButton;
        cancel = twin->escapeButton() == Escape::Left ? left : twin->escapeButton() == Escape::Right ? right : nullptr;
    }
    if (cancel)
        clickOnEscape(view(), cancel);
}

void DialogViewController::showIconOfType(std::uint64_t type)
{
    if (!icon_)
        return;
    const char* name = nullptr;
    switch (type) {
    case 0:
        icon_->clear();
        icon_->setProperty("imageName", QString());
        return;
    case 1:
        name = "icon-ok";
        break;
    case 2:
        name = "icon-error";
        break;
    case 3:
        name = "icon-question";
        break;
    default:
        return;
    }
    icon_->setPixmap(QPixmap::fromImage(platform::imageNamed(name)));
    icon_->setProperty("imageName", QString::fromLatin1(name));
}

RoundedColoredButton* DialogViewController::addButtonWithCommand(const ICommandRef& command, unsigned theme)
{
    view();
    auto* button = makeButton(nullptr, theme);
    if (command)
        OD::setCommand(*button, command);
    // After the trailing stretch's place: the new button joins the centre group at its end.
    buttonLayout_->insertWidget(buttonLayout_->count() - 1, button);
    return button;
}
