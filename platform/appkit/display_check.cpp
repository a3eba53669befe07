/*
 * Checks, before Qt starts, whether the X display the program would use can be opened.
 * xDisplayToOpen rebuilds Qt's platform choice with each later source overriding the earlier one:
 * the default, then QT_QPA_PLATFORM, then a -platform argument. Only when xcb comes first does it
 * name a display, from -display or else DISPLAY. xDisplayProblem turns a failed parse or
 * connection into one sentence, and displayCanBeOpened runs both on the real arguments and
 * environment and prints that sentence.
 */
#include "platform/appkit/display_check.h"

#include <xcb/xcb.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace platform {

namespace {

std::string lowered(std::string text)
{
    // Each byte goes through unsigned char because std::tolower accepts no negative value other
    // than EOF; bytes are lowered one at a time.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

// The value of "-name VALUE" or "--name VALUE" among the arguments, the last one given winning
// (as Qt reads them).
std::optional<std::string> displayCheckOption(const std::vector<std::string>& arguments, std::string_view name)
{
    std::optional<std::string> value;
    // Starts at 1 to skip the program's name and stops before the last argument, so an option with
    // nothing after it is ignored; ++i then skips the value. {"prog", "--display", ":1",
    // "-display", ":2"} gives ":2".
    for (std::size_t i = 1; i + 1 < arguments.size(); ++i) {
        std::string_view argument = arguments[i];
        if (argument.starts_with("--"))
            argument.remove_prefix(1);
        if (argument.size() == name.size() + 1 && argument.front() == '-' && argument.substr(1) == name)
            value = arguments[++i];
    }
    return value;
}

// The first platform plug-in Qt tries for a list such as "wayland;xcb" or "xcb:option".
std::string firstPlatform(const std::string& list)
{
    // "wayland;xcb" gives "wayland" and "XCB:foo" gives "xcb"; with no ';' or ':' find answers
    // npos and substr keeps the whole text.
    const std::string first = list.substr(0, list.find(';'));
    return lowered(first.substr(0, first.find(':')));
}

} // namespace

std::optional<std::string> xDisplayToOpen(const std::vector<std::string>& arguments, const EnvironmentLookup& environment)
{
    // An unset variable and an empty one both read as "".
    const auto variable = [&](std::string_view name) { return environment(name).value_or(std::string()); };
    std::string platformList = "xcb";
    if (variable("XDG_SESSION_TYPE") == "wayland") {
        const bool gnome = lowered(variable("XDG_CURRENT_DESKTOP")).find("gnome") != std::string::npos ||
                           lowered(variable("XDG_SESSION_DESKTOP")).find("gnome") != std::string::npos;
        if (!gnome)
            platformList = "wayland;xcb";
    }
    if (const std::string chosen = variable("QT_QPA_PLATFORM"); !chosen.empty())
        platformList = chosen;
    if (auto argument = displayCheckOption(arguments, "platform"))
        platformList = *argument;
    if (firstPlatform(platformList) != "xcb")
        return std::nullopt;
    if (auto argument = displayCheckOption(arguments, "display"))
        return argument;
    // An unset DISPLAY comes back as "", not nullopt: a display is still needed, and
    // xDisplayProblem reports the empty name.
    return variable("DISPLAY");
}

std::string xDisplayProblem(const std::string& display)
{
    if (display.empty())
        return "no X display is named (DISPLAY is empty): start the program in a desktop session, or name one, "
               "as DISPLAY=:0 or -display :0";
    const std::string quoted = "\"" + display + "\"";
    char* host = nullptr;
    int number = 0;
    int screen = 0;
    // xcb_parse_display answers nonzero on success and allocates host, which is freed either way;
    // screen receives the screen number, 1 for ":0.1".
    const bool parsed = xcb_parse_display(display.c_str(), &host, &number, &screen) != 0;
    std::free(host);
    if (!parsed)
        return "cannot open the X display " + quoted + ": that is not a display name (\":0\" is one)";
    // xcb_connect hands back a connection object even when it fails, so its error code is read
    // first and the connection is closed in every case.
    xcb_connection_t* connection = xcb_connect(display.c_str(), &screen);
    const int error = xcb_connection_has_error(connection);
    xcb_disconnect(connection);
    switch (error) {
    case 0:
        return {};
    case XCB_CONN_CLOSED_INVALID_SCREEN:
        return "cannot open the X display " + quoted + ": it has no screen " + std::to_string(screen);
    default:
        return "cannot open the X display " + quoted + " (is an X server running there, and may this user reach it?)";
    }
}

bool displayCanBeOpened(int argc, char** argv)
{
    const std::vector<std::string> arguments(argv, argv + argc);
    const auto display = xDisplayToOpen(arguments, [](std::string_view name) -> std::optional<std::string> {
        const char* value = std::getenv(std::string(name).c_str());
        return value ? std::optional<std::string>(value) : std::nullopt;
    });
    if (!display)
        return true;
    const std::string problem = xDisplayProblem(*display);
    if (problem.empty())
        return true;
    // When argc is 0 or the file name is empty, a fixed program name is printed instead.
    const std::string program = argc > 0 ? std::filesystem::path(argv[0]).filename().string() : std::string();
    std::fprintf(stderr, "%s: %s\n", program.empty() ? "Tessarine" : program.c_str(), problem.c_str());
    return false;
}

} // namespace platform
