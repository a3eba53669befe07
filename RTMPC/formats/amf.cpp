/*
 * Reads and writes AMF0 values as linked chains of keyed nodes, and provides builders, accessors,
 * cloning, sorting and freeing for those chains. A decoder reads its DataBuffer at write_position,
 * one marker-tagged value at a time, and recurses into objects and arrays. Every object, ECMA
 * array, strict array and typed object is listed as a reference target before its body is read, so
 * a later reference marker is answered with a deep copy of that target. Nesting depth and a budget
 * derived from the input size bound how much one message can make the decoder build. Encoders
 * append to a DataBuffer, create one when given null, and return null once an append fails;
 * builders take ownership of the value or body passed in, even when they fail.
 */
#include "RTMPC/formats/amf.h"

#include "RTMPC/core/rtmpc.h"
#include "RTMPC/core/util.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

// ---- reading ----

bool need(AMFDecoder* d, uint32_t n)
{
    // The decoder reads through write_position: each successful read moves it past what it
    // consumed, and a failed check moves nothing. The sum is taken in 64 bits so the position plus
    // n cannot wrap around and pass.
    return uint64_t(d->source->write_position) + n <= d->source->size;
}

bool read_u8(AMFDecoder* d, uint8_t* out)
{
    if (!need(d, 1))
        return false;
    *out = d->source->data[d->source->write_position++];
    return true;
}

// Reads an n-byte big-endian unsigned number.
bool read_big_endian(AMFDecoder* d, uint32_t n, uint64_t* out)
{
    // Short input fails before anything is consumed. Example: bytes 01 02 with n = 2 give (1 << 8)
    // | 2 = 258.
    if (!need(d, n))
        return false;
    const uint8_t* p = d->source->data + d->source->write_position;
    uint64_t value = 0;
    for (uint32_t i = 0; i < n; ++i)
        value = (value << 8) | p[i];
    *out = value;
    d->source->write_position += n;
    return true;
}

bool read_u16(AMFDecoder* d, uint32_t* out)
{
    uint64_t value = 0;
    if (!read_big_endian(d, 2, &value))
        return false;
    *out = uint32_t(value);
    return true;
}

bool read_u32(AMFDecoder* d, uint32_t* out)
{
    uint64_t value = 0;
    if (!read_big_endian(d, 4, &value))
        return false;
    *out = uint32_t(value);
    return true;
}

bool read_double(AMFDecoder* d, double* out)
{
    uint64_t bits = 0;
    if (!read_big_endian(d, 8, &bits))
        return false;
    // The bytes are assembled most significant first into an integer before the copy, so the
    // double gets the wire's bit pattern whatever the host's byte order.
    memcpy(out, &bits, 8);
    return true;
}

bool read_bytes_string(AMFDecoder* d, uint32_t n, char** out)
{
    if (!need(d, n))
        return false;
    // One extra byte holds the terminating NUL, so a zero length still gives an allocated empty
    // string; NUL bytes inside the text are kept but end it for C string users.
    char* s = static_cast<char*>(malloc(size_t(n) + 1));
    if (!s)
        return false;
    memcpy(s, d->source->data + d->source->write_position, n);
    s[n] = '\0';
    d->source->write_position += n;
    *out = s;
    return true;
}

bool read_short_string(AMFDecoder* d, char** out)
{
    uint32_t n;
    // The length prefix is 16 bits, so a short string carries at most 65535 bytes.
    return read_u16(d, &n) && read_bytes_string(d, n, out);
}

bool read_long_string(AMFDecoder* d, char** out)
{
    uint32_t n;
    return read_u32(d, &n) && read_bytes_string(d, n, out);
}

bool add_reference(AMFDecoder* d, AMFValue* v)
{
    // The table starts at 16 entries and doubles; a failed realloc leaves the old table and count
    // as they were, and the caller fails the value. Entries are borrowed pointers into the tree
    // being built.
    if (d->reference_count == d->reference_capacity) {
        int32_t cap = d->reference_capacity ? d->reference_capacity * 2 : 16;
        auto* grown = static_cast<AMFValue**>(realloc(d->references, size_t(cap) * sizeof(AMFValue*)));
        if (!grown)
            return false;
        d->references = grown;
        d->reference_capacity = cap;
    }
    d->references[d->reference_count++] = v;
    return true;
}

bool spend(AMFDecoder* d, int64_t n)
{
    // The budget only decreases, so once it is negative every later spend fails too.
    d->budget -= n;
    return d->budget >= 0;
}

int64_t chain_weight(const AMFChain* c, int64_t limit);

int64_t value_weight(const AMFValue* v, int64_t limit)
{
    if (!v)
        return 0;
    if (v->type == AMF_OBJECT || v->type == AMF_ECMA_ARRAY || v->type == AMF_STRICT_ARRAY)
        return 1 + chain_weight(v->payload.chain, limit);
    return 1;
}

