#include "app/screens/PreferencesViewController.h"

#include "app/screens/MainWindowController.h"
#include "app/screens/ScreenBindings.h"

#include "HVFramework/HVAnalytics/HVAnalytics.h"
#include "HVFramework/HVFoundation/Dispatcher.h"
#include "HVFramework/Lumeq/LQListenable.h"
#include "HVFramework/Ordano/Classes/Extensions/Cocoa/ODControlCommands.h"
#include "app/ui/AppTexts.h"
#include "app/ui/IconButton.h"
#include "app/ui/KitDrawing.h"
#include "app/ui/NSColorHex.h"
#include "app/ui/PopUpButton.h"
#include "app/ui/ProgressViews.h"
#include "app/ui/SegmentedControl.h"
#include "app/ui/SliderCell.h"
#include "app/ui/UtilityWindow.h"
#include "app/ui/WindowCloseRequest.h"
#include "platform/appkit/animation_clock.h"
#include "platform/appkit/scene_registry.h"
#include "platform/appkit/window_traits.h"
#include "platform/foundation/weak_callback.h"

#include <QApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QProxyStyle>
#include <QPushButton>
#include <QScreen>
#include <QSignalBlocker>

#include <algorithm>
#include <cmath>

using platform::Value;

namespace {

// A left press puts the knob under the pointer (the default pages by a tenth, and reports no press
// or release); no button pages.
class VolumeSliderStyle : public QProxyStyle {
public:
    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget, QStyleHintReturn* returnData) const override
    {
        if (hint == QStyle::SH_Slider_AbsoluteSetButtons)
            return Qt::LeftButton;
        if (hint == QStyle::SH_Slider_PageSetButtons)
            return Qt::NoButton;
        return QProxyStyle::styleHint(hint, option, widget, returnData);
    }
};

template <class W>
W* place(W* widget, const char* name, const QRect& frame)
{
    widget->setObjectName(name);
    widget->setGeometry(frame);
    return widget;
}

QLabel* label(QWidget* parent, const char* name, const QRect& frame, int pixelSize = 13, bool bold = false)
{
    auto* field = place(new QLabel(parent), name, frame);
    QFont font = field->font();
    font.setPixelSize(pixelSize);
    font.setBold(bold);
    field->setFont(font);
    return field;
}

TextButton* link(QWidget* parent, const char* name, const QRect& frame)
{
    auto* button = place(new TextButton(parent), name, frame);
    button->color = colorWithHexColorString("539eec");
    button->hoverColor = colorWithHexColorString("7db6f0");
    button->awakeFromNib();
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

} // namespace

// ---- the screen ----------------------------------------------------------------------------------

std::shared_ptr<PreferencesViewModel> PreferencesViewController::model() const
{
    return std::dynamic_pointer_cast<PreferencesViewModel>(viewModel());
}

QWidget* PreferencesViewController::loadView()
{
    auto* view = new QWidget();
    view->setObjectName("PreferencesView");
    view->resize(kWidth, kHeight);
    view->setStyleSheet("QLabel { color: #ffffff; } QLabel#emailLabel, QLabel#versionLabel { color: #9cacbc; }"
                        "QPushButton { color: #ffffff; background: #2c3c4c; border: none; border-radius: 4px; }");
    constexpr int x = 20, w = kWidth - 40;
    preferencesLabel = label(view, "preferencesLabel", {x, 16, w - 40, 24}, 18, true);
    closeButton = place(new QPushButton(view), "closeButton", {kWidth - 20 - 28, 16, 28, 24});
    // Escape closes the window as the close button does.
    clickOnEscape(view, closeButton);
    videoResolutionLabel = label(view, "videoResolutionLabel", {x, 56, w, 18});
    videoResolutionSegmentedControl =
        place(new SegmentedControl(0, std::make_unique<ResolutionSegmentedCell>(), view), "videoResolutionSegmentedControl", {x, 78, w, 28});
    audioInputLabel = label(view, "audioInputLabel", {x, 120, w, 18});
    audioInputPopUpButton = place(new PopUpButton(view), "audioInputPopUpButton", {x, 142, w, 28});
    volumeLabel = label(view, "volumeLabel", {x, 184, w, 18});
    volumeSlider = place(new SliderCell(view), "volumeSlider", {x, 206, w, 20});
    audioLevelIndicator = place(new PlainProgressView(view), "audioLevelIndicator", {x + 2, 232, w - 4, 4});
    accountLabel = label(view, "accountLabel", {x, 254, w, 18});
    emailLabel = label(view, "emailLabel", {x, 278, w - 100, 22});
    logoutButton = place(new QPushButton(view), "logoutButton", {kWidth - 20 - 90, 276, 90, 26});
    aboutLabel = label(view, "aboutLabel", {x, 318, w, 18});
    versionLabel = label(view, "versionLabel", {x, 340, w, 18});
    termsOfServiceButton = link(view, "termsOfServiceButton", {x, 368, w, 20});
    privacyPolicyButton = link(view, "privacyPolicyButton", {x, 392, w, 20});
    thirdPartyLicensesButton = link(view, "thirdPartyLicensesButton", {x, 416, w, 20});

    auto* style = new VolumeSliderStyle();
    style->setParent(volumeSlider);
    volumeSlider->setStyle(style);
    volumeSlider->setRange(0, kVolumeSteps);
    volumeSlider->setPageStep(kVolumeSteps / 10);
    volumeSlider->setSingleStep(kVolumeSteps / 100);
    return view;
}

