/*
 * Builds bandwidth samples and formats them for logs: ">" marks a sample whose buffer ran empty,
 * "=" one that did not, followed by the rate and sent/queued bytes.
 */
#include "HVFramework/HVBroadcaster/Classes/Broadcast/BCBwData.h"

#include <fmt/format.h>

BCBwDataRef BCBwData::bwDataWithBytesQueued(double bytesQueued, double bytesSent, double bwMeasured,
                                            bool wasBufferEmpty)
{
    auto data = platform::makeObject<BCBwData>();
    data->bytesQueued = bytesQueued;
    data->bytesSent = bytesSent;
    data->bwMeasured = bwMeasured;
    data->wasBufferEmpty = wasBufferEmpty;
    return data;
}

std::string BCBwData::description() const
{
    return fmt::format("{} bw {} {:g} ({:g}/{:g})", Object::description(), wasBufferEmpty ? ">" : "=", bwMeasured,
                       bytesSent, bytesQueued);
}