// Counts the values a clone of the chain would create: one per value plus, for containers, those
// inside. The walk stops once the count passes limit, so measuring a huge copy costs no more than
// the budget. Example: an object holding two numbers, then one number, weighs (1 + 2) + 1 = 4.
int64_t chain_weight(const AMFChain* c, int64_t limit)
{
    int64_t n = 0;
    for (; c && n <= limit; c = c->next)
        n += value_weight(c->value, limit - n);
    return n;
}

// Reads an object body into v's chain, linking each node as soon as it exists so a reference to
// the object from inside its own body sees what has been read so far.
bool read_object_body(AMFDecoder* d, AMFValue* v)
{
    char* key = nullptr;
    if (!read_short_string(d, &key)) {
        rtmpc_log("[E] Cannot read AMF object key");
        return false;
    }
    AMFChain* last = nullptr;
    for (;;) {
        // The end marker is an empty key followed by the AMF_OBJECT_END byte; an empty key
        // followed by any other byte is kept as an ordinary property with an empty name.
        if (key[0] == '\0' && need(d, 1) && d->source->data[d->source->write_position] == AMF_OBJECT_END) {
            free(key);
            d->source->write_position++;
            return true;
        }
        AMFChain* node = static_cast<AMFChain*>(calloc(1, sizeof(AMFChain)));
        if (!node) {
            free(key);
            return false;
        }
        // The node takes over the key, and key is cleared so no later path frees it a second time.
        node->key = key;
        key = nullptr;
        if (last)
            last->next = node;
        else
            v->payload.chain = node;
        last = node;
        node->value = amf_decode_value(d);
        // On failure the partly read chain stays attached to v, ending in this node with a null
        // value; the caller's amf_value_free of v releases all of it.
        if (!node->value)
            return false;
        if (!read_short_string(d, &key)) {
            rtmpc_log("[E] Cannot read AMF object key");
            return false;
        }
    }
}

bool read_strict_array(AMFDecoder* d, AMFValue* v)
{
    uint32_t count;
    if (!read_u32(d, &count))
        return false;
    // Every value takes at least one byte: a count beyond the input is a lie, not a reason to loop.
    if (count > d->source->size - d->source->write_position)
        return false;
    AMFChain* last = nullptr;
    // Items are linked before they are decoded, as in object bodies, and carry no key.
    for (uint32_t i = 0; i < count; ++i) {
        AMFChain* node = static_cast<AMFChain*>(calloc(1, sizeof(AMFChain)));
        if (!node)
            return false;
        if (last)
            last->next = node;
        else
            v->payload.chain = node;
        last = node;
        node->value = amf_decode_value(d);
        if (!node->value)
            return false;
    }
    return true;
}

// ---- writing ----

DataBuffer* put(DataBuffer* b, const void* bytes, uint32_t n)
{
    // Gives back the buffer so writes can be joined with && and !; null means the append failed.
    return databuffer_append(b, bytes, n) ? b : nullptr;
}

DataBuffer* put_u8(DataBuffer* b, uint8_t v) { return put(b, &v, 1); }

DataBuffer* put_u16(DataBuffer* b, uint32_t v)
{
    // Most significant byte first: 0x1234 goes out as 12 34.
    uint8_t p[2] = {uint8_t(v >> 8), uint8_t(v)};
    return put(b, p, 2);
}

DataBuffer* put_u32(DataBuffer* b, uint32_t v)
{
    uint8_t p[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
    return put(b, p, 4);
}

DataBuffer* put_double(DataBuffer* b, double v)
{
    uint64_t bits;
    memcpy(&bits, &v, 8);
    uint8_t p[8];
    for (int i = 0; i < 8; ++i)
        p[i] = uint8_t(bits >> (56 - 8 * i));
    return put(b, p, 8);
}

// Keys are short strings by format; longer text would make the length field lie.
DataBuffer* put_key(DataBuffer* b, const char* key)
{
    size_t n = key ? strlen(key) : 0;
    // A 70000-byte key is cut to its first 65535 bytes; a null key writes a zero length, the same
    // as an empty one.
    if (n > 0xFFFF)
        n = 0xFFFF;
    if (!put_u16(b, uint32_t(n)))
        return nullptr;
    return n ? put(b, key, uint32_t(n)) : b;
}

DataBuffer* put_object_body(DataBuffer* b, const AMFChain* chain)
{
    for (const AMFChain* c = chain; c; c = c->next) {
        if (!put_key(b, c->key))
            return nullptr;
        if (!amf_encode_value(b, c->value))
            return nullptr;
    }
    // Two zero bytes (an empty key) and then the end marker: the exact pattern read_object_body
    // stops on.
    uint8_t end[3] = {0, 0, AMF_OBJECT_END};
    return put(b, end, 3);
}

AMFChain* link(AMFChain* previous, const char* key, AMFValue* value)
{
    AMFChain* node = static_cast<AMFChain*>(calloc(1, sizeof(AMFChain)));
    // The value is freed when no node can be made, so callers never keep ownership of it after
    // calling.
    if (!node) {
        amf_value_free(value);
        return nullptr;
    }
    // Keyless nodes (strict array items, top-level values) keep a null key.
    node->key = key ? util_strdup(key) : nullptr;
    node->value = value;
    if (previous)
        previous->next = node;
    return node;
}

bool is_container(uint32_t type)
{
    return type == AMF_OBJECT || type == AMF_ECMA_ARRAY || type == AMF_STRICT_ARRAY;
}

// Maps strcmp's result onto -1, 0 or 1 so callers can test fixed values.
int clamp_compare(int r) { return r < 0 ? -1 : (r > 0 ? 1 : 0); }

} // namespace