void PreferencesViewController::viewDidLoad()
{
    BaseViewController::viewDidLoad();
    if (auto m = model())
        HVAnalytics::sharedInstance()->reportCategory(m->viewName(), Value("View"), Value("load"), nullptr);

    std::weak_ptr<PreferencesViewController> weak = sharedFromThis<PreferencesViewController>();
    // The user's moves only: a press (at the pointer), a drag, a key. The follow's setValue
    // triggers no action and, with the slider not held, no move.
    QObject::connect(volumeSlider, &QAbstractSlider::actionTriggered, volumeSlider,
                     platform::whileAlive(weak, [](PreferencesViewController& self, int action) {
                         if (action == QAbstractSlider::SliderNoAction)
                             return;
                         // A key or the wheel while the slider still glides to a volume set
                         // elsewhere ends the glide, as a press does: its next step would take the
                         // knob back from the value just written, and the volume coming back
                         // there later would find the slider already showing it and make the same
                         // key write nothing.
                         platform::stopAnimation(self.volumeSlider, "value");
                         self.writeVolume(self.volumeSlider->sliderPosition());
                     }));
    QObject::connect(volumeSlider, &QAbstractSlider::sliderMoved, volumeSlider,
                     platform::whileAlive(weak, &PreferencesViewController::writeVolume));
    QObject::connect(volumeSlider, &QAbstractSlider::sliderPressed, volumeSlider,
                     platform::whileAlive(weak, &PreferencesViewController::sliderPressed));
    QObject::connect(volumeSlider, &QAbstractSlider::sliderReleased, volumeSlider,
                     platform::whileAlive(weak, &PreferencesViewController::sliderReleased));
    QObject::connect(audioInputPopUpButton, &QComboBox::activated, audioInputPopUpButton,
                     platform::whileAlive(weak, &PreferencesViewController::audioInputChanged));
    videoResolutionSegmentedControl->setAction(
        platform::whileAlive(weak, &PreferencesViewController::resolutionSegementControlClicked));

    preferencesLabel->setText(localizedQString("preferences.preferences"));
    videoResolutionLabel->setText(localizedQString("preferences.videoResolution"));
    audioInputLabel->setText(localizedQString("preferences.audioInput"));
    volumeLabel->setText(localizedQString("preferences.volume"));
    accountLabel->setText(localizedQString("preferences.acount"));
    aboutLabel->setText(localizedQString("preferences.about"));

    viewModelObservation_ = addObserver(
        "viewModel", platform::KeyValueObservingOptions::New | platform::KeyValueObservingOptions::Initial,
        platform::whileAlive(weak, [](PreferencesViewController& self, const std::string&, platform::Object&,
                                      const platform::KeyValueChange&) { self.modelChanged(); }));
}

void PreferencesViewController::viewDidAppear()
{
    BaseViewController::viewDidAppear();
    // Set before the window's first show by the window itself; kept for a screen shown elsewhere.
    if (QWidget* window = this->window(); window && !platform::isFloating(window))
        platform::setFloating(window, true);
}

