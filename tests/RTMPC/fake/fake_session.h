#pragma once
// One publishing session against the fake streaming service, shared by the fake-service tests: the
// fake with a script, the test owner connected to it, and small helpers to queue frames and to look
// at the client from its own thread.

#include "tests/RTMPC/support/rtmpc_test_support.h"
#include "tests/RTMPC/support/test_owner.h"
#include "tests/support/fake_service.h"
#include "tests/support/pump.h"

#include <functional>
#include <string>

namespace rtmpc_test {

struct Session {
    InstanceScope instance;
    testing_support::FakeService fake;
    TestRtmpOwner owner;

    explicit Session(const std::string& script, const std::string& flvFile = {})
        : fake([&] {
              testing_support::FakeServiceOptions o;
              o.script = script;
              o.maxSeconds = 120;
              o.flvFile = flvFile;
              return o;
          }())
    {
    }
    bool start(const std::string& streamName = "stream")
    {
        if (!fake.start())
            return false;
        return owner.connect(fake.rtmpUrl("live"), streamName, "session-42", "key-7", 3);
    }
    // Connected and published, with a stream that stays deleted once stopped.
    bool publish()
    {
        owner.recreateOnDelete = false;
        return start() && waitPublished();
    }
    bool waitPublished()
    {
        return testing_support::pumpUntil(
                   [&] { return owner.published > 0 || owner.errorKind >= 0 || owner.publishFailed > 0; }) &&
               owner.published > 0;
    }
};

inline std::string frame(uint8_t first, size_t size)
{
    std::string bytes(size, '\x01');
    bytes[0] = char(first);
    bytes[1] = '\x01';
    return bytes;
}

inline bool queue(TestRtmpOwner& owner, int type, const std::string& bytes, uint64_t ts)
{
    return owner.queueFrame(type, databuffer_new_with_bytes(bytes.data(), int32_t(bytes.size())), ts);
}

// Runs f on the run-loop thread and waits for it: a consistent look at what that thread owns.
inline void onLoop(const std::function<void()>& f)
{
    runloop_invoke(+[](std::function<void()>* call) { (*call)(); }, const_cast<std::function<void()>*>(&f), 1);
}

} // namespace rtmpc_test
