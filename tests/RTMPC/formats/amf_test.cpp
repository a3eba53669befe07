// AMF0: encodings against byte fixtures, decoding of every marker, conversions, and hostile input.

#include "RTMPC/formats/amf.h"
#include "tests/RTMPC/support/rtmpc_test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>

using rtmpc_test::fromHex;
using rtmpc_test::LogCapture;
using rtmpc_test::toHex;

namespace {

// Encodes into a fresh buffer (the null first argument) and returns only the bytes up to
// write_position as hex. The buffer is released here, but the chain stays with the caller.
std::string encodeHex(AMFChain* chain)
{
    DataBuffer* b = amf_encode_chain(nullptr, chain);
    std::string hex = toHex(b->data, b->write_position);
    databuffer_release(b);
    return hex;
}

// Holds a decoded chain so it is freed when the case goes out of scope, even when an ASSERT leaves
// the loop early. consumed takes the buffer's write_position after decoding.
struct Decoded {
    AMFChain* chain = nullptr;
    uint32_t consumed = 0;
    ~Decoded() { amf_chain_free(chain); }
};

void decode(const std::vector<uint8_t>& bytes, Decoded& out)
{
    // The buffer and decoder are released before returning, yet the tests read strings from
    // out.chain afterwards. They therefore rely on decoded values not pointing into the released
    // buffer.
    DataBuffer* b = databuffer_new_with_bytes(bytes.data(), int32_t(bytes.size()));
    AMFDecoder* d = amf_decoder_new(b);
    out.chain = amf_decode_all(d);
    out.consumed = b->write_position;
    amf_decoder_free(d);
    databuffer_release(b);
}

} // namespace

// The builders take the node to append after (null starts a new chain) and a key, and return the
// new node. Each case's chain is built while the table is built, and the loop frees it. The
// boolean 7 is written as 01, so any nonzero flag encodes as true.
TEST(AmfEncode, ValuesMatchTheirByteFixtures)
{
    struct Case {
        const char* name;
        AMFChain* chain;
        const char* hex;
    } cases[] = {
        {"number 1.0", amf_chain_number(nullptr, nullptr, 1.0), "003ff0000000000000"},
        {"boolean", amf_chain_boolean(nullptr, nullptr, 7), "0101"},
        {"string", amf_chain_string(nullptr, nullptr, "connect"), "020007636f6e6e656374"},
        {"null", amf_chain_null(nullptr, nullptr), "05"},
        {"empty object", amf_chain_object(nullptr, nullptr, nullptr), "03000009"},
        {"empty strict array", amf_chain_strict_array(nullptr, nullptr, nullptr), "0a00000000"},
        {"empty ECMA array", amf_chain_ecma_array(nullptr, nullptr, nullptr), "0800000000000009"},
        {"object with a null key",
         amf_chain_object(nullptr, nullptr, [] {
             // The object body is "a" = "b" followed by a keyless number. The keyless node is
             // written with a zero-length key 0000, then the number 2.0, then 000009 closes the
             // object.
             AMFChain* h = amf_chain_string(nullptr, "a", "b");
             amf_chain_number_int(h, nullptr, 2);
             return h;
         }()),
         "0300016102000162" "0000" "004000000000000000" "000009"},
        {"strict array ignores keys",
         amf_chain_strict_array(nullptr, nullptr, [] {
             // In a strict array only the count (2), the null 05 and the boolean 01 00 appear; the
             // keys "k" and "j" are never written.
             AMFChain* h = amf_chain_null(nullptr, "k");
             amf_chain_boolean(h, "j", 0);
             return h;
         }()),
         "0a00000002" "05" "0100"},
        {"ECMA array counts its nodes", amf_chain_ecma_array(nullptr, nullptr, amf_chain_null(nullptr, "x")),
         "0800000001" "000178" "05" "000009"},
    };
    // The chain is freed after comparing, because encodeHex does not take it over.
    for (auto& c : cases) {
        AMFChain* head = c.chain;
        EXPECT_EQ(encodeHex(head), c.hex) << c.name;
        amf_chain_free(head);
    }
}

