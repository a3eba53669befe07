#pragma once
// The test side of the UI driver (app/uidriver/ui_driver.h): asks a program started with
// TESSARINE_UI_DRIVER what its windows show. Each request is one connection; waits keep the
// calling thread's event loop running and poll the program, never sleeping blindly.

#include "tests/support/fake_service.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace testing_support {

struct ScreenRect {
    int x = 0, y = 0, width = 0, height = 0;
    int centerX() const { return x + width / 2; }
    int centerY() const { return y + height / 2; }
};
ScreenRect rectOf(const JsonValue& geometry);

class UiDriverClient {
public:
    // A socket in a fresh 0700 folder under `folder`; the program gets it through environment().
    explicit UiDriverClient(const std::filesystem::path& folder);
    // A client of a socket another set-up chose (./tools/run.sh's run folder).
    static UiDriverClient atSocket(const std::filesystem::path& socket);

    const std::filesystem::path& socketPath() const { return socket_; }
    // "TESSARINE_UI_DRIVER=<socket>", for a child's environment.
    std::string environment() const;

    // One request ({"cmd": ...}); the answer, or nothing when the program cannot be reached or
    // does not answer within the time-out.
    std::optional<JsonValue> request(const std::string& json, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // The answer's member when it is ok, else null.
    JsonValue widget(const std::string& name) const;
    JsonValue windows() const;
    JsonValue element(const std::string& id) const;
    JsonValue popup() const;
    // The program's process id, or -1.
    int pid() const;
    // Writes a PNG of the window (the active or first shown one without a name); false on failure.
    bool screenshot(const std::filesystem::path& file, const std::string& window = {}) const;

    // Polls until the widget with that name is shown and `match` (when given) accepts it; the last
    // answer on success, null after the time-out.
    JsonValue waitForWidget(const std::string& name, const std::function<bool(const JsonValue&)>& match = {},
                            std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;
    // Polls until the web page shows an element with that id; null after the time-out.
    JsonValue waitForElement(const std::string& id, std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;

private:
    UiDriverClient() = default;
    std::filesystem::path socket_;
};

} // namespace testing_support
