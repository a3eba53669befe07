// libFuzzer target: the AMF0 decoder on hostile bytes, then the encoder and the accessors on
// whatever it produced.

#include "RTMPC/core/rtmpc.h"
#include "RTMPC/formats/amf.h"

#include <cstddef>
#include <cstdint>

// Decodes the input, re-encodes and clones the result, and probes positions 1 to 4 and the keys
// "code" and "level". It then sorts the clone and decodes the same bytes again as a remoting
// packet.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Logging is turned off once per process, so hostile input does not flood the output.
    static bool quiet = [] {
        rtmpc_log_set_level(0);
        return true;
    }();
    (void)quiet;
    DataBuffer* buffer = databuffer_new_with_bytes(data, int32_t(size));
    AMFDecoder* decoder = amf_decoder_new(buffer);
    AMFChain* chain = amf_decode_all(decoder);
    amf_decoder_free(decoder);

    DataBuffer* encoded = amf_encode_chain(nullptr, chain);
    AMFChain* copy = amf_chain_clone(chain);
    for (int i = 1; i <= 4; ++i) {
        const char* text = nullptr;
        double number = 0;
        AMFChain* object = nullptr;
        amf_chain_get_string(copy, i, &text);
        amf_chain_get_number(copy, i, &number);
        if (amf_chain_get_object_or_ecma(copy, i, &object)) {
            amf_chain_find_string(object, "code", &text);
            amf_chain_find_compare(object, "level", "status");
        }
    }
    // Sorting can change which node is first, so copy takes the returned head before it is freed.
    copy = amf_chain_sort(copy);
    amf_chain_free(copy);
    amf_chain_free(chain);
    databuffer_release(encoded);

    // Rewinds the buffer so the packet decoder reads the input from its first byte.
    buffer->write_position = 0;
    decoder = amf_decoder_new(buffer);
    AMFChain* headers = nullptr;
    AMFChain* messages = nullptr;
    amf_packet_decode(decoder, &headers, &messages);
    amf_chain_free(headers);
    amf_chain_free(messages);
    amf_decoder_free(decoder);
    databuffer_release(buffer);
    return 0;
}