// Undefined has no writer. The expected output is a null marker 05 in its place, then the number 0
// as marker 00 and eight zero bytes, plus an error line naming type 6.
TEST(AmfEncode, TypesWithoutAWriterBecomeNullAndLongTextStaysWellFormed)
{
    LogCapture log;
    AMFValue* undefinedValue = amf_value_new(AMF_UNDEFINED);
    AMFChain* chain = amf_chain_append(nullptr, nullptr, undefinedValue);
    amf_chain_number(chain, nullptr, 0);
    EXPECT_EQ(encodeHex(chain), "05" "000000000000000000");
    EXPECT_TRUE(log.contains("[E] Cannot write AMF packet of type 6"));
    amf_chain_free(chain);

    // A string beyond 65535 bytes cannot carry a 16-bit length: it goes as a long string and
    // decodes back to the same text.
    std::string big(70000, 'q');
    AMFChain* text = amf_chain_string(nullptr, nullptr, big.c_str());
    DataBuffer* b = amf_encode_chain(nullptr, text);
    // 70000 bytes do not fit a 16-bit length, so the first byte must be the long-string marker
    // rather than the short-string one.
    EXPECT_EQ(b->data[0], AMF_LONG_STRING);
    // write_position is set back to 0 so the decoder reads the buffer from its first byte. The
    // same rewind comes before every read-back of a freshly written buffer in these tests.
    b->write_position = 0;
    AMFDecoder* d = amf_decoder_new(b);
    AMFChain* back = amf_decode_all(d);
    const char* s = nullptr;
    // Chain indices count from 1, so 1 is the first and only value.
    ASSERT_EQ(amf_chain_get_string(back, 1, &s), 1);
    EXPECT_EQ(std::string(s), big);
    amf_chain_free(back);
    amf_decoder_free(d);
    databuffer_release(b);
    amf_chain_free(text);
}

// Each fixture decodes to exactly one value. Long strings and XML documents both come back as
// AMF_STRING. A date keeps only its number, and a typed object becomes a plain object without its
// class name.
TEST(AmfDecode, EveryMarkerTheCodecReads)
{
    struct Case {
        const char* name;
        const char* hex;
        uint32_t type;
        std::string text; // string form when there is one
    } cases[] = {
        {"number", "004045000000000000", AMF_NUMBER, "42"},
        {"boolean", "0100", AMF_BOOLEAN, "0"},
        {"string", "0200026869", AMF_STRING, "hi"},
        {"long string", "0c000000026869", AMF_STRING, "hi"},
        {"XML document", "0f000000033c612f", AMF_STRING, "<a/"},
        {"date loses its zone", "0b40590000000000000001", AMF_DATE, ""},
        {"typed object loses its class", "100003466f6f" "000178" "0101" "000009", AMF_OBJECT, ""},
        {"null", "05", AMF_NULL, ""},
        {"undefined", "06", AMF_UNDEFINED, ""},
        {"unsupported", "0d", AMF_UNSUPPORTED, ""},
    };
    for (const auto& c : cases) {
        Decoded d;
        decode(fromHex(c.hex), d);
        ASSERT_EQ(amf_chain_length(d.chain), 1) << c.name;
        EXPECT_EQ(d.chain->value->type, c.type) << c.name;
        const char* s = nullptr;
        // An empty text marks a case with no string form to compare, so amf_value_string is not
        // called for it.
        if (!c.text.empty()) {
            ASSERT_EQ(amf_value_string(d.chain->value, &s), 1) << c.name;
            EXPECT_EQ(std::string(s), c.text) << c.name;
        }
    }
    Decoded date;
    // The date is 0b, the double 100.0 in eight bytes, then a two-byte zone 0001 that the decoder
    // drops.
    decode(fromHex("0b40590000000000000001"), date);
    EXPECT_EQ(date.chain->value->payload.number, 100.0);
    Decoded typed;
    // A class name of length 3, the key x = true, the end 000009, then a trailing null 05. The
    // result is two top-level values with the object's body intact.
    decode(fromHex("100003466f6f000178010100000905"), typed);
    int flag = 0;
    EXPECT_EQ(amf_chain_find_boolean(typed.chain->value->payload.chain, "x", &flag), 1);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(amf_chain_length(typed.chain), 2);
}

