#pragma once
// One send-buffer sample of a broadcast: bytes waiting in the send buffer, bytes sent, and the
// bandwidth measured over the sample (bytes per second). The broadcaster core fills these; the
// bandwidth graph reads them.

#include "platform/foundation/object.h"

#include <memory>

class BCBwData : public platform::Object {
    PLATFORM_OBJECT(BCBwData, platform::Object)
public:
    static std::shared_ptr<BCBwData> create(double bytesQueued = 0, double bytesSent = 0, double bwMeasured = 0)
    {
        auto data = platform::makeObject<BCBwData>();
        data->bytesQueued_ = bytesQueued;
        data->bytesSent_ = bytesSent;
        data->bwMeasured_ = bwMeasured;
        return data;
    }

    double bytesQueued() const { return bytesQueued_; }
    void setBytesQueued(double bytes) { bytesQueued_ = bytes; }
    double bytesSent() const { return bytesSent_; }
    void setBytesSent(double bytes) { bytesSent_ = bytes; }
    double bwMeasured() const { return bwMeasured_; }
    void setBwMeasured(double bandwidth) { bwMeasured_ = bandwidth; }

private:
    BCBwData() = default;
    double bytesQueued_ = 0;
    double bytesSent_ = 0;
    double bwMeasured_ = 0;
};

using BCBwDataRef = std::shared_ptr<BCBwData>;
