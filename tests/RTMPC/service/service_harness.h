#pragma once
// A hand-driven connection for the service modules: the handshake is done, server commands are fed
// as bytes, and what the client sent is read back as decoded commands.

#include "RTMPC/formats/amf.h"
#include "tests/RTMPC/support/amf_build.h"
#include "tests/RTMPC/support/rtmpc_test_support.h"

#include <memory>
#include <string>
#include <vector>

namespace service_test {

struct ChainDeleter {
    void operator()(AMFChain* c) const { amf_chain_free(c); }
};
using Chain = std::unique_ptr<AMFChain, ChainDeleter>;

struct SentCommand {
    std::string name;
    double transaction = -1;
    uint32_t streamId = 0;
    bool nullCommandObject = false;
    Chain arguments; // a copy of the values after the command object
    Chain whole;
};

class ServiceHarness {
public:
    ServiceHarness() { h.handshake(); h.sent.clear(); }

    // Delivers one server command (name, transaction 0, null, then the values) and lets the client
    // dispatch it.
    void serverSends(const char* name, std::initializer_list<AMFChain*> values)
    {
        AMFChain* head = amf_chain_string(nullptr, nullptr, name);
        AMFChain* last = amf_chain_number(head, nullptr, 0);
        last->next = rtmpc_test::nul();
        last = last->next;
        for (AMFChain* v : values) {
            last->next = v;
            last = v;
        }
        h.feed(rtmpc_test::chunkMessage(3, 20, 0, 0, rtmpc_test::bytesOf(head)));
        h.pump();
    }

    // Every command message the client wrote since the last call.
    std::vector<SentCommand> sentCommands()
    {
        h.pump();
        std::vector<SentCommand> out;
        for (auto& w : rtmpc_test::parseClientStream(h.sent, chunkSize_)) {
            if (w.type == 1 && w.body.size() == 4)
                chunkSize_ = uint32_t(w.body[0]) << 24 | uint32_t(w.body[1]) << 16 | uint32_t(w.body[2]) << 8 | w.body[3];
            if (w.type != 20)
                continue;
            SentCommand c;
            c.whole.reset(rtmpc_test::decodeBody(w.body));
            const char* name = nullptr;
            amf_chain_get_string(c.whole.get(), 1, &name);
            c.name = name ? name : "";
            amf_chain_get_number(c.whole.get(), 2, &c.transaction);
            AMFValue* object = nullptr;
            c.nullCommandObject = amf_chain_get_value(c.whole.get(), 3, &object) && object->type == AMF_NULL;
            c.streamId = w.streamId;
            AMFChain* rest = amf_chain_length(c.whole.get()) >= 4 ? amf_chain_at(c.whole.get(), 4) : nullptr;
            c.arguments.reset(rest ? amf_chain_clone(rest) : nullptr);
            out.push_back(std::move(c));
        }
        h.sent.clear();
        return out;
    }

    rtmpc_test::InstanceScope instance;
    rtmpc_test::ChunkHarness h;

private:
    uint32_t chunkSize_ = 128;
};

// JSON-like text of a chain for compact expectations: strings quoted, numbers as integers when
// whole, objects {k:v}, strict arrays [..], null.
inline std::string describe(const AMFChain* chain);
inline std::string describeValue(const AMFValue* v)
{
    if (!v)
        return "?";
    switch (v->type) {
    case AMF_NUMBER: {
        char b[64];
        if (v->payload.number == double(int64_t(v->payload.number)))
            snprintf(b, sizeof b, "%lld", static_cast<long long>(v->payload.number));
        else
            snprintf(b, sizeof b, "%g", v->payload.number);
        return b;
    }
    case AMF_BOOLEAN:
        return v->payload.boolean ? "true" : "false";
    case AMF_STRING:
    case AMF_LONG_STRING:
        return std::string("\"") + v->payload.string + "\"";
    case AMF_NULL:
        return "null";
    case AMF_OBJECT:
    case AMF_ECMA_ARRAY:
        return "{" + describe(v->payload.chain) + "}";
    case AMF_STRICT_ARRAY:
        return "[" + describe(v->payload.chain) + "]";
    default:
        return "?";
    }
}
inline std::string describe(const AMFChain* chain)
{
    std::string out;
    for (const AMFChain* c = chain; c; c = c->next) {
        if (!out.empty())
            out += ",";
        if (c->key)
            out += std::string(c->key) + ":";
        out += describeValue(c->value);
    }
    return out;
}

} // namespace service_test
