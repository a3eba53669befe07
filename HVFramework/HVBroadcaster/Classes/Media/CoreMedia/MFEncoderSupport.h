#pragma once
// Small pieces the H.264 and AAC encoders share: payload buffers with their FLV header, times in
// milliseconds, and fault reporting (an error to the listeners on the main queue and a log record).

#include "RTMPC/core/databuffer.h"
#include "platform/coremedia/media_time.h"
#include "platform/foundation/error.h"
#include "platform/foundation/object.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

// A new payload: the header bytes, then the body; nullptr when memory runs out.
DataBuffer* MFPayloadWithHeader(const std::uint8_t* header, std::size_t headerSize, const std::uint8_t* body,
                                std::size_t bodySize);

// Whole milliseconds (truncated) from base to time, exact for any two timescales; 0 when either is
// invalid or time is not after base.
std::uint64_t MFMillisecondsSince(platform::MediaTime time, platform::MediaTime base);
// Whole milliseconds of a time (0 for an invalid or negative one).
std::uint64_t MFMilliseconds(platform::MediaTime time);

// The log text of a status: its four bytes in memory order, as characters (non-printing ones as '.').
std::string MFStatusTag(std::int32_t status);

// An error whose domain is the message and whose code is the status goes to `notify` on the main
// queue (asynchronously); a level-1 record "<message>, error: <status> '<tag>'" with the encoder's
// class goes to the framework's logger at once.
void MFReportEncoderFault(const platform::Object& encoder, const std::string& message, std::int32_t status,
                          std::function<void(const platform::ErrorRef& error)> notify);
