// libFuzzer target: the movie parser's byte-level half on hostile bytes cut into chunks of any size
// (the first byte seeds the chunk sizes, and whether a refused stream is reset and fed on), and the
// avcC reader on the same bytes as a whole file.

#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/MFH264MovStream.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    std::uint32_t seed = data[0] * 2654435761u + 1;
    ++data;
    --size;
    std::size_t pictures = 0;
    MFH264MovStream stream(
        [&](DataBuffer* payload, std::int32_t, std::uint64_t) {
            ++pictures;
            databuffer_release(payload);
        },
        nullptr);
    std::size_t pos = 0;
    while (pos < size) {
        seed = seed * 1103515245u + 12345u;
        // Mostly small chunks, now and then a large one.
        std::size_t n = (seed >> 16) % 8 == 0 ? (seed >> 8) % 4096 + 1 : (seed >> 16) % 13 + 1;
        n = n < size - pos ? n : size - pos;
        if (!stream.parse(data + pos, n) && (seed & 1))
            stream.reset();
        pos += n;
    }
    auto record = MFH264MovStream::avccFromMovieBytes(data, size);
    (void)record;
    (void)pictures;
    return 0;
}
