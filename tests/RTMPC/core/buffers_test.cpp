// Data buffer, deque, clock and the string/URL helpers.

#include "RTMPC/core/databuffer.h"
#include "RTMPC/core/deque.h"
#include "RTMPC/core/util.h"

#include <gtest/gtest.h>

#include <chrono>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <string>

TEST(DataBuffer, CapacityZeroGrowsExactlyOnAppend)
{
    // Capacity 0 allocates no block; the first append grows it to exactly the appended length and
    // takes ownership of the new block.
    DataBuffer* b = databuffer_new(0);
    EXPECT_EQ(b->data, nullptr);
    EXPECT_EQ(b->size, 0u);
    EXPECT_EQ(b->owned, 0);
    ASSERT_EQ(databuffer_append(b, "hello", 5), 1);
    EXPECT_EQ(b->size, 5u);
    EXPECT_EQ(b->write_position, 5u);
    EXPECT_EQ(b->owned, 1);
    // Reading the bytes as a C string leaves the reported size at 5.
    EXPECT_EQ(std::string(databuffer_cstring(b)), "hello");
    EXPECT_EQ(b->size, 5u);
    databuffer_release(b);

    // With room for 16, an append of 4 leaves size, the capacity, at 16, and only write_position
    // advances.
    DataBuffer* c = databuffer_new(16);
    databuffer_append(c, "abcd", 4);
    EXPECT_EQ(c->size, 16u);
    EXPECT_EQ(c->write_position, 4u);
    databuffer_release(c);
}

TEST(DataBuffer, CloneAndViewKeepTheirOwnBytes)
{
    // The bytes are copied in at position 0, and write_position stays at 0.
    DataBuffer* b = databuffer_new_with_bytes("abc", 3);
    EXPECT_EQ(b->write_position, 0u);
    // The clone holds its own copy, so writing to b's bytes does not reach it.
    DataBuffer* copy = databuffer_clone(b);
    b->data[0] = 'x';
    EXPECT_EQ(copy->data[0], 'a');
    EXPECT_EQ(copy->write_position, 0u);

    // A view never frees the bytes it shows; growing it moves them into a block of its own.
    char bytes[4] = {'v', 'i', 'e', 'w'};
    DataBuffer* view = databuffer_new_view(bytes, 4);
    EXPECT_EQ(view->owned, 0);
    // Growing by 2 takes the 4-byte view to size 6 in a newly owned block that starts with the
    // same bytes.
    ASSERT_EQ(databuffer_grow(view, 2), 1);
    EXPECT_EQ(view->owned, 1);
    EXPECT_EQ(view->size, 6u);
    EXPECT_EQ(memcmp(view->data, "view", 4), 0);
    view->data[0] = 'X';
    EXPECT_EQ(bytes[0], 'v');
    databuffer_release(view);
    databuffer_release(copy);
    databuffer_release(b);
}

TEST(DataBuffer, RetainCountsExtraOwners)
{
    DataBuffer* b = databuffer_new(8);
    // retain_count counts extra owners beyond the creator, so after two retains and two releases
    // it is 0 and one more release is still owed.
    databuffer_retain(b);
    databuffer_retain(b);
    databuffer_release(b);
    databuffer_release(b);
    EXPECT_EQ(b->retain_count, 0u); // still alive: one owner left
    databuffer_release(b);          // frees (checked by the sanitizer build)
}

TEST(DataBuffer, ResetKeepsTheBlock)
{
    DataBuffer* b = databuffer_new_with_bytes("xyz", 3);
    uint8_t* block = b->data;
    // Reset returns the same block, sets size to 0 and zeroes the first byte.
    EXPECT_EQ(databuffer_reset(b), block);
    EXPECT_EQ(b->size, 0u);
    EXPECT_EQ(block[0], 0);
    databuffer_release(b);
}

namespace {
// Items are small integers stored as pointers; size_of reports that integer as the item's size, so
// items 3 and 4 add up to a deque size of 7.
int32_t size_of(void* item) { return int32_t(reinterpret_cast<intptr_t>(item)); }
int freed = 0;
void count_free(void*) { ++freed; }
int keep_even(void* item, void*) { return (reinterpret_cast<intptr_t>(item) % 2) == 0; }
void* identity(void* item) { return item; }
void* item(intptr_t v) { return reinterpret_cast<void*>(v); }
} // namespace

