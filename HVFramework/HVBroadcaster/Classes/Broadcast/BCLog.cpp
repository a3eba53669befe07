/*
 * Forwards a record to the framework logger; an empty source is passed as a default log source.
 */
#include "HVFramework/HVBroadcaster/Classes/Broadcast/BCLog.h"

#include "HVFramework/HVFoundation/HVLogger.h"

void BCLog(const std::string& source, std::int64_t level, const std::string& message)
{
    HVLog("HVFramework/HVBroadcaster",
          source.empty() ? HVLogSource() : HVLogSource(platform::Value(source)), level, message);
}