void PreferencesViewController::modelChanged()
{
    modelObservations_.clear();
    refresh();
    auto m = model();
    if (!m)
        return;
    OD::setCommand(*closeButton, m->closeButtonCommand());
    OD::setCommand(*termsOfServiceButton, m->showTosCommand());
    OD::setCommand(*privacyPolicyButton, m->showPrivacyCommand());
    OD::setCommand(*thirdPartyLicensesButton, m->showLicencesCommand());
    OD::setCommand(*logoutButton, m->logoutButtonCommand());
    if (closeButton->text().isEmpty())
        closeButton->setText(QStringLiteral("\u2715"));

    std::weak_ptr<PreferencesViewController> weak = sharedFromThis<PreferencesViewController>();
    auto on = [&](const char* key, std::function<void(PreferencesViewController&, PreferencesViewModel&)> apply) {
        modelObservations_.push_back(
            m->addObserver(key, platform::KeyValueObservingOptions::New | platform::KeyValueObservingOptions::Initial,
                           [weak, apply](const std::string&, platform::Object& object, const platform::KeyValueChange&) {
                               auto self = weak.lock();
                               if (!self)
                                   return;
                               // The model changes on the main thread; a notice from elsewhere is
                               // carried there rather than touching widgets.
                               if (!platform::isMainThread()) {
                                   Dispatcher::create(platform::DispatchQueue::main(), false)->setBlock([weak, apply] {
                                       auto again = weak.lock();
                                       if (auto model = again ? again->model() : nullptr)
                                           apply(*again, *model);
                                   });
                                   return;
                               }
                               apply(*self, static_cast<PreferencesViewModel&>(object));
                           }));
    };
    on("isStreamStarted", [](PreferencesViewController& s, PreferencesViewModel& model) {
        static_cast<QWidget*>(s.videoResolutionSegmentedControl)->setEnabled(!model.isStreamStarted());
    });
    // The screen's texts and segments also follow their sources, not only a new view model.
    for (const char* key : {"resolutions", "currentResolution", "isUserLoggedIn", "email", "versionString"})
        on(key, [](PreferencesViewController& s, PreferencesViewModel&) { s.refresh(); });
    on("audioVolume", [](PreferencesViewController& s, PreferencesViewModel& model) { s.followVolume(model.audioVolume()); });
    on("audioDevices", [](PreferencesViewController& s, PreferencesViewModel&) { s.refillAudioInputs(); });
    on("currentAudioDevice", [](PreferencesViewController& s, PreferencesViewModel&) { s.selectCurrentAudioInput(); });
    on("currentAudioInputLevel", [](PreferencesViewController& s, PreferencesViewModel& model) {
        s.audioLevelIndicator->setValue(model.currentAudioInputLevel());
    });
}

void PreferencesViewController::refresh()
{
    auto m = model();
    versionLabel->setText(m ? QString::fromStdString(m->versionString()) : QString());
    const bool loggedIn = m && m->isUserLoggedIn();
    // An address is as long as its owner made it: shortened beside the logout button rather than
    // cut at the label's edge (or run under the button), the whole of it under the pointer.
    const QString email = loggedIn ? QString::fromStdString(m->email()) : QString();
    emailLabel->setText(screens::shortenedToFit(email, emailLabel->font(), emailLabel->width(), emailLabel));
    logoutButton->setHidden(!loggedIn);

    auto* segments = videoResolutionSegmentedControl;
    const auto resolutions = m ? m->resolutions() : std::vector<BroadcastResolutionRef>{};
    segments->setSegmentCount(int(resolutions.size()));
    const auto current = m ? m->currentResolution() : nullptr;
    int selected = -1;
    for (std::size_t i = 0; i < resolutions.size(); ++i) {
        segments->setLabel(QString::fromStdString(resolutions[i]->description()), int(i));
        if (resolutions[i] == current)
            selected = int(i);
    }
    segments->setSelectedSegment(selected);
    segments->update();
}

void PreferencesViewController::refillAudioInputs()
{
    auto m = model();
    QSignalBlocker quiet(audioInputPopUpButton);
    audioInputPopUpButton->clear();
    if (!m)
        return;
    const auto devices = m->audioDevices();
    for (const auto& device : devices)
        audioInputPopUpButton->addItem(QString::fromStdString(device->localizedName()), QString::fromStdString(device->uniqueID()));
    // No microphone to offer (none plugged in, or the sound server is gone): the button says so
    // and takes no choice until one comes.
    audioInputPopUpButton->setEnabled(!devices.empty());
    if (devices.empty()) {
        audioInputPopUpButton->addItem(localizedQString("preferences.microphoneUnavailable"));
        audioInputPopUpButton->setCurrentIndex(0);
        return;
    }
    selectCurrentAudioInput();
}