TEST(AmfDecode, ReferencesCopyWhatTheTargetHoldsAtThatMoment)
{
    // An object {a: 1, self: <reference 0>} refers to itself while its body is being read.
    Decoded d;
    // The object is registered as reference 0 before its body is read. The "self" entry (07 0000)
    // therefore copies it with only "a" in it. The 070000 after the end marker copies the finished
    // object, which by then has both keys.
    decode(fromHex("03" "000161" "003ff0000000000000" "000473656c66" "070000" "000009" "070000"), d);
    ASSERT_EQ(amf_chain_length(d.chain), 2);
    AMFChain* self = nullptr;
    ASSERT_EQ(amf_chain_find_object(d.chain->value->payload.chain, "self", &self), 1);
    EXPECT_EQ(amf_chain_length(self), 1); // only "a" was there
    AMFChain* later = nullptr;
    ASSERT_EQ(amf_chain_get_object(d.chain, 2, &later), 1);
    EXPECT_EQ(amf_chain_length(later), 2); // the whole object by then

    LogCapture log;
    Decoded bad;
    // No object has been read yet, so reference 1 cannot resolve. The whole decode returns no
    // chain and logs the index.
    decode(fromHex("070001"), bad);
    EXPECT_EQ(bad.chain, nullptr);
    EXPECT_TRUE(log.contains("[!] Invalid AMF reference: 1"));
}

// values counts what decoding kept before the failure. For example, the string "a" survives ahead
// of a truncated number, and the null survives ahead of the movie-clip marker 04.
TEST(AmfDecode, MalformedInputFailsTheValueAndKeepsWhatCameBefore)
{
    struct Case {
        const char* name;
        const char* hex;
        int values;
        const char* line;
    } cases[] = {
        {"truncated number", "0200016100400000", 1, "[E] Malformed AMF packet"},
        {"truncated string", "02000a6162", 0, "[E] Malformed AMF packet"},
        {"movie clip", "05" "04", 1, "[E] Unknown AMF packet type: 4"},
        {"object end as a value", "09", 0, "[E] Unknown AMF packet type: 9"},
        {"record set", "0e", 0, "[E] Unknown AMF packet type: 14"},
        {"marker above 16", "11", 0, "[E] Unknown AMF packet type: 17"},
        {"object without its end", "03000161" "0101", 0, "[E] Cannot read AMF object key"},
        {"object without a key", "03", 0, "[E] Cannot read AMF object key"},
        {"strict array longer than the input", "0affffffff05", 0, "[E] Malformed AMF packet"},
    };
    for (const auto& c : cases) {
        // A fresh capture per case means the expected line must come from that case's input alone.
        LogCapture log;
        Decoded d;
        decode(fromHex(c.hex), d);
        EXPECT_EQ(amf_chain_length(d.chain), c.values) << c.name;
        EXPECT_TRUE(log.contains(c.line)) << c.name;
    }
}

