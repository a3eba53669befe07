#pragma once
// What the four update screens share: the base of each (a BaseViewController), their texts from
// the running bundle's strings, the styled text area, the "View"/"load" report, presenting another
// screen later on the main queue, and the few things they ask of the system (start the crash
// kit, launch an application, open a page or folder, quit), gathered in UpdateScreenServices so
// tests put recorders in their place.
//
// Scenes (storyboard "Main"): "UpdateProgressViewController", "UpdateCompletedViewController",
// "UpdateImportantErrorViewController", "UpdateErrorViewController"; registerUpdateScenes()
// registers them.
//
// Threads: the main thread, except presentModalViewControllerWithStoryboardID, which any thread
// may call.

#include "app/ui/BaseViewController.h"

#include <functional>
#include <string>
#include <string_view>

class QLabel;

struct UpdateScreenServices {
    // Starts the crash reporting kit (Trellis with Faultline) and registers its defaults.
    std::function<void()> startCrashReporting;
    // Launches the application bundle at the path; false when nothing was started.
    std::function<bool(const std::string& applicationPath)> launchApplication;
    // Opens a web page or a folder with the user's programs.
    std::function<void(const std::string& urlOrPath)> open;
    // Ends the program.
    std::function<void()> terminate;

    static UpdateScreenServices& current();
    // The real ones (the kit, the desktop, the application's quit).
    static UpdateScreenServices system();
};

// Pages of the support site (the service configuration's support host) the screens open: the
// release notes and the home page.
std::string releaseNotesURL();
std::string supportHomeURL();

void registerUpdateScenes();

class UpdateScreen : public BaseViewController {
    PLATFORM_OBJECT(UpdateScreen, BaseViewController)
public:
    // The analytics category of the screen.
    virtual std::string viewName() const { return {}; }
    virtual void localize() {}

    void viewDidAppear() override;
    // Shows the scene over this screen, on the main queue, after the caller's work.
    void presentModalViewControllerWithStoryboardID(std::string_view identifier);

protected:
    UpdateScreen() = default;
    // A text field whose lines are 19 points apart, centred or not.
    static void styleTextArea(QLabel* label, bool centred);
    static void setTextAreaText(QLabel* label, const std::string& text);
    void report(const char* item, const char* action) const;
};
