// Renders each view of the UI kit in its named states to PNG files, offscreen, for review:
//
//     kit-screenshots [output folder]      (default: <build>/screenshots)
//
// One file per state, named "<view>-<state>.png", drawn on the panel colour at one pixel per
// point. Nothing here is checked: the widget tests do that.

#include "app/model/MeasurementManager.h"
#include "app/ui/AudioIndicatorView.h"
#include "app/ui/DialogViewController.h"
#include "app/ui/IconButton.h"
#include "app/ui/MeasurementsView.h"
#include "app/ui/NSColorHex.h"
#include "app/ui/OverlayView.h"
#include "app/ui/PopUpButton.h"
#include "app/ui/ProgressViews.h"
#include "app/ui/RoundedColoredButton.h"
#include "app/ui/SegmentedControl.h"
#include "app/ui/SliderCell.h"
#include "app/ui/TextFieldCell.h"
#include "HVFramework/Ordano/ODCommands.h"
#include "platform/appkit/named_images.h"
#include "tools/kit-screenshots/screenshot_file.h"

#include <QApplication>
#include <QDir>
#include <QEnterEvent>
#include <QKeyEvent>
#include <QPainter>

#include <cstdio>
#include <functional>
#include <memory>

namespace {

QString outputDir;
int written = 0;

void shoot(QWidget& widget, const QString& name)
{
    if (writeScreenshot(widget, outputDir, name, "kit-screenshots"))
        ++written;
}

void hover(QWidget& widget)
{
    QEnterEvent enter(QPointF(2, 2), QPointF(2, 2), QPointF(2, 2));
    QApplication::sendEvent(&widget, &enter);
}

ICommandRef command(const char* title)
{
    return ODBlockCommand::commandWithTitle(platform::Value(title), [](const platform::Value&) -> ITaskRef { return nullptr; });
}

void buttons()
{
    struct State {
        const char* name;
        std::function<void(RoundedColoredButton&)> set;
    };
    const State states[] = {
        {"filled", [](RoundedColoredButton& b) { b.setTheme(RoundedColoredButton::ThemeFilled); }},
        {"filled-hover", [](RoundedColoredButton& b) { b.setTheme(RoundedColoredButton::ThemeFilled); hover(b); }},
        {"outlined", [](RoundedColoredButton& b) { b.setTheme(RoundedColoredButton::ThemeOutlined); }},
        {"disabled", [](RoundedColoredButton& b) { b.setTheme(RoundedColoredButton::ThemeFilled); b.setEnabled(false); }},
        {"clearable", [](RoundedColoredButton& b) { b.setTheme(RoundedColoredButton::ThemeOutlined); b.setClearable(true); }},
        {"expandable", [](RoundedColoredButton& b) { b.setTheme(RoundedColoredButton::ThemeOutlined); b.setExpandable(true); }},
        {"icon-0.6", [](RoundedColoredButton& b) {
             b.setTheme(RoundedColoredButton::ThemeFilled);
             b.setIcon(QIcon(QPixmap::fromImage(platform::imageNamed("icon-ok"))));
             b.setTitleOpacity(0.4);
             b.setIconOpacity(0.6);
         }},
    };
    for (const auto& state : states) {
        QWidget host;
        host.resize(160, 40);
        auto* button = new RoundedColoredButton(QRect(10, 6, 140, 28), nullptr);
        state.set(*button);
        button->setText(QStringLiteral("Go live"));
        button->setParent(&host);
        shoot(*button, QStringLiteral("rounded-button-") + state.name);
    }
}

void segmented()
{
    for (int kind = 0; kind < 3; ++kind) {
        std::unique_ptr<SegmentedCell> cell;
        if (kind == 0)
            cell = std::make_unique<PreviewInfoSegmentedCell>();
        else
            cell = std::make_unique<ResolutionSegmentedCell>();
        SegmentedControl control(3, std::move(cell));
        control.resize(210, 24);
        control.setLabel(QStringLiteral("480p"), 0);
        control.setLabel(QStringLiteral("720p"), 1);
        control.setLabel(QStringLiteral("1080p"), 2);
        control.setSelectedSegment(kind == 0 ? 1 : 0);
        if (kind == 2)
            control.QWidget::setEnabled(false);
        static const char* names[] = {"preview-info", "resolution", "resolution-disabled"};
        shoot(control, QStringLiteral("segmented-") + names[kind]);
    }
}

void meters()
{
    for (double volume : {0.125, 0.5, 0.8}) {
        AudioIndicatorView view;
        view.resize(24, 30);
        view.setCurrentVolume(volume);
        shoot(view, QStringLiteral("level-meter-%1").arg(volume));
    }
    AudioIndicatorView muted;
    muted.resize(24, 30);
    muted.setMuted(true);
    shoot(muted, QStringLiteral("level-meter-muted"));
}

void progress()
{
    PlainProgressView plain;
    plain.resize(200, 6);
    plain.setValue(0.5);
    shoot(plain, QStringLiteral("plain-progress-0.5"));
    GradientProgressView gradient;
    gradient.resize(200, 8);
    gradient.setValue(0.25);
    shoot(gradient, QStringLiteral("gradient-progress-0.25"));
    DotProgressView dots;
    dots.resize(20, 6);
    shoot(dots, QStringLiteral("dot-progress"));
    ProgressView panel;
    panel.resize(240, 160);
    shoot(panel, QStringLiteral("progress-panel"));
}

void cells()
{
    for (int value : {0, 50, 100}) {
        SliderCell slider;
        slider.resize(160, 20);
        slider.setRange(0, 100);
        slider.setValue(value);
        shoot(slider, QStringLiteral("slider-%1").arg(value));
    }
    for (bool enabled : {true, false}) {
        PopUpButton popUp;
        popUp.addItem(QStringLiteral("Built-in microphone"));
        popUp.resize(220, 28);
        popUp.setEnabled(enabled);
        shoot(popUp, enabled ? QStringLiteral("pop-up") : QStringLiteral("pop-up-disabled"));
    }
    TextFieldCell field;
    field.resize(220, 28);
    field.setPlaceholderString(QStringLiteral("Title of your broadcast"));
    shoot(field, QStringLiteral("text-field-placeholder"));
}

void graph()
{
    auto manager = MeasurementManager::create();
    const double bandwidths[] = {300e3, 420e3, 380e3, 650e3, 700e3, 520e3, 810e3, 760e3, 900e3, 880e3};
    for (int i = 0; i < 10; ++i)
        manager->addMeasurement(Measurement::create(BCBwData::bwDataWithBytesQueued(150e3 + 40e3 * (i % 3), 100e3, bandwidths[i], false),
                                                    BCStreamingConfig::create(30, BCResolution{1280, 720}, 0, i < 4 ? 500e3 : (i < 7 ? 800e3 : 600e3))));
    MeasurementsView view;
    view.resize(300, 80);
    view.setDataCount(10);
    view.setMeasurementManager(manager);
    for (int key : MeasurementsView::kMagicCode) {
        QKeyEvent event(QEvent::KeyPress, key, Qt::NoModifier);
        QApplication::sendEvent(&view, &event);
    }
    view.setHighlightedIndex(4);
    shoot(view, QStringLiteral("bandwidth-graph"));
}

void dialogs()
{
    auto twin = DoubleButtonDialogViewModel::create(platform::Value("Stop broadcast?"),
                                                    platform::Value("Your viewers will see the end of the broadcast."), 3,
                                                    DoubleButtonDialogViewModel::EscapeButton::Left);
    twin->setLeftButtonCommand(command("Cancel"));
    twin->setLeftButtonType(1);
    twin->setRightButtonCommand(command("Stop"));
    twin->setRightButtonType(0);
    auto question = DialogViewController::create();
    question->setViewModel(twin);
    question->view()->resize(380, 240);
    shoot(*question->view(), QStringLiteral("dialog-question"));

    auto single = SingleButtonDialogViewModel::create(platform::Value("Connection lost"),
                                                      platform::Value("The broadcast could not reach the server."), 2);
    single->setButtonCommand(command("OK"));
    auto error = DialogViewController::create();
    error->setViewModel(single);
    error->view()->resize(380, 240);
    shoot(*error->view(), QStringLiteral("dialog-error"));
}

void smallControls()
{
    OverlayView banner;
    banner.setTitle(QStringLiteral("Microphone muted"));
    banner.updateConstraints();
    banner.layoutBanner();
    shoot(banner, QStringLiteral("overlay-banner"));

    for (int look = 0; look < 3; ++look) {
        IconButton icon;
        icon.resize(20, 28);
        icon.setImage(platform::imageNamed("icon-microphone"));
        if (look == 1)
            hover(icon);
        if (look == 2)
            icon.setEnabled(false);
        static const char* names[] = {"normal", "hover", "disabled"};
        shoot(icon, QStringLiteral("icon-button-") + names[look]);
    }
    TextButton text;
    text.resize(120, 24);
    text.color = colorWithHexColorString("539eec");
    text.setText(QStringLiteral("Copy link"));
    shoot(text, QStringLiteral("text-button"));
}

} // namespace

// collection_views.cpp
void collectionViews(const std::function<void(QWidget&, const QString&)>& shoot);

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    outputDir = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral(KIT_SCREENSHOTS_DIR);
    if (!QDir().mkpath(outputDir)) {
        std::fprintf(stderr, "kit-screenshots: cannot make %s\n", qPrintable(outputDir));
        return 1;
    }
    buttons();
    segmented();
    meters();
    progress();
    cells();
    graph();
    dialogs();
    smallControls();
    collectionViews(shoot);
    std::printf("%d screenshots\n", written);
    return written > 0 ? 0 : 1;
}