TEST(AmfDecode, DeepNestingAndReferenceBombsAreBounded)
{
    // 200 nested strict arrays: refused beyond the depth cap instead of exhausting the stack.
    std::vector<uint8_t> deep;
    // Each level is 0a with count 00000001, so every array holds the next one. The null pushed
    // after the loop is the innermost value, 200 levels down.
    for (int i = 0; i < 200; ++i) {
        for (uint8_t b : {0x0a, 0x00, 0x00, 0x00, 0x01})
            deep.push_back(b);
    }
    deep.push_back(0x05);
    Decoded d;
    decode(deep, d);
    // Going past the depth cap fails the whole decode: no partial chain is returned.
    EXPECT_EQ(d.chain, nullptr);

    // Each array holds two references to the previous one: copies would double per level.
    std::vector<uint8_t> bomb = {0x0a, 0, 0, 0, 1, 0x05};
    for (int level = 1; level < 40; ++level) {
        for (uint8_t b : {0x0a, 0x00, 0x00, 0x00, 0x02, 0x07})
            bomb.push_back(b);
        // High then low byte of level - 1. For level 1 both references are 07 00 00, which points
        // at the first array.
        bomb.push_back(uint8_t((level - 1) >> 8));
        bomb.push_back(uint8_t(level - 1));
        bomb.push_back(0x07);
        bomb.push_back(uint8_t((level - 1) >> 8));
        bomb.push_back(uint8_t(level - 1));
    }
    Decoded b;
    decode(bomb, b);
    // A full decode would give 40 top-level arrays, and the last would expand to 2^39 copies of
    // the innermost null. A length under 40 shows that decoding stopped early.
    int total = amf_chain_length(b.chain);
    EXPECT_LT(total, 40); // decoding stopped once the copies ran over the budget
}

TEST(AmfAccess, ConversionsAndLookups)
{
    // Builds s="42", n=3.5, i=7, b=true, o={inner: null} and a keyless "keyless" by appending each
    // node after the one returned before it.
    AMFChain* head = amf_chain_string(nullptr, "s", "42");
    AMFChain* last = amf_chain_number(head, "n", 3.5);
    last = amf_chain_number(last, "i", 7.0);
    last = amf_chain_boolean(last, "b", 1);
    last = amf_chain_object(last, "o", amf_chain_null(nullptr, "inner"));
    amf_chain_string(last, nullptr, "keyless");

    double n = 0;
    EXPECT_EQ(amf_chain_get_number(head, 1, &n), 1);
    // get_number converts the string "42" to 42.0.
    EXPECT_EQ(n, 42.0);
    const char* s = nullptr;
    EXPECT_EQ(amf_chain_find_string(head, "n", &s), 1);
    // A fractional number becomes text with six decimals. An integral one such as 7.0, and a
    // boolean, becomes text without a decimal part.
    EXPECT_STREQ(s, "3.500000");
    EXPECT_EQ(amf_chain_find_string(head, "i", &s), 1);
    EXPECT_STREQ(s, "7");
    EXPECT_EQ(amf_chain_find_string(head, "b", &s), 1);
    EXPECT_STREQ(s, "1");
    int flag = 0;
    EXPECT_EQ(amf_chain_find_boolean(head, "s", &flag), 1);
    // The string "42" reads as true.
    EXPECT_EQ(flag, 1);
    // An object has no number form, so the lookup returns 0.
    EXPECT_EQ(amf_chain_find_number(head, "o", &n), 0);
    // "keyless" is a value, not a key, so nothing is found. A null output pointer is accepted for
    // this miss.
    EXPECT_EQ(amf_chain_find_value(head, "keyless", nullptr), 0);
    EXPECT_EQ(amf_chain_get_number(head, 0, &n), 1); // index below 1 is the first node
    // There are six nodes, so index 9 is past the end and returns 0.
    EXPECT_EQ(amf_chain_get_number(head, 9, &n), 0);
    int64_t integer = 0;
    EXPECT_EQ(amf_chain_find_integer(head, "n", &integer), 1);
    // find_integer truncates 3.5 to 3.
    EXPECT_EQ(integer, 3);
    // compare gives 0 for equal text and 1 for different text. It gives -2 when the key is missing
    // or its value is an object.
    EXPECT_EQ(amf_chain_find_compare(head, "s", "42"), 0);
    EXPECT_EQ(amf_chain_find_compare(head, "s", "5"), 1);
    EXPECT_EQ(amf_chain_find_compare(head, "o", "x"), -2);
    EXPECT_EQ(amf_chain_find_compare(head, "missing", "x"), -2);
    AMFChain* object = nullptr;
    EXPECT_EQ(amf_chain_find_object(head, "o", &object), 1);
    // An object is not an ECMA array, but the combined lookup accepts either type.
    EXPECT_EQ(amf_chain_find_ecma_array(head, "o", &object), 0);
    EXPECT_EQ(amf_chain_find_object_or_ecma(head, "o", &object), 1);
    char* copy = nullptr;
    // The copy is heap-allocated and belongs to the caller, who frees it with free().
    EXPECT_EQ(amf_chain_find_string_copy(head, "s", &copy), 1);
    EXPECT_STREQ(copy, "42");
    free(copy);

    AMFChain* clone = amf_chain_clone(head);
    // Equal encodings show the clone carries every key and value. It is freed on its own, apart
    // from head.
    EXPECT_EQ(encodeHex(clone), encodeHex(head));
    amf_chain_free(clone);
    amf_chain_free(head);
}

