// tessarine-x11-input: real mouse and keyboard events on the X display (DISPLAY) through XTest,
// for scripts that walk the program's windows with the UI driver telling them where things are.
//
//   tessarine-x11-input move X Y | click X Y | drag X1 Y1 X2 Y2 | type TEXT | key [Ctrl+|Shift+|Alt+]NAME
//
// NAME is Tab, Return, Escape, BackSpace, F4 or one printable character, after "Ctrl+", "Shift+"
// or "Alt+" for that key with the modifier held (Ctrl+q quits the program, Alt+F4 is the window
// manager's close). Exit status 0 when the events
// were sent, 1 when the display or a key is missing, 2 on bad use.

#include "tools/ui-driver/x11_input.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace {

int usage()
{
    std::fputs("usage: tessarine-x11-input move X Y | click X Y | drag X1 Y1 X2 Y2 | type TEXT | key [Ctrl+|Shift+|Alt+]NAME\n", stderr);
    return 2;
}

bool numbers(const std::vector<std::string>& words, std::size_t count, std::vector<int>& out)
{
    if (words.size() != count)
        return false;
    for (const std::string& word : words) {
        char* end = nullptr;
        const long value = std::strtol(word.c_str(), &end, 10);
        if (word.empty() || *end || value < -32768 || value > 32767)
            return false;
        out.push_back(int(value));
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return usage();
    const std::string command = argv[1];
    const std::vector<std::string> words(argv + 2, argv + argc);
    ui_driver::X11Input input;
    if (!input.ok()) {
        std::fputs("tessarine-x11-input: no X display with XTest\n", stderr);
        return 1;
    }
    std::vector<int> at;
    if (command == "move" && numbers(words, 2, at)) {
        input.move(at[0], at[1]);
    } else if (command == "click" && numbers(words, 2, at)) {
        input.click(at[0], at[1]);
    } else if (command == "drag" && numbers(words, 4, at)) {
        input.drag(at[0], at[1], at[2], at[3]);
    } else if (command == "type" && words.size() == 1) {
        if (!input.type(words[0])) {
            std::fputs("tessarine-x11-input: the keyboard lacks a character of the text\n", stderr);
            return 1;
        }
    } else if (command == "key" && words.size() == 1) {
        static const std::map<std::string, std::uint32_t> names{{"Tab", ui_driver::X11Input::kTab},
                                                                {"Return", ui_driver::X11Input::kReturn},
                                                                {"Escape", ui_driver::X11Input::kEscape},
                                                                {"BackSpace", ui_driver::X11Input::kBackSpace},
                                                                {"F4", ui_driver::X11Input::kF4}};
        static const std::map<std::string, std::uint32_t> modifiers{{"Ctrl+", ui_driver::X11Input::kControlL},
                                                                    {"Shift+", ui_driver::X11Input::kShiftL},
                                                                    {"Alt+", ui_driver::X11Input::kAltL}};
        std::string name = words[0];
        std::uint32_t modifier = 0;
        for (const auto& [prefix, keysym] : modifiers) {
            if (name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0) {
                modifier = keysym;
                name.erase(0, prefix.size());
                break;
            }
        }
        const auto found = names.find(name);
        const std::uint32_t keysym = found != names.end() ? found->second
                                     : name.size() == 1     ? std::uint32_t(static_cast<unsigned char>(name[0]))
                                                            : 0;
        if (!keysym)
            return usage();
        if (!(modifier ? input.keyWith(modifier, keysym) : input.key(keysym))) {
            std::fputs("tessarine-x11-input: the keyboard has no such key\n", stderr);
            return 1;
        }
    } else {
        return usage();
    }
    return 0;
}
