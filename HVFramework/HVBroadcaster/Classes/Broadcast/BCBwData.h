#pragma once
// One bandwidth sample of the RTMP connection: bytes handed to the send buffer so far, bytes written
// to the network so far (their difference waits in the buffer), the measured rate and whether the
// buffer ran empty (so the link could carry more than measured).

#include "platform/foundation/object.h"

#include <memory>

class BCBwData;
using BCBwDataRef = std::shared_ptr<BCBwData>;

class BCBwData : public platform::Object {
    PLATFORM_OBJECT(BCBwData, platform::Object)
public:
    static BCBwDataRef bwDataWithBytesQueued(double bytesQueued, double bytesSent, double bwMeasured,
                                            bool wasBufferEmpty);

    bool wasBufferEmpty = false;
    double bytesQueued = 0;
    double bytesSent = 0;
    double bwMeasured = 0; // bit/s

    std::string description() const override;

private:
    BCBwData() = default;
};