void PreferencesViewController::selectCurrentAudioInput()
{
    auto m = model();
    if (!m || m->audioDevices().empty())
        return; // the "unavailable" line stays shown
    const auto current = m ? m->currentAudioDevice() : nullptr;
    QSignalBlocker quiet(audioInputPopUpButton);
    const int index = current ? audioInputPopUpButton->findData(QString::fromStdString(current->uniqueID())) : -1;
    audioInputPopUpButton->setCurrentIndex(index);
}

void PreferencesViewController::followVolume(double volume)
{
    if (shouldDisableUpdateSlider_)
        return;
    // The model announces the volume at every tick: the slider moves only where it differs.
    const int target = int(std::lround(std::clamp(volume, 0.0, 1.0) * kVolumeSteps));
    const int from = volumeSlider->value();
    if (target == from || (followTarget_ == target && platform::isAnimating(volumeSlider, "value")))
        return;
    // The volume moved elsewhere: the user's next move is written even at the value last written.
    lastWrittenPosition_ = -1;
    followTarget_ = target;
    QPointer<SliderCell> slider(volumeSlider);
    platform::animate(volumeSlider, "value", kFollowAnimation, [slider, from, target](double t) {
        if (slider && !slider->isSliderDown())
            slider->setValue(from + int(std::lround((target - from) * t)));
    });
}

void PreferencesViewController::sliderPressed()
{
    shouldDisableUpdateSlider_ = true;
    platform::stopAnimation(volumeSlider, "value");
}

void PreferencesViewController::writeVolume(int position)
{
    // A press moves the knob and triggers its move twice with the same value: write it once.
    if (position == lastWrittenPosition_)
        return;
    lastWrittenPosition_ = position;
    ++volumeWrites_;
    if (auto m = model())
        m->setVolume(double(position) / kVolumeSteps);
}

void PreferencesViewController::sliderReleased()
{
    shouldDisableUpdateSlider_ = false;
    lastWrittenPosition_ = -1;
    auto m = model();
    if (!m)
        return;
    auto variables = platform::Dictionary::make();
    variables->set(Value("value"), Value(float(volumeSlider->value()) / float(kVolumeSteps)));
    HVAnalytics::sharedInstance()->reportCategory(m->viewName(), Value("Volume slider"), Value("click"), variables);
}

void PreferencesViewController::audioInputChanged(int index)
{
    auto m = model();
    if (!m || index < 0 || std::size_t(index) >= m->audioDevices().size())
        return;
    m->setAudioDeviceInput(m->audioDevices()[std::size_t(index)]);
}

void PreferencesViewController::resolutionSegementControlClicked()
{
    auto m = model();
    const int segment = videoResolutionSegmentedControl->selectedSegment();
    if (!m || segment < 0 || std::size_t(segment) >= m->resolutions().size())
        return;
    m->setCurrentResolution(m->resolutions()[std::size_t(segment)]);
}

// ---- the window ----------------------------------------------------------------------------------

void PreferencesWindowController::registerScenes()
{
    platform::registerScene(kStoryboard, "PreferencesWindowController", [] { return PreferencesWindowController::create(); });
    platform::registerScene(kStoryboard, "PreferencesViewController", [] { return PreferencesViewController::create(); });
}

QWidget* PreferencesWindowController::loadWindow()
{
    auto* window = new UtilityWindow();
    window->setObjectName("PreferencesWindow");
    window->resize(PreferencesViewController::kWidth, PreferencesViewController::kHeight);
    // One size, told to the window manager as the main window's is: a window manager that lets the
    // user resize (openbox's Alt+right-drag) cut the close button, Log out and the links off.
    platform::keepFixedSizeHints(window);
    return window;
}