AMFValue* amf_value_new(uint32_t type)
{
    // calloc zeroes the payload and cached text, so a new container has an empty chain and a new
    // string a null text until set.
    AMFValue* v = static_cast<AMFValue*>(calloc(1, sizeof(AMFValue)));
    if (v)
        v->type = type;
    return v;
}

AMFDecoder* amf_decoder_new(DataBuffer* buffer)
{
    AMFDecoder* d = static_cast<AMFDecoder*>(calloc(1, sizeof(AMFDecoder)));
    if (!d)
        return nullptr;
    d->source = buffer;
    // References copy whole subtrees; this bounds what a small hostile message can make us build.
    int64_t size = buffer ? int64_t(buffer->size) : 0;
    // Example: a 100-byte buffer gives 100 * 8 + 1024 = 1824 units; from 249872 bytes up the cap
    // of 2000000 applies.
    d->budget = size * 8 + 1024;
    if (d->budget > 2000000)
        d->budget = 2000000;
    return d;
}

void amf_decoder_free(AMFDecoder* decoder)
{
    if (!decoder)
        return;
    // The reference table only borrows values, so decoded trees stay with the caller after the
    // decoder is freed.
    free(decoder->references);
    free(decoder);
}

AMFValue* amf_decode_value(AMFDecoder* d)
{
    if (!d || !d->source)
        return nullptr;
    uint8_t marker;
    if (!read_u8(d, &marker))
        return nullptr;
    // The marker byte is consumed even when depth or budget refuses the value. Each value costs
    // one unit, whatever its size on the wire.
    if (d->depth >= AMF_MAX_DEPTH || !spend(d, 1))
        return nullptr;
    // The value starts typed as its wire marker; cases below change the type where the stored form
    // differs.
    AMFValue* v = amf_value_new(marker);
    if (!v)
        return nullptr;
    d->depth++;
    bool ok = true;
    // Containers register before their bodies are read, so indices follow the order in which
    // containers open, and a reference inside a body can point at the container still being
    // filled.
    if (marker == AMF_OBJECT || marker == AMF_ECMA_ARRAY || marker == AMF_STRICT_ARRAY ||
        marker == AMF_TYPED_OBJECT)
        ok = add_reference(d, v);
    if (ok) {
        switch (marker) {
        case AMF_NUMBER:
            ok = read_double(d, &v->payload.number);
            break;
        case AMF_BOOLEAN: {
            uint8_t b = 0;
            ok = read_u8(d, &b);
            // Any nonzero byte counts as true.
            v->payload.boolean = b ? 1 : 0;
            break;
        }
        case AMF_STRING:
            ok = read_short_string(d, &v->payload.string);
            break;
        case AMF_OBJECT:
            ok = read_object_body(d, v);
            break;
        case AMF_NULL:
        case AMF_UNDEFINED:
        case AMF_UNSUPPORTED:
            break;
        case AMF_REFERENCE: {
            uint32_t index;
            ok = read_u16(d, &index);
            if (!ok)
                break;
            // The index is 16 bits and must name a target already registered; only containers are
            // registered, so the target always has a chain.
            if (index >= uint32_t(d->reference_count)) {
                rtmpc_log("[!] Invalid AMF reference: %d", int(index));
                ok = false;
                break;
            }
            const AMFValue* target = d->references[index];
            // A typed object target is copied as a plain object; other targets pass their type on
            // to the copy.
            uint32_t type = target->type == AMF_TYPED_OBJECT ? uint32_t(AMF_OBJECT) : target->type;
            v->type = type;
            // The copy is charged its weight before it is made. Passing budget + 1 as the limit
            // lets counting stop as soon as the budget is proven too small: with 3 units left and
            // a target weighing 5, counting stops past 4 and spend leaves the budget negative.
            if (!spend(d, chain_weight(target->payload.chain, d->budget + 1))) {
                ok = false;
                break;
            }
            // The clone skips nodes whose value is still being decoded, so a reference from inside
            // its own object copies only what has been read so far.
            v->payload.chain = amf_chain_clone(target->payload.chain);
            break;
        }
        case AMF_ECMA_ARRAY: {
            uint32_t ignored;
            // The ECMA count is discarded; the body ends at the object end marker, whatever the
            // count says.
            ok = read_u32(d, &ignored) && read_object_body(d, v);
            break;
        }
        case AMF_STRICT_ARRAY:
            ok = read_strict_array(d, v);
            break;
        case AMF_DATE: {
            uint32_t zone;
            // A date keeps only its number; the 16-bit zone field is read and dropped.
            ok = read_double(d, &v->payload.number) && read_u16(d, &zone);
            break;
        }
        case AMF_LONG_STRING:
        case AMF_XML_DOCUMENT:
            // Long strings and XML documents are kept as ordinary strings; encoding picks the long
            // form again only for texts over 65535 bytes.
            v->type = AMF_STRING;
            ok = read_long_string(d, &v->payload.string);
            break;
        case AMF_TYPED_OBJECT: {
            char* className = nullptr;
            // The class name is read and dropped; if it cannot be read, ok stops the body from
            // being read.
            ok = read_short_string(d, &className);
            free(className);
            v->type = AMF_OBJECT;
            ok = ok && read_object_body(d, v);
            break;
        }
        default:
            rtmpc_log("[E] Unknown AMF packet type: %d", int(marker));
            ok = false;
            break;
        }
    }
    d->depth--;
    if (!ok) {
        // The value may still be listed as a reference target; later references must not see it.
        for (int32_t i = 0; i < d->reference_count; ++i) {
            if (d->references[i] == v) {
                d->reference_count = i;
                break;
            }
        }
        amf_value_free(v);
        return nullptr;
    }
    return v;
}

