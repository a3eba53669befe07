#pragma once
// The application screenshot tool's parts: each screen family registers a function that renders
// its named states, and writes each one with shoot().
//
//     APP_SCREENSHOTS(preferences) { ...; app_screenshots::shoot(*view, "preferences-signed-in"); }

#include <QString>

class QWidget;

namespace app_screenshots {

using Family = void (*)();
bool registerFamily(const char* name, Family family);
// Draws the widget over the panel colour and writes "<name>.png" into the output folder.
void shoot(QWidget& widget, const QString& name);

} // namespace app_screenshots

#define APP_SCREENSHOTS(name)                                                                                  \
    static void name##Screenshots();                                                                           \
    [[maybe_unused]] static const bool name##ScreenshotsRegistered =                                           \
        app_screenshots::registerFamily(#name, &name##Screenshots);                                            \
    static void name##Screenshots()
