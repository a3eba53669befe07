#pragma once
// A response serializer for services that answer with text: "text/html", "text/json" and
// "text/javascript" bodies become a string, decoded with the response's charset when it names a
// known one, else with the serializer's string encoding. Safe to share between threads.

#include "Vexel/VXURLResponseSerialization.h"

class HVTextResponseSerializer : public VXHTTPResponseSerializer {
public:
    HVTextResponseSerializer();
    static std::shared_ptr<HVTextResponseSerializer> serializer();
    platform::Value responseObjectForResponse(const platform::URLResponse* response, const platform::Bytes* data,
                                              platform::ErrorRef* error) const override;
    VXURLResponseSerializationRef copy() const override;
};