AMFChain* amf_decode_all(AMFDecoder* d)
{
    if (!d || !d->source)
        return nullptr;
    AMFChain* head = nullptr;
    AMFChain* last = nullptr;
    // Values follow one another until the input runs out. A failure stops the loop and what was
    // decoded so far is returned, with a log line when bytes remain. References work across
    // top-level values, since they share one decoder.
    while (d->source->write_position < d->source->size) {
        AMFValue* v = amf_decode_value(d);
        if (!v)
            break;
        last = link(last, nullptr, v);
        if (!last)
            break;
        if (!head)
            head = last;
    }
    if (d->source->write_position < d->source->size)
        rtmpc_log("[E] Malformed AMF packet");
    return head;
}

int amf_packet_decode(AMFDecoder* d, AMFChain** headers, AMFChain** messages)
{
    if (headers)
        *headers = nullptr;
    if (messages)
        *messages = nullptr;
    uint32_t version, count;
    // The version is not checked; the header count follows it.
    if (!read_u16(d, &version) || !read_u16(d, &count))
        return 0;
    AMFChain* hHead = nullptr;
    AMFChain* hLast = nullptr;
    AMFChain* mHead = nullptr;
    AMFChain* mLast = nullptr;
    bool ok = true;
    for (uint32_t i = 0; ok && i < count; ++i) {
        char* name = nullptr;
        uint8_t must;
        uint32_t len;
        // Each header is a name, a must-understand byte and a 32-bit length, both ignored; the
        // value that follows is kept under the header's name.
        ok = read_short_string(d, &name) && read_u8(d, &must) && read_u32(d, &len);
        AMFValue* v = ok ? amf_decode_value(d) : nullptr;
        ok = ok && v;
        if (ok) {
            hLast = link(hLast, name, v);
            if (!hHead)
                hHead = hLast;
        }
        free(name);
    }
    if (ok)
        ok = read_u16(d, &count);
    for (uint32_t i = 0; ok && i < count; ++i) {
        char* target = nullptr;
        char* response = nullptr;
        uint32_t len;
        // Each message has a target URI, a response URI and an ignored length; its value is kept
        // under the response URI, and the target is dropped.
        ok = read_short_string(d, &target) && read_short_string(d, &response) && read_u32(d, &len);
        AMFValue* v = ok ? amf_decode_value(d) : nullptr;
        ok = ok && v;
        if (ok) {
            mLast = link(mLast, response, v);
            if (!mHead)
                mHead = mLast;
        }
        free(target);
        free(response);
    }
    // Any failure frees both chains, so the outputs stay null as set at the start and no partial
    // result comes out.
    if (!ok) {
        amf_chain_free(hHead);
        amf_chain_free(mHead);
        return 0;
    }
    // When the caller passes null for an output, that decoded chain is freed rather than returned.
    if (headers)
        *headers = hHead;
    else
        amf_chain_free(hHead);
    if (messages)
        *messages = mHead;
    else
        amf_chain_free(mHead);
    return 1;
}