TEST(Deque, LimitsRefuseAndSetOverflowUntilARemoval)
{
    struct Case {
        int32_t maxLength, maxSize;
        intptr_t third;
        bool accepted;
    } cases[] = {
        {2, 0, 1, false},  // length limit
        {0, 10, 5, false}, // 3 + 4 + 5 > 10
        {0, 12, 5, true},  // exactly at the size limit
        {0, 0, 99, true},  // no limits
    };
    for (const auto& c : cases) {
        Deque* q = deque_new();
        q->max_length = c.maxLength;
        q->max_size = c.maxSize;
        q->item_size = size_of;
        // Items 3 and 4 always fit, so only the third push tests the limits.
        ASSERT_EQ(deque_push_back(q, item(3)), 1);
        ASSERT_EQ(deque_push_back(q, item(4)), 1);
        EXPECT_EQ(deque_push_back(q, item(c.third)), c.accepted ? 1 : 0) << c.maxLength << "/" << c.maxSize;
        EXPECT_EQ(q->overflow, c.accepted ? 0 : 1);
        // Popping an item clears a set overflow flag.
        EXPECT_EQ(deque_pop_front(q), item(3));
        EXPECT_EQ(q->overflow, 0);
        deque_free(q);
    }
}

TEST(Deque, OrderRemoveFilterAndClone)
{
    Deque* q = deque_new();
    q->item_size = size_of;
    q->item_clone = identity;
    EXPECT_EQ(deque_pop_front(q), nullptr);
    deque_push_back(q, item(2));
    deque_push_back(q, item(3));
    deque_push_front(q, item(1));
    deque_push_back(q, item(4));
    // The order is now 1, 2, 3, 4, so the size is 1+2+3+4 = 10.
    EXPECT_EQ(q->size, 10);
    EXPECT_EQ(deque_remove(q, item(42)), nullptr);
    EXPECT_EQ(deque_remove(q, item(4)), item(4)); // the tail: tail must follow
    deque_push_back(q, item(6));

    // item_clone is identity, so the clone holds the same item values and copies both length and
    // size.
    Deque* clone = deque_clone(q);
    EXPECT_EQ(clone->length, q->length);
    EXPECT_EQ(clone->size, q->size);

    freed = 0;
    q->item_free = count_free;
    // keep_even drops 1 and 3, so item_free runs twice, leaving 2 and 6 with a size of 8.
    deque_filter(q, keep_even, nullptr);
    EXPECT_EQ(freed, 2);
    EXPECT_EQ(q->length, 2);
    EXPECT_EQ(q->size, 8);
    EXPECT_EQ(deque_pop_front(q), item(2));
    EXPECT_EQ(deque_pop_front(q), item(6));
    EXPECT_EQ(q->head, nullptr);
    EXPECT_EQ(q->tail, nullptr);

    // Dropping everything leaves an empty deque that still works.
    clone->item_free = count_free;
    // Dropping every item must clear both head and tail, so that the push below starts a fresh
    // list.
    deque_filter(clone, [](void*, void*) { return 0; }, nullptr);
    EXPECT_EQ(clone->length, 0);
    EXPECT_EQ(clone->head, nullptr);
    EXPECT_EQ(clone->tail, nullptr);
    deque_push_back(clone, item(8));
    EXPECT_EQ(deque_peek_front(clone), item(8));
    deque_free(clone);
    deque_free(q);
}

TEST(Clock, StartsAtZeroAndFollowsTheOffset)
{
    uint64_t first = util_time_ms();
    EXPECT_LT(first, 1000u); // the first call in this process starts the clock
    uint64_t before = util_time_ms();
    util_time_offset_add(60000);
    // The offset is added to every later reading, so the clock jumps at least 60000 ms ahead.
    EXPECT_GE(util_time_ms(), before + 60000);
    util_time_offset_reset();
    EXPECT_LT(util_time_ms(), before + 60000);
}

// The sleep takes whole seconds too: a nanosecond field of a second or more would be refused and
// the sleep not taken at all.
TEST(Clock, SleepsOfASecondOrMoreAreTaken)
{
    const auto start = std::chrono::steady_clock::now();
    // 1005 ms is one whole second plus 5 ms, so the whole-second part of the sleep is exercised.
    util_sleep_ms(1005);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1005));
}

TEST(Url, ParsesSchemesHostsPortsAndPaths)
{
    struct Case {
        const char* url;
        int schemes;
        int ok;
        const char* scheme;
        const char* host;
        int port;
        const char* path;
    } cases[] = {
        {"rtmp://host:19350/app/x", 4, 1, "rtmp", "host", 19350, "app/x"},
        {"rtmp://host", 4, 1, "rtmp", "host", 1935, ""},
        {"rtmp://", 4, 0, nullptr, nullptr, 0, nullptr},
        {"rtmp://host/app", 3, 0, nullptr, nullptr, 0, nullptr},
        {"https://example.org/a?b", 3, 1, "https", "example.org", 443, "a?b"},
        {"http://h:abc/p", 3, 1, "http", "h", 80, "p"},   // a port that is no number keeps the default
        {"http://h:0/p", 3, 1, "http", "h", 80, "p"},
        {"http://h:2147483647/", 3, 1, "http", "h", 80, ""},
        {"rtmp://127.0.0.2/live/key?x=1", 4, 1, "rtmp", "127.0.0.2", 1935, "live/key?x=1"},
    };
    for (const auto& c : cases) {
        char* scheme = nullptr;
        char* host = nullptr;
        char* path = nullptr;
        int port = 0;
        EXPECT_EQ(util_parse_url(c.url, c.schemes, &scheme, &host, &port, &path), c.ok) << c.url;
        if (c.ok) {
            EXPECT_STREQ(scheme, c.scheme) << c.url;
            EXPECT_STREQ(host, c.host) << c.url;
            EXPECT_EQ(port, c.port) << c.url;
            EXPECT_STREQ(path, c.path) << c.url;
        }
        // The parsed strings are heap copies that the caller frees; on failure they stay null.
        free(scheme);
        free(host);
        free(path);
    }
}

