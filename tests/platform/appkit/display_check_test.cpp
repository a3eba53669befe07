// Which X display the programs check before their application exists, chosen as Qt chooses its
// platform and display: a run on another platform (the tests' offscreen one) opens no display,
// and an argument beats the environment.

#include "platform/appkit/display_check.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

namespace {

// One row of the table: the arguments after the program's name, the environment the lookup sees,
// and the display expected, where nullopt means no X display is opened at all and an empty string
// means X is chosen but no display is named.
struct Case {
    const char* what;
    std::vector<std::string> arguments; // after the program's name
    std::map<std::string, std::string> environment;
    std::optional<std::string> display;
};

} // namespace

TEST(DisplayCheck, TheDisplayIsChosenAsQtChoosesItsPlatformAndDisplay)
{
    // Later arguments beat earlier ones: in "--display, the last one" the ":8" given after ":7"
    // wins. A "-display" with no value is ignored, so DISPLAY's ":1" is used.
    const std::vector<Case> cases{
        {"DISPLAY on xcb by default", {}, {{"DISPLAY", ":1"}}, ":1"},
        {"no DISPLAY", {}, {}, ""},
        {"offscreen", {}, {{"QT_QPA_PLATFORM", "offscreen"}, {"DISPLAY", ":1"}}, std::nullopt},
        {"xcb with options, any case", {}, {{"QT_QPA_PLATFORM", "XCB:nograb"}, {"DISPLAY", ":1"}}, ":1"},
        {"a list tries its first one first", {}, {{"QT_QPA_PLATFORM", "offscreen;xcb"}, {"DISPLAY", ":1"}}, std::nullopt},
        {"-platform over QT_QPA_PLATFORM", {"-platform", "offscreen"}, {{"QT_QPA_PLATFORM", "xcb"}, {"DISPLAY", ":1"}},
         std::nullopt},
        {"--platform xcb over offscreen", {"--platform", "xcb"}, {{"QT_QPA_PLATFORM", "offscreen"}, {"DISPLAY", ":1"}}, ":1"},
        {"-display over DISPLAY", {"-display", ":7"}, {{"DISPLAY", ":1"}}, ":7"},
        {"--display, the last one", {"--display", ":7", "-display", ":8"}, {}, ":8"},
        {"-display without a value", {"-display"}, {{"DISPLAY", ":1"}}, ":1"},
        {"a Wayland session", {}, {{"XDG_SESSION_TYPE", "wayland"}, {"DISPLAY", ":1"}}, std::nullopt},
        {"GNOME's Wayland session stays on X",
         {},
         {{"XDG_SESSION_TYPE", "wayland"}, {"XDG_CURRENT_DESKTOP", "ubuntu:GNOME"}, {"DISPLAY", ":1"}},
         ":1"},
    };
    for (const auto& c : cases) {
        // xDisplayToOpen gets a full argument list with the program's name first, so the case's
        // arguments are appended after one.
        std::vector<std::string> arguments{"Tessarine"};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        // The lookup reads only the case's map and answers nullopt for any name not in it, so the
        // real environment of the test run never leaks into a case.
        const auto display = platform::xDisplayToOpen(arguments, [&](std::string_view name) -> std::optional<std::string> {
            const auto found = c.environment.find(std::string(name));
            return found == c.environment.end() ? std::nullopt : std::optional<std::string>(found->second);
        });
        // Streaming the case's description makes a failure name the row that failed.
        EXPECT_EQ(display, c.display) << c.what;
    }
}

TEST(DisplayCheck, ADisplayThatCannotBeOpenedIsNamedWithWhatToDo)
{
    // A display number no server here serves (its socket would be in /tmp/.X11-unix).
    int number = 69;
    // Counting up from 69 skips every number whose socket file exists here, so the display formed
    // below has no local server behind it.
    while (std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(number)))
        ++number;
    const std::string absent = ":" + std::to_string(number);
    struct Problem {
        std::string display, expected;
    };
    // The three rows cover an empty name, a malformed name and a well-formed name that cannot be
    // reached, and each expected message says what to try next.
    for (const auto& p : {Problem{"", "no X display is named (DISPLAY is empty): start the program in a desktop session, "
                                      "or name one, as DISPLAY=:0 or -display :0"},
                          Problem{"not a display", "cannot open the X display \"not a display\": that is not a display "
                                                   "name (\":0\" is one)"},
                          Problem{absent, "cannot open the X display \"" + absent +
                                              "\" (is an X server running there, and may this user reach it?)"}})
        EXPECT_EQ(platform::xDisplayProblem(p.display), p.expected) << p.display;
}
