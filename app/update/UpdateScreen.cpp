/*
 * Implements what the update screens share. UpdateScreenServices::current() builds the system
 * services once (starting the crash kit, launching a bundle's executable, opening a page or path,
 * quitting) and hands out that one copy by reference, so a test can overwrite its members and
 * every screen calls the replacements. The support-site URLs come from the service configuration's
 * support host, and registerUpdateScenes binds the four scene names of storyboard "Main" to their
 * factories. For UpdateScreen, styleTextArea stores the label's alignment in a "centred" property
 * that setTextAreaText reads later, so centred text needs styleTextArea to run before the text is
 * set.
 */
#include "app/update/UpdateScreen.h"

#include "app/update/UpdateScreens.h"

#include "Faultline/Controller/Faultline.h"
#include "HVFramework/HVAnalytics/HVAnalytics.h"
#include "HVFramework/HVFoundation/HVServiceConfiguration.h"
#include "Trellis/Trellis.h"

#include "platform/appkit/scene_registry.h"
#include "platform/dispatch/dispatch_queue.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/user_defaults.h"
#include "platform/foundation/weak_callback.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QLabel>
#include <QProcess>
#include <QUrl>

using platform::Value;

UpdateScreenServices& UpdateScreenServices::current()
{
    // A function-local static is initialised once, and that is thread-safe. Every caller gets this
    // same object, so a member a test assigns replaces the real service for all screens.
    static UpdateScreenServices services = system();
    return services;
}

UpdateScreenServices UpdateScreenServices::system()
{
    UpdateScreenServices services;
    services.startCrashReporting = [] {
        Trellis::with({&Faultline::kitClass()});
        platform::UserDefaults::standardUserDefaults()->registerDefaults(
            platform::Value::makeDictionary({{"NSApplicationCrashOnExceptions", true}}).dictionary());
    };
    services.launchApplication = [](const std::string& path) {
        auto bundle = platform::Bundle::bundleWithPath(path);
        // A path that gives no bundle, or a bundle without an executable, yields an empty string
        // and reports that nothing was started.
        const std::string executable = bundle ? bundle->executablePath() : std::string();
        if (executable.empty())
            return false;
        // A detached process outlives this one, which matters because the screens quit right after
        // launching. No arguments are passed.
        return QProcess::startDetached(QString::fromStdString(executable), {});
    };
    services.open = [](const std::string& target) {
        const QString text = QString::fromStdString(target);
        // An absolute path such as "/Applications" becomes a file URL, so a folder opens on the
        // desktop. Any other text is parsed as a URL.
        QDesktopServices::openUrl(text.startsWith('/') ? QUrl::fromLocalFile(text) : QUrl(text));
    };
    services.terminate = [] { QCoreApplication::quit(); };
    return services;
}

std::string releaseNotesURL()
{
    return HVServiceConfiguration::httpsURL(HVServiceConfiguration::current().supportHost) + "/hc/articles/release-notes";
}

std::string supportHomeURL() { return HVServiceConfiguration::httpsURL(HVServiceConfiguration::current().supportHost) + "/hc"; }

void registerUpdateScenes()
{
    platform::registerScene("Main", "UpdateProgressViewController", [] { return UpdateProgressViewController::create(); });
    platform::registerScene("Main", "UpdateCompletedViewController", [] { return UpdateCompletedViewController::create(); });
    platform::registerScene("Main", "UpdateImportantErrorViewController",
                            [] { return UpdateImportantErrorViewController::create(); });
    platform::registerScene("Main", "UpdateErrorViewController", [] { return UpdateErrorViewController::create(); });
}

void UpdateScreen::viewDidAppear()
{
    BaseViewController::viewDidAppear();
    // The category is viewName(), which is empty unless the screen overrides it.
    report("View", "load");
}

void UpdateScreen::report(const char* item, const char* action) const
{
    HVAnalytics::sharedInstance()->reportCategory(Value(viewName()), Value(item), Value(action), nullptr);
}

void UpdateScreen::presentModalViewControllerWithStoryboardID(std::string_view identifier)
{
    // This posts even when already on the main thread, so the scene appears only after the
    // caller's current work returns. The identifier is copied because the view may not outlive the
    // caller. If the screen is gone by the time the block runs, nothing is presented.
    platform::DispatchQueue::main()->async(
        platform::whileAlive(weakFromThis<UpdateScreen>(), [identifier = std::string(identifier)](UpdateScreen& self) {
            // This calls the base class version by its qualified name, so it does not recurse into
            // this override.
            self.BaseViewController::presentModalViewControllerWithStoryboardID(identifier);
        }));
}

void UpdateScreen::styleTextArea(QLabel* label, bool centred)
{
    label->setWordWrap(true);
    label->setTextFormat(Qt::RichText);
    label->setAlignment(centred ? Qt::AlignHCenter | Qt::AlignTop : Qt::AlignLeft | Qt::AlignTop);
    label->setProperty("centred", centred);
}

void UpdateScreen::setTextAreaText(QLabel* label, const std::string& text)
{
    // Lines 19 points apart, as the text area's paragraph style asks.
    const bool centred = label->property("centred").toBool();
    // The text is HTML-escaped so characters like "<" show as written. Newlines become <br>
    // because rich text would otherwise fold them into spaces.
    label->setText(QStringLiteral("<div style=\"line-height: 19px;%1\">%2</div>")
                       .arg(centred ? QStringLiteral(" text-align: center;") : QString(),
                            QString::fromStdString(text).toHtmlEscaped().replace('\n', QStringLiteral("<br>"))));
}
