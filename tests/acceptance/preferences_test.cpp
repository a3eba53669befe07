// Acceptance: the keyboard after the preferences close. On the title screen the user types into
// the title field, opens the preferences from the menu (real clicks), closes them (Escape, the
// window manager's close, their close button) and types again: every key typed reaches the field,
// never the menu button (whose Space would open the menu again). Under openbox (its Alt+F4) and
// without a window manager (the close request sent through X as a window manager sends it).

#include "tests/acceptance/road.h"
#include "tests/support/pump.h"
#include "tests/support/x11_close_request.h"

#include <gtest/gtest.h>

#include <string>

using acceptance::shown;
using testing_support::JsonValue;

namespace {

enum class Close { Escape, WindowManager, CloseButton };

// The shown widget of that name in the preferences window (names repeat across windows).
JsonValue inThePreferences(acceptance::Road& road, const std::string& name)
{
    for (const JsonValue& widget : road.widgetsNamed(name))
        if (shown(widget) && widget["window"].asString() == "PreferencesWindow")
            return widget;
    return {};
}

bool preferencesShown(acceptance::Road& road) { return shown(road.driver().widget("PreferencesWindow")); }

class AcceptancePreferencesKeyboard : public ::testing::TestWithParam<bool> {};

TEST_P(AcceptancePreferencesKeyboard, TypingAfterThePreferencesCloseReachesTheTitleField)
{
    const bool windowManager = GetParam();
    acceptance::Road road("127.0.67");
    ASSERT_NO_FATAL_FAILURE(road.startPeers());
    if (windowManager) {
        ASSERT_NO_FATAL_FAILURE(road.startWindowManager());
    }
    ASSERT_NO_FATAL_FAILURE(road.storeToken());
    ASSERT_NO_FATAL_FAILURE(road.startProgram());
    ASSERT_TRUE(road.waitForOutput(acceptance::kSignedIn)) << road.programOutput();
    ASSERT_NO_FATAL_FAILURE(road.click("startABroadcastButton"));
    const JsonValue field = road.driver().waitForWidget("titleField", [](const JsonValue& w) { return shown(w) && w["focused"].asBool(); });
    ASSERT_TRUE(shown(field)) << "the title screen gives its field the keyboard: " << road.driver().widget("titleField").dump();
    std::string expected = field["text"].asString();
    testing_support::X11CloseRequest focus;
    ASSERT_TRUE(focus.ok());
    auto typeAndSee = [&](const std::string& text, const std::string& when) {
        // Once the main window has the keyboard again and the field has it there, as its caret
        // shows the user: a window manager hands the X focus back to the main window in its own
        // time after the preferences close, and keys typed in between go to no window at all.
        EXPECT_TRUE(testing_support::pumpUntil(
            [&] {
                return focus.hasKeyboardFocus(road.programPid(), road.text("mainWindow.title")) &&
                       road.driver().widget("titleField")["focused"].asBool();
            },
            acceptance::kDeadline))
            << when << ": the keyboard is not back in the title field: " << road.driver().windows().dump();
        ASSERT_TRUE(road.input().type(text));
        expected += text;
        EXPECT_TRUE(testing_support::pumpUntil([&] { return road.driver().widget("titleField")["text"].asString() == expected; },
                                               std::chrono::seconds(20)))
            << when << ": the field holds \"" << road.driver().widget("titleField")["text"].asString() << "\", not \"" << expected
            << "\"";
    };
    ASSERT_NO_FATAL_FAILURE(typeAndSee("abc", "before the preferences"));

    testing_support::X11CloseRequest wm;
    ASSERT_TRUE(wm.ok());
    struct Way {
        Close close;
        const char* typed;
    };
    for (const Way& way : {Way{Close::Escape, "def"}, Way{Close::WindowManager, "ghi"}, Way{Close::CloseButton, "jkl"}}) {
        const std::string what = std::string("closed by ") +
                                 (way.close == Close::Escape ? "Escape" : way.close == Close::WindowManager ? "the window manager" : "their close button");
        ASSERT_NO_FATAL_FAILURE(road.click("menuButton"));
        ASSERT_NO_FATAL_FAILURE(road.clickPopupItem(road.text("mainView.menu.preferences")));
        // Open and holding the keyboard, as after a click on the item.
        ASSERT_TRUE(testing_support::pumpUntil([&] { return inThePreferences(road, "closeButton")["focused"].asBool(); },
                                               acceptance::kDeadline))
            << what << ": " << road.driver().windows().dump();
        switch (way.close) {
        case Close::Escape:
            ASSERT_TRUE(road.input().key(ui_driver::X11Input::kEscape));
            break;
        case Close::WindowManager:
            if (windowManager) {
                // openbox's own binding: Alt+F4 closes the window that has the keyboard.
                ASSERT_TRUE(road.input().keyWith(0xffe9 /* Alt_L */, 0xffc1 /* F4 */));
            } else {
                const auto windows = wm.topLevelWindows(road.programPid(), road.text("preferences.preferences"));
                ASSERT_EQ(windows.size(), 1u) << what;
                ASSERT_TRUE(wm.send(windows[0])) << what;
            }
            break;
        case Close::CloseButton: {
            const auto where = testing_support::rectOf(inThePreferences(road, "closeButton")["geometry"]);
            road.input().click(where.centerX(), where.centerY());
            break;
        }
        }
        ASSERT_TRUE(testing_support::pumpUntil([&] { return !preferencesShown(road); }, acceptance::kDeadline)) << what;
        ASSERT_NO_FATAL_FAILURE(typeAndSee(way.typed, what));
        EXPECT_EQ(road.driver().popup()["items"].items().size(), 0u) << what << ": no menu opened by the keys";
    }
    EXPECT_EQ(road.terminateProgram(), 0) << road.programOutput();
}

INSTANTIATE_TEST_SUITE_P(TitleScreen, AcceptancePreferencesKeyboard, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "UnderOpenbox" : "WithoutAWindowManager");
                         });

} // namespace
