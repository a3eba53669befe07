#pragma once
// A private D-Bus daemon for tests of what the program does on the session or system bus: its own
// socket in a temporary folder, the session bus's policy (anyone may own any name), never the
// user's bus. Stopped when the object goes away.
//
//   testing_support::DBusDaemon bus;
//   ASSERT_TRUE(bus.start());
//   setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);

#include "tests/support/peers.h"

#include <string>

namespace testing_support {

class DBusDaemon {
public:
    DBusDaemon() = default;
    ~DBusDaemon() { daemon_.stop(); }
    DBusDaemon(const DBusDaemon&) = delete;
    DBusDaemon& operator=(const DBusDaemon&) = delete;

    // Starts dbus-daemon and waits until its socket accepts connections; false when it did not.
    bool start();
    // "unix:path=/tmp/.../bus".
    const std::string& address() const { return address_; }

private:
    TempDir folder_;
    ChildProcess daemon_;
    std::string address_;
};

} // namespace testing_support