DataBuffer* amf_encode_value(DataBuffer* buffer, const AMFValue* value)
{
    // With a null buffer a new one is made; a null value writes nothing and the buffer is returned
    // as is.
    DataBuffer* b = buffer ? buffer : databuffer_new(1);
    if (!b || !value)
        return b;
    // The marker's offset is kept so the marker can be rewritten in place once the payload's form
    // is known.
    uint32_t markerAt = b->write_position;
    if (!put_u8(b, uint8_t(value->type)))
        return nullptr;
    switch (value->type) {
    case AMF_NUMBER:
        return put_double(b, value->payload.number);
    case AMF_BOOLEAN:
        return put_u8(b, value->payload.boolean ? 1 : 0);
    case AMF_STRING: {
        const char* s = value->payload.string ? value->payload.string : "";
        size_t n = strlen(s);
        if (n > 0xFFFF) {
            // Text beyond a short string's reach goes as a long string instead of a wrong length.
            b->data[markerAt] = AMF_LONG_STRING;
            return put_u32(b, uint32_t(n)) ? put(b, s, uint32_t(n)) : nullptr;
        }
        if (!put_u16(b, uint32_t(n)))
            return nullptr;
        return n ? put(b, s, uint32_t(n)) : b;
    }
    case AMF_OBJECT:
        return put_object_body(b, value->payload.chain);
    case AMF_ECMA_ARRAY:
        // An ECMA array carries its property count, then the same body as an object.
        if (!put_u32(b, uint32_t(amf_chain_length(value->payload.chain))))
            return nullptr;
        return put_object_body(b, value->payload.chain);
    case AMF_STRICT_ARRAY:
        if (!put_u32(b, uint32_t(amf_chain_length(value->payload.chain))))
            return nullptr;
        for (const AMFChain* c = value->payload.chain; c; c = c->next)
            if (!amf_encode_value(b, c->value))
                return nullptr;
        return b;
    case AMF_NULL:
        return b;
    default:
        rtmpc_log("[E] Cannot write AMF packet of type %d", int(value->type));
        // Types with no case above (undefined, date and others) go out as a bare null marker, so
        // the stream stays readable.
        b->data[markerAt] = AMF_NULL;
        return b;
    }
}

DataBuffer* amf_encode_chain(DataBuffer* buffer, const AMFChain* chain)
{
    DataBuffer* b = buffer ? buffer : databuffer_new(1);
    // Stops at the first value that fails; the null result then reaches the caller.
    for (const AMFChain* c = chain; c && b; c = c->next)
        b = amf_encode_value(b, c->value);
    return b;
}

DataBuffer* amf_packet_encode(DataBuffer* buffer, const char* targetUri, const AMFChain* chain)
{
    DataBuffer* b = buffer ? buffer : databuffer_new(1);
    if (!b)
        return nullptr;
    // Version 0, header count 0, message count 1, each as a 16-bit big-endian number.
    uint8_t head[6] = {0, 0, 0, 0, 0, 1};
    // The response URI is always "/1".
    if (!put(b, head, 6) || !put_key(b, targetUri) || !put_key(b, "/1"))
        return nullptr;
    uint32_t lengthAt = b->write_position;
    if (!put_u32(b, 0))
        return nullptr;
    // A strict array on the stack borrows the chain, so the values go out as one array without
    // copying, and nothing here frees them.
    AMFValue array{};
    array.type = AMF_STRICT_ARRAY;
    array.payload.chain = const_cast<AMFChain*>(chain);
    if (!amf_encode_value(b, &array))
        return nullptr;
    // The length runs from the start of its own four-byte field to the end of the array: an empty
    // chain writes a marker and a count, giving 4 + 5 = 9.
    uint32_t length = b->write_position - lengthAt;
    b->data[lengthAt] = uint8_t(length >> 24);
    b->data[lengthAt + 1] = uint8_t(length >> 16);
    b->data[lengthAt + 2] = uint8_t(length >> 8);
    b->data[lengthAt + 3] = uint8_t(length);
    return b;
}

AMFChain* amf_chain_append(AMFChain* previous, const char* key, AMFValue* value)
{
    // The new node follows previous when one is given and is returned, so calls can be strung
    // together; the first node returned is the chain's head.
    return link(previous, key, value);
}

AMFChain* amf_chain_number(AMFChain* previous, const char* key, double number)
{
    AMFValue* v = amf_value_new(AMF_NUMBER);
    if (!v)
        return nullptr;
    v->payload.number = number;
    return link(previous, key, v);
}

AMFChain* amf_chain_number_int(AMFChain* previous, const char* key, int32_t number)
{
    return amf_chain_number(previous, key, double(number));
}

AMFChain* amf_chain_string(AMFChain* previous, const char* key, const char* text)
{
    // A null text is logged and stored as an empty string, so the node is still made.
    if (!text) {
        rtmpc_log("[E] amf_chain_string() received NULL!");
        text = "";
    }
    AMFValue* v = amf_value_new(AMF_STRING);
    if (!v)
        return nullptr;
    v->payload.string = util_strdup(text);
    return link(previous, key, v);
}

AMFChain* amf_chain_boolean(AMFChain* previous, const char* key, int value)
{
    AMFValue* v = amf_value_new(AMF_BOOLEAN);
    if (!v)
        return nullptr;
    v->payload.boolean = value ? 1 : 0;
    return link(previous, key, v);
}

AMFChain* amf_chain_null(AMFChain* previous, const char* key)
{
    AMFValue* v = amf_value_new(AMF_NULL);
    return v ? link(previous, key, v) : nullptr;
}

