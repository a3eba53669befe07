#pragma once
// Small builders for the AMF0 bodies a test server sends.

#include "RTMPC/formats/amf.h"
#include "tests/RTMPC/support/rtmpc_test_support.h"

#include <initializer_list>
#include <utility>
#include <vector>

namespace rtmpc_test {

// Links nodes made by the builders (each called with a null previous) into one chain.
inline AMFChain* chainOf(std::initializer_list<AMFChain*> nodes)
{
    AMFChain* head = nullptr;
    AMFChain* last = nullptr;
    for (AMFChain* n : nodes) {
        if (!head)
            head = n;
        else
            last->next = n;
        last = n;
    }
    return head;
}

inline AMFChain* str(const char* key, const char* value) { return amf_chain_string(nullptr, key, value); }
inline AMFChain* num(const char* key, double value) { return amf_chain_number(nullptr, key, value); }
inline AMFChain* obj(const char* key, std::initializer_list<AMFChain*> body) { return amf_chain_object(nullptr, key, chainOf(body)); }
inline AMFChain* arr(const char* key, std::initializer_list<AMFChain*> items) { return amf_chain_strict_array(nullptr, key, chainOf(items)); }
inline AMFChain* nul() { return amf_chain_null(nullptr, nullptr); }

inline std::vector<uint8_t> bytesOf(AMFChain* chain)
{
    DataBuffer* b = amf_encode_chain(nullptr, chain);
    std::vector<uint8_t> bytes(b->data, b->data + b->write_position);
    databuffer_release(b);
    amf_chain_free(chain);
    return bytes;
}

// A command message from the server: name, transaction, then the given values.
inline std::vector<uint8_t> serverCommand(const char* name, double transaction, std::initializer_list<AMFChain*> values,
                                          uint32_t streamId = 0)
{
    AMFChain* head = amf_chain_string(nullptr, nullptr, name);
    AMFChain* last = amf_chain_number(head, nullptr, transaction);
    for (AMFChain* v : values) {
        last->next = v;
        last = v;
    }
    return chunkMessage(3, 20, streamId, 0, bytesOf(head));
}

// Decodes a message body the client sent.
inline AMFChain* decodeBody(const std::vector<uint8_t>& body)
{
    DataBuffer* b = databuffer_new_with_bytes(body.data(), int32_t(body.size()));
    AMFDecoder* d = amf_decoder_new(b);
    AMFChain* chain = amf_decode_all(d);
    amf_decoder_free(d);
    databuffer_release(b);
    return chain;
}

} // namespace rtmpc_test
