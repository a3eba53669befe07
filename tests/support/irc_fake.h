// The fake service with only its IRC side, on loopback, for the chat tests.
#pragma once

#include "tests/support/fake_service.h"

#include <memory>
#include <string>

namespace testing_support {

// Starts the fake with its IRC side alone (no RTMP) and the given script; nothing when it does not start.
inline std::unique_ptr<FakeService> startIrcFake(const std::string& script)
{
    FakeServiceOptions options;
    options.rtmpAddress.clear();
    options.ircAddress = "127.0.0.1";
    options.script = script;
    auto fake = std::make_unique<FakeService>(options);
    if (!fake->start())
        return nullptr;
    return fake;
}

} // namespace testing_support