namespace {
AMFChain* container(AMFChain* previous, const char* key, AMFChain* body, uint32_t type)
{
    // The body is taken over: freed here if the value cannot be made, and otherwise by link's
    // failure path through amf_value_free of the value.
    AMFValue* v = amf_value_new(type);
    if (!v) {
        amf_chain_free(body);
        return nullptr;
    }
    v->payload.chain = body;
    return link(previous, key, v);
}
} // namespace

AMFChain* amf_chain_object(AMFChain* previous, const char* key, AMFChain* body)
{
    return container(previous, key, body, AMF_OBJECT);
}

AMFChain* amf_chain_ecma_array(AMFChain* previous, const char* key, AMFChain* body)
{
    return container(previous, key, body, AMF_ECMA_ARRAY);
}

AMFChain* amf_chain_strict_array(AMFChain* previous, const char* key, AMFChain* items)
{
    return container(previous, key, items, AMF_STRICT_ARRAY);
}

// ---- conversions and accessors ----

int amf_value_number(AMFValue* v, double* out)
{
    if (!v)
        return 0;
    switch (v->type) {
    case AMF_NUMBER:
    case AMF_DATE:
        // Dates give their stored number, as numbers do.
        if (out) *out = v->payload.number;
        return 1;
    case AMF_BOOLEAN:
        if (out) *out = v->payload.boolean ? 1.0 : 0.0;
        return 1;
    case AMF_STRING:
        // Strings convert through util_scan_double: leading blanks are skipped and the longest
        // number prefix is used, so text with no number fails.
        return util_scan_double(v->payload.string, out);
    default:
        return 0;
    }
}

int amf_value_boolean(AMFValue* v, int* out)
{
    if (!v)
        return 0;
    switch (v->type) {
    case AMF_BOOLEAN:
        if (out) *out = v->payload.boolean ? 1 : 0;
        return 1;
    case AMF_NUMBER:
        if (out) *out = v->payload.number != 0.0 ? 1 : 0; // NaN counts as true
        return 1;
    case AMF_STRING: {
        int n;
        // A string must scan as an integer; any nonzero integer is true.
        if (!util_scan_int(v->payload.string, &n))
            return 0;
        if (out) *out = n != 0 ? 1 : 0;
        return 1;
    }
    default:
        return 0;
    }
}

int amf_value_string(AMFValue* v, const char** out)
{
    if (!v)
        return 0;
    if (v->type == AMF_STRING) {
        if (out) *out = v->payload.string;
        return 1;
    }
    // A cached text is returned before any type check, so once made it is reused until the value
    // is freed, and the pointer stays valid that long.
    if (v->cached) {
        if (out) *out = v->cached;
        return 1;
    }
    if (v->type == AMF_NUMBER) {
        v->cached = static_cast<char*>(calloc(32, 1));
        if (!v->cached)
            return 0;
        // Integral numbers print as integers, others with six decimals: 3.0 gives "3" and 2.5
        // gives "2.500000".
        util_format_double(v->payload.number, 6, true, v->cached, 32);
        if (out) *out = v->cached;
        return 1;
    }
    if (v->type == AMF_BOOLEAN) {
        v->cached = util_strdup(v->payload.boolean ? "1" : "0");
        if (out) *out = v->cached;
        return v->cached ? 1 : 0;
    }
    return 0;
}

AMFChain* amf_chain_at(AMFChain* chain, int index)
{
    // Positions are 1-based; 0 or a negative index picks the first node, and a position past the
    // end gives null.
    if (index < 1)
        index = 1;
    for (int i = 1; chain && i < index; ++i)
        chain = chain->next;
    return chain;
}

namespace {
AMFChain* find(AMFChain* chain, const char* key)
{
    // A null key finds nothing, keyless nodes never match, and with duplicate keys the first node
    // wins.
    if (!key)
        return nullptr;
    for (; chain; chain = chain->next)
        if (chain->key && strcmp(chain->key, key) == 0)
            return chain;
    return nullptr;
}

int get_chain_of(AMFChain* node, AMFChain** out, bool object, bool ecma, bool strict)
{
    if (!node || !node->value)
        return 0;
    uint32_t t = node->value->type;
    // The flags choose which container types are accepted; the "or_ecma" getters pass both object
    // and ECMA array.
    if ((object && t == AMF_OBJECT) || (ecma && t == AMF_ECMA_ARRAY) || (strict && t == AMF_STRICT_ARRAY)) {
        if (out) *out = node->value->payload.chain;
        return 1;
    }
    return 0;
}

int value_of(AMFChain* node, AMFValue** out)
{
    if (!node)
        return 0;
    if (out) *out = node->value;
    return 1;
}

int string_copy(AMFChain* node, char** out)
{
    const char* s;
    if (!node || !amf_value_string(node->value, &s))
        return 0;
    // The copy comes from util_strdup and belongs to the caller; a number or boolean is copied in
    // its text form.
    if (out) *out = util_strdup(s);
    return 1;
}

int compare(AMFChain* node, const char* text)
{
    const char* s;
    if (!node || !text || !amf_value_string(node->value, &s))
        return -2;
    // -2 means no node, no text or no text form; otherwise the sign of strcmp(text, value), so "a"
    // against a value of "b" gives -1.
    return clamp_compare(strcmp(text, s));
}
} // namespace

