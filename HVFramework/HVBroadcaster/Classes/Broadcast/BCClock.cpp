#include "HVFramework/HVBroadcaster/Classes/Broadcast/BCClock.h"

#include "platform/foundation/clock.h"

std::uint64_t BCTimeMs()
{
    // Integer division truncates host nanoseconds to whole milliseconds.
    return static_cast<std::uint64_t>(platform::clock().hostTimeNanoseconds() / 1'000'000);
}