TEST(Text, EncodingsAndSmallHelpers)
{
    char out[64];
    // The space and the byte 0xC3 are escaped while the tilde is kept, giving 9 characters.
    EXPECT_EQ(util_urlencode_unreserved("a b\xC3~", out, sizeof(out)), 9);
    EXPECT_STREQ(out, "a%20b%C3~");
    // "abc" needs 4 bytes with its NUL, so a 3-byte buffer returns -1.
    EXPECT_EQ(util_urlencode_unreserved("abc", out, 3), -1); // no room for the NUL
    char* enc = util_urlencode("a/b c:d-e");
    EXPECT_STREQ(enc, "a%2Fb%20c%3Ad-e");
    free(enc);
    // Each "?" becomes a three-character escape, 6 characters in all, which need 7 bytes with the
    // NUL.
    EXPECT_EQ(util_urlencode_into("??", out, 6), -1);
    EXPECT_EQ(util_urlencode_into("??", out, 7), 6);

    double w = 0, h = 0;
    EXPECT_EQ(util_parse_size("1280x720", &w, &h), 1);
    EXPECT_EQ(w, 1280);
    EXPECT_EQ(h, 720);
    for (const char* bad : {"x720", "1280x", "-1x5", "12x5x", "12 x5", ""})
        EXPECT_EQ(util_parse_size(bad, &w, &h), 0) << bad;

    char text[] = "  key = value \t";
    // Trimming removes the leading spaces and the trailing space and tab, and returns a pointer
    // into the same buffer.
    char* trimmed = util_trim(text);
    EXPECT_STREQ(trimmed, "key = value");
    // Split ends the first part in place at the separator and returns the rest; when the separator
    // is absent it returns null.
    char* value = util_split(trimmed, " = ");
    EXPECT_STREQ(trimmed, "key");
    EXPECT_STREQ(value, "value");
    EXPECT_EQ(util_split(trimmed, "#"), nullptr);

    char replaced[16];
    util_replace_string("a-b-c", replaced, sizeof(replaced), "-", "++");
    EXPECT_STREQ(replaced, "a++b++c");
    // With 5 bytes the output is cut to 4 characters plus NUL.
    util_replace_string("a-b-c", replaced, 5, "-", "++");
    EXPECT_STREQ(replaced, "a++b");

    const char hay[] = "abcabd";
    EXPECT_EQ(util_memmem(hay, 6, "abd", 3), hay + 3);
    // An empty needle, and a haystack shorter than the needle, both return null.
    EXPECT_EQ(util_memmem(hay, 6, "", 0), nullptr);
    EXPECT_EQ(util_memmem(hay, 2, "abc", 3), nullptr);

    char random[9];
    // Writes 8 lowercase hex digits plus a NUL, hence the 9-byte buffer.
    util_random_hex(random, 8);
    EXPECT_EQ(strlen(random), 8u);
    EXPECT_EQ(strspn(random, "0123456789abcdef"), 8u);
}

TEST(Text, NumbersIgnoreTheProcessLocale)
{
    // A locale with a decimal comma must not leak into texts the peers parse.
    const char* locales[] = {"de_DE.UTF-8", "fr_FR.UTF-8", "C"};
    for (const char* l : locales) {
        std::setlocale(LC_ALL, l);
        char out[32];
        // With the flag set, a whole number prints without decimals ("7") while 3.5 keeps all six
        // places.
        util_format_double(3.5, 6, true, out, sizeof(out));
        EXPECT_STREQ(out, "3.500000");
        util_format_double(7.0, 6, true, out, sizeof(out));
        EXPECT_STREQ(out, "7");
        double v = 0;
        EXPECT_EQ(util_scan_double(" 2.25xyz", &v), 1);
        EXPECT_EQ(v, 2.25);
        EXPECT_EQ(util_scan_double("abc", &v), 0);
    }
    // Resetting to "C" keeps the locales set in the loop from reaching later tests in the process.
    std::setlocale(LC_ALL, "C");
}