void PreferencesWindowController::windowDidLoad()
{
    window()->setWindowTitle(localizedQString("preferences.preferences"));
    // The window manager's close (a title bar's close, Alt+F4) is the close button's: the screen
    // and its model are let go as that button lets them go, and the keys go back to the main
    // window.
    answerCloseRequest(window(), platform::whileAlive(weakFromThis<PreferencesWindowController>(),
                                                      &PreferencesWindowController::closeAsTheCloseButtonDoes));
    // Over a window that shows a question or a result (bringIntoSight), the preferences close as
    // their close button closes them.
    if (auto* utility = dynamic_cast<UtilityWindow*>(window()))
        utility->setStepAside(platform::whileAlive(weakFromThis<PreferencesWindowController>(),
                                                   &PreferencesWindowController::closeAsTheCloseButtonDoes));
}

void PreferencesWindowController::closeAsTheCloseButtonDoes()
{
    auto screen = std::dynamic_pointer_cast<PreferencesViewController>(contentViewController());
    if (screen && screen->closeButton && screen->closeButton->isEnabled())
        screen->closeButton->click();
    else if (isWindowLoaded())
        closeAndGiveTheKeysBack();
}

void PreferencesWindowController::closeAndGiveTheKeysBack()
{
    QWidget* window = this->window();
    const bool wasActive = window->isActiveWindow();
    window->close();
    // Without a window manager nobody gives the keyboard to another window: Escape and the quit
    // key would reach nothing until a click. The main window (which shows the sign-in page after a
    // log-out) takes it back.
    QWidget* main = mainWindow();
    if (wasActive && main && main->isVisible()) {
        main->raise();
        main->activateWindow();
    }
}

void PreferencesWindowController::setMainWindow(QWidget* window)
{
    mainWindow_ = window ? window->window() : nullptr;
    if (auto* utility = dynamic_cast<UtilityWindow*>(isWindowLoaded() ? this->window() : nullptr))
        utility->setTransientParentWindow(mainWindow_);
}

QWidget* PreferencesWindowController::mainWindow() const
{
    if (mainWindow_)
        return mainWindow_;
    QWidget* found = nullptr;
    // The program's MainWindow is no Qt meta-class of its own and is named "mainWindow": its C++
    // class finds it.
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (dynamic_cast<MainWindow*>(widget) || widget->objectName() == QLatin1String("MainWindow") ||
            widget->inherits("MainWindow"))
            found = widget;
    return found;
}

void PreferencesWindowController::viewModelRequestDataPresentation(ViewModel&, const Value& data, const Value&)
{
    auto model = data.objectAs<PreferencesViewModel>();
    if (!model)
        return;
    std::weak_ptr<PreferencesWindowController> weak = sharedFromThis<PreferencesWindowController>();
    Dispatcher::create(platform::DispatchQueue::main(), true)->setBlock([weak, model] {
        auto self = weak.lock();
        if (!self)
            return;
        auto screen = std::dynamic_pointer_cast<PreferencesViewController>(
            platform::instantiateScene(kStoryboard, "PreferencesViewController"));
        if (!screen)
            screen = PreferencesViewController::create();
        screen->setViewModel(model);
        screen->setWindowController(self);
        // The close and logout commands ask this model to go: hear them too, so the window closes.
        if (auto previous = self->listenedModel_.lock(); previous && previous != model)
            LQ::removeListener(*previous, *self);
        LQ::addListener(*model, self);
        self->listenedModel_ = model;
        self->setContentViewController(screen);
        self->show();
    });
}

void PreferencesWindowController::viewModelRequestDismiss(ViewModel& viewModel, const std::function<void()>&)
{
    if (!dynamic_cast<PreferencesViewModel*>(&viewModel))
        return;
    Dispatcher::create(platform::DispatchQueue::main(), true)
        ->setBlock(
            platform::whileAlive(weakFromThis<PreferencesWindowController>(), [](PreferencesWindowController& self) {
                if (self.isWindowLoaded())
                    self.closeAndGiveTheKeysBack();
            }));
}