TEST(AmfAccess, SortPutsKeylessNodesFirstAndKeepsTies)
{
    AMFChain* head = amf_chain_string(nullptr, "b", "1");
    AMFChain* last = amf_chain_string(head, nullptr, "k1");
    last = amf_chain_string(last, "a", "2");
    last = amf_chain_string(last, "apiKey", "3");
    last = amf_chain_string(last, nullptr, "k2");
    amf_chain_string(last, "a", "4");
    // Only sorted is freed, since head need not be first after sorting.
    AMFChain* sorted = amf_chain_sort(head);
    std::string order;
    for (AMFChain* c = sorted; c; c = c->next)
        order += std::string(c->key ? c->key : "-") + "=" + c->value->payload.string + " ";
    // Keyless nodes come first in their original order (k1, k2). Keys follow in byte order, so "a"
    // < "apiKey" < "b", and the two "a" nodes keep their insertion order (2, then 4).
    EXPECT_EQ(order, "-=k1 -=k2 a=2 a=4 apiKey=3 b=1 ");
    amf_chain_free(sorted);
}

TEST(AmfAccess, DumpNamesEveryType)
{
    LogCapture log;
    AMFChain* head = amf_chain_number(nullptr, "n", 1.5);
    AMFChain* last = amf_chain_object(head, "o", amf_chain_boolean(nullptr, "b", 1));
    last = amf_chain_strict_array(last, "a", amf_chain_null(nullptr, nullptr));
    amf_chain_append(last, "u", amf_value_new(AMF_UNSUPPORTED));
    amf_chain_dump(head, 0);
    auto lines = log.lines();
    // One header line plus one line per node, six nodes in all. Children of an object or array are
    // indented two more spaces than their parent.
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[0], "[.] AMF dump:");
    EXPECT_EQ(lines[1], "  double (n): 1.500000");
    EXPECT_EQ(lines[2], "  object (o)");
    EXPECT_EQ(lines[3], "    bool (b): 1");
    EXPECT_EQ(lines[4], "  array (a)");
    EXPECT_EQ(lines[5], "    null ()");
    EXPECT_EQ(lines[6], "  unsupported (u)");
    amf_chain_free(head);
}

TEST(AmfPacket, RemotingEnvelopeRoundTrip)
{
    AMFChain* body = amf_chain_string(nullptr, nullptr, "x");
    // The first six bytes are version 0000, header count 0000 and message count 0001.
    DataBuffer* b = amf_packet_encode(nullptr, "Service.call", body);
    EXPECT_EQ(toHex(b->data, 6), "000000000001");
    b->write_position = 0;
    AMFDecoder* d = amf_decoder_new(b);
    AMFChain* headers = nullptr;
    AMFChain* messages = nullptr;
    ASSERT_EQ(amf_packet_decode(d, &headers, &messages), 1);
    EXPECT_EQ(headers, nullptr);
    ASSERT_EQ(amf_chain_length(messages), 1);
    // The single message comes back keyed "/1", with its arguments as a strict array whose first
    // item is "x".
    EXPECT_STREQ(messages->key, "/1");
    AMFChain* items = nullptr;
    ASSERT_EQ(amf_chain_get_strict_array(messages, 1, &items), 1);
    EXPECT_EQ(amf_chain_compare(items, 1, "x"), 0);
    amf_chain_free(messages);
    amf_decoder_free(d);
    databuffer_release(b);
    amf_chain_free(body);
}