int amf_chain_get_value(AMFChain* c, int i, AMFValue** out) { return value_of(amf_chain_at(c, i), out); }
int amf_chain_get_number(AMFChain* c, int i, double* out) { AMFChain* n = amf_chain_at(c, i); return n ? amf_value_number(n->value, out) : 0; }
int amf_chain_get_boolean(AMFChain* c, int i, int* out) { AMFChain* n = amf_chain_at(c, i); return n ? amf_value_boolean(n->value, out) : 0; }
int amf_chain_get_string(AMFChain* c, int i, const char** out) { AMFChain* n = amf_chain_at(c, i); return n ? amf_value_string(n->value, out) : 0; }
int amf_chain_get_string_copy(AMFChain* c, int i, char** out) { return string_copy(amf_chain_at(c, i), out); }
int amf_chain_get_object(AMFChain* c, int i, AMFChain** out) { return get_chain_of(amf_chain_at(c, i), out, true, false, false); }
int amf_chain_get_ecma_array(AMFChain* c, int i, AMFChain** out) { return get_chain_of(amf_chain_at(c, i), out, false, true, false); }
int amf_chain_get_object_or_ecma(AMFChain* c, int i, AMFChain** out) { return get_chain_of(amf_chain_at(c, i), out, true, true, false); }
int amf_chain_get_strict_array(AMFChain* c, int i, AMFChain** out) { return get_chain_of(amf_chain_at(c, i), out, false, false, true); }
int amf_chain_compare(AMFChain* c, int i, const char* text) { return compare(amf_chain_at(c, i), text); }

int amf_chain_find_value(AMFChain* c, const char* k, AMFValue** out) { return value_of(find(c, k), out); }
int amf_chain_find_number(AMFChain* c, const char* k, double* out) { AMFChain* n = find(c, k); return n ? amf_value_number(n->value, out) : 0; }
int amf_chain_find_integer(AMFChain* c, const char* k, int64_t* out)
{
    double d;
    // NaN is refused, and the bounds lie just inside int64_t's range so the cast stays defined;
    // fractions drop toward zero, 2.9 giving 2 and -2.9 giving -2.
    if (!amf_chain_find_number(c, k, &d) || std::isnan(d))
        return 0;
    if (d > 9.2e18) d = 9.2e18;
    if (d < -9.2e18) d = -9.2e18;
    if (out) *out = int64_t(d);
    return 1;
}
int amf_chain_find_boolean(AMFChain* c, const char* k, int* out) { AMFChain* n = find(c, k); return n ? amf_value_boolean(n->value, out) : 0; }
int amf_chain_find_string(AMFChain* c, const char* k, const char** out) { AMFChain* n = find(c, k); return n ? amf_value_string(n->value, out) : 0; }
int amf_chain_find_string_copy(AMFChain* c, const char* k, char** out) { return string_copy(find(c, k), out); }
int amf_chain_find_object(AMFChain* c, const char* k, AMFChain** out) { return get_chain_of(find(c, k), out, true, false, false); }
int amf_chain_find_ecma_array(AMFChain* c, const char* k, AMFChain** out) { return get_chain_of(find(c, k), out, false, true, false); }
int amf_chain_find_object_or_ecma(AMFChain* c, const char* k, AMFChain** out) { return get_chain_of(find(c, k), out, true, true, false); }
int amf_chain_find_strict_array(AMFChain* c, const char* k, AMFChain** out) { return get_chain_of(find(c, k), out, false, false, true); }
int amf_chain_find_compare(AMFChain* c, const char* k, const char* text) { return compare(find(c, k), text); }

// ---- utilities ----

int amf_chain_length(const AMFChain* chain)
{
    int n = 0;
    for (; chain; chain = chain->next)
        ++n;
    return n;
}

AMFChain* amf_chain_last(AMFChain* chain)
{
    while (chain && chain->next)
        chain = chain->next;
    return chain;
}

AMFValue* amf_value_clone(const AMFValue* value)
{
    if (!value)
        return nullptr;
    AMFValue* v = amf_value_new(value->type);
    if (!v)
        return nullptr;
    // Strings are duplicated (a null text becomes ""), containers deep-copied and other payloads
    // copied as they are; the cached text is not carried over.
    if (value->type == AMF_STRING)
        v->payload.string = util_strdup(value->payload.string ? value->payload.string : "");
    else if (is_container(value->type))
        v->payload.chain = amf_chain_clone(value->payload.chain);
    else
        v->payload = value->payload;
    return v;
}

AMFChain* amf_chain_clone(const AMFChain* chain)
{
    AMFChain* head = nullptr;
    AMFChain* last = nullptr;
    for (; chain; chain = chain->next) {
        // A node whose value is still being decoded (a reference from inside its own object)
        // has nothing to copy yet.
        if (!chain->value)
            continue;
        AMFChain* node = link(last, chain->key, amf_value_clone(chain->value));
        // When memory runs out the copy ends early, and the shorter chain is still returned.
        if (!node)
            break;
        last = node;
        if (!head)
            head = node;
    }
    return head;
}