QRect PreferencesWindowController::placement(const QSize& size, const QRect& mainFrame, const QRect& screenArea)
{
    if (mainFrame.isNull()) {
        // Placing against a zero frame would put the window below the screen's bottom edge, out of
        // sight: with no main window it goes to the middle of the screen instead.
        return QRect(screenArea.x() + (screenArea.width() - size.width()) / 2,
                     screenArea.y() + (screenArea.height() - size.height()) / 2, size.width(), size.height());
    }
    // Beside the main window, top edges level: the main window shows the questions and results
    // (the quit question among them) that must stay in sight while the preferences are open. On
    // its right where the screen has room, else on its left.
    const int top = screenArea.isNull()
                        ? mainFrame.top()
                        : std::max(screenArea.top(), std::min(mainFrame.top(), screenArea.bottom() + 1 - size.height()));
    const QRect right(QPoint(mainFrame.right() + 1 + kGapBeside, top), size);
    if (screenArea.isNull() || right.right() <= screenArea.right())
        return right;
    const QRect left(QPoint(mainFrame.left() - kGapBeside - size.width(), top), size);
    if (left.left() >= screenArea.left())
        return left;
    // No room on either side: centred on the main window, top edges level (what it shows then
    // comes into sight by bringIntoSight, which closes the preferences). The rule is stated y-up,
    // turned over once against the screen space's height.
    const double height = screenArea.y() + screenArea.height();
    const QRectF main = kit::flipped(QRectF(mainFrame), height);
    const QRectF placed(main.x() + (main.width() - size.width()) * 0.5, main.y() + (main.height() - size.height()),
                        size.width(), size.height());
    QRect frame = kit::flipped(placed, height).toRect();
    // Kept on the screen: next to an edge, a main window narrower than this one would push part
    // of it past the edge (no window manager need pull it back), where its controls cannot be
    // reached.
    frame.moveLeft(std::max(screenArea.left(), std::min(frame.left(), screenArea.right() + 1 - frame.width())));
    frame.moveTop(std::max(screenArea.top(), std::min(frame.top(), screenArea.bottom() + 1 - frame.height())));
    return frame;
}

std::optional<QRect> PreferencesWindowController::placementClearOf(const QSize& size, const QRect& mainFrame,
                                                                   const std::vector<QRect>& areas)
{
    const QRect area = areas.empty() ? QRect() : areas.front();
    const QRect beside = placement(size, mainFrame, area);
    if (mainFrame.isNull() || !beside.intersects(mainFrame))
        return beside;
    // Below or above it, centred on it and kept in the area sideways.
    if (area.width() >= size.width()) {
        const int centred = mainFrame.x() + (mainFrame.width() - size.width()) / 2;
        const int left = std::max(area.left(), std::min(centred, area.right() + 1 - size.width()));
        const QRect below(QPoint(left, mainFrame.bottom() + 1 + kGapBeside), size);
        if (below.bottom() <= area.bottom())
            return below;
        const QRect above(QPoint(left, mainFrame.top() - kGapBeside - size.height()), size);
        if (above.top() >= area.top())
            return above;
    }
    // Another screen that holds it whole, clear of the main window (which may reach into it).
    for (std::size_t i = 1; i < areas.size(); ++i) {
        const QRect& other = areas[i];
        if (other.width() < size.width() || other.height() < size.height())
            continue;
        const QRect middle(QPoint(other.x() + (other.width() - size.width()) / 2, other.y() + (other.height() - size.height()) / 2),
                           size);
        if (!middle.intersects(mainFrame))
            return middle;
    }
    return std::nullopt;
}

void PreferencesWindowController::show()
{
    QWidget* window = this->window();
    QWidget* main = mainWindow();
    if (auto* utility = dynamic_cast<UtilityWindow*>(window))
        utility->setTransientParentWindow(main);
    QScreen* screen = main && main->screen() ? main->screen() : QGuiApplication::primaryScreen();
    const QRect area = screen ? screen->availableGeometry() : QRect();
    const QRect mainFrame = main && main->isVisible() ? main->frameGeometry() : QRect();
    QRect frame = placement(window->size(), mainFrame, area);
    if (!mainFrame.isNull() && presentsSomethingToAnswer(main)) {
        // The main window asks something (the status item's Preferences are within reach while a
        // question or result shows there): the preferences, kept above it, never cover it.
        std::vector<QRect> areas {area};
        for (QScreen* other : QGuiApplication::screens())
            if (other != screen)
                areas.push_back(other->availableGeometry());
        const auto clear = placementClearOf(window->size(), mainFrame, areas);
        if (!clear) {
            // No room anywhere clear of it: what the main window asks comes first, in front and
            // with the keyboard; asked for again once it is answered, the preferences open.
            main->raise();
            main->activateWindow();
            return;
        }
        frame = *clear;
    }
    window->setGeometry(frame);
    showWindow();
    window->raise();
    window->activateWindow();
}