AMFChain* amf_chain_sort(AMFChain* chain)
{
    // Stable insertion sort: chains are short (connect parameters).
    AMFChain* sorted = nullptr;
    // Nodes are relinked, not copied; the caller must use the returned head, since the old head
    // may now sit further down.
    while (chain) {
        AMFChain* node = chain;
        chain = chain->next;
        node->next = nullptr;
        AMFChain** at = &sorted;
        while (*at) {
            const char* a = (*at)->key;
            const char* b = node->key;
            bool before;
            if (!b)
                before = a == nullptr; // keyless nodes go first, in their original order
            else
                before = !a || strcmp(a, b) <= 0;
            if (!before)
                break;
            at = &(*at)->next;
        }
        node->next = *at;
        *at = node;
    }
    return sorted;
}

int amf_chain_next_object(AMFChain** cursor, const char** key, AMFChain** out)
{
    if (!cursor || !*cursor)
        return 0;
    AMFChain* node = *cursor;
    // The cursor moves only past an object or ECMA array; at any other value the call gives 0 and
    // the cursor stays, so a loop stops at the first one.
    if (!get_chain_of(node, out, true, true, false))
        return 0;
    if (key) *key = node->key;
    *cursor = node->next;
    return 1;
}

int amf_chain_next_string(AMFChain** cursor, const char** key, const char** out)
{
    if (!cursor || !*cursor)
        return 0;
    AMFChain* node = *cursor;
    // Only stored strings qualify here; numbers and booleans are not converted to text, unlike
    // amf_value_string.
    if (!node->value || node->value->type != AMF_STRING)
        return 0;
    if (key) *key = node->key;
    if (out) *out = node->value->payload.string;
    *cursor = node->next;
    return 1;
}

void amf_value_free(AMFValue* value)
{
    if (!value)
        return;
    // Only strings and containers own payload memory; other payloads are plain values.
    if (value->type == AMF_STRING)
        free(value->payload.string);
    else if (is_container(value->type) || value->type == AMF_TYPED_OBJECT)
        amf_chain_free(value->payload.chain);
    free(value->cached);
    free(value);
}

void amf_chain_free(AMFChain* chain)
{
    while (chain) {
        // The next pointer is read before its node is freed.
        AMFChain* next = chain->next;
        free(chain->key);
        amf_value_free(chain->value);
        free(chain);
        chain = next;
    }
}

namespace {
void dump(const AMFChain* chain, int level)
{
    // Recursion stops past level 100; the indent is two spaces per level plus two, capped at 255
    // spaces.
    if (level > 100)
        return;
    char indent[256];
    int width = (level + 1) * 2;
    if (width > 255)
        width = 255;
    memset(indent, ' ', size_t(width));
    indent[width] = '\0';
    for (; chain; chain = chain->next) {
        const char* key = chain->key ? chain->key : "";
        const AMFValue* v = chain->value;
        // Nodes without a value (one still being decoded) are skipped.
        if (!v)
            continue;
        char number[64];
        switch (v->type) {
        case AMF_NUMBER:
            // Numbers always print with six decimals here, so 3 shows as "3.000000".
            util_format_double(v->payload.number, 6, false, number, sizeof(number));
            rtmpc_log("%sdouble (%s): %s", indent, key, number);
            break;
        case AMF_BOOLEAN: rtmpc_log("%sbool (%s): %d", indent, key, v->payload.boolean); break;
        case AMF_STRING: rtmpc_log("%sstring (%s): %s", indent, key, v->payload.string); break;
        case AMF_OBJECT:
            rtmpc_log("%sobject (%s)", indent, key);
            dump(v->payload.chain, level + 1);
            break;
        case AMF_NULL: rtmpc_log("%snull (%s)", indent, key); break;
        case AMF_UNDEFINED: rtmpc_log("%sundefined (%s)", indent, key); break;
        case AMF_ECMA_ARRAY:
            rtmpc_log("%smixed (%s)", indent, key);
            dump(v->payload.chain, level + 1);
            break;
        case AMF_STRICT_ARRAY:
            rtmpc_log("%sarray (%s)", indent, key);
            dump(v->payload.chain, level + 1);
            break;
        case AMF_DATE:
            util_format_double(v->payload.number, 6, false, number, sizeof(number));
            rtmpc_log("%sdate (%s): %s", indent, key, number);
            break;
        case AMF_UNSUPPORTED: rtmpc_log("%sunsupported (%s)", indent, key); break;
        default: rtmpc_log("%sunknown (%s): %d", indent, key, int(v->type)); break;
        }
    }
}
} // namespace

void amf_chain_dump(const AMFChain* chain, int level)
{
    if (level > 100)
        return;
    // The heading is logged only at the top level; any level above 100 logs nothing.
    if (level == 0)
        rtmpc_log("[.] AMF dump:");
    dump(chain, level);
}
