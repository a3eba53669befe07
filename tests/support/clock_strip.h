#pragma once
// A wall-clock time painted into a picture and read back after scaling and lossy coding: the
// milliseconds since the epoch (modulo 2^40) as 40 black-or-white cells across the top of the
// picture, and under them the same 40 bits inverted. A read is accepted only when every cell is
// clearly black or white and the second row is the exact inverse of the first, so a picture caught
// half-painted or smeared by the encoder reads as nothing rather than as a wrong time.
//
// Geometry is relative to the picture: each cell is width/40 wide and width/40 tall (48 x 48 on a
// 1920x1080 screen, 32 x 32 after scaling to 1280x720). Header only.

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

namespace testing_support::clock_strip {

inline constexpr int kBits = 40;
inline constexpr std::uint64_t kMask = (std::uint64_t(1) << kBits) - 1;

struct Cell {
    int x, y, width, height;
};

// Milliseconds of the wall clock (the clock ffmpeg's -use_wallclock_as_timestamps reads), masked.
inline std::uint64_t nowMs()
{
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    return std::uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(since).count()) & kMask;
}

inline int cellSize(int pictureWidth) { return pictureWidth / kBits; }

// The whole strip (two rows): paint it black, then the white cells.
inline Cell stripArea(int pictureWidth)
{
    const int size = cellSize(pictureWidth);
    return {0, 0, size * kBits, size * 2};
}

// The cells to paint white for the value (bit 39 leftmost).
inline std::vector<Cell> whiteCells(std::uint64_t value, int pictureWidth)
{
    const int size = cellSize(pictureWidth);
    std::vector<Cell> cells;
    for (int bit = 0; bit < kBits; ++bit) {
        const bool one = (value >> (kBits - 1 - bit)) & 1;
        cells.push_back({bit * size, one ? 0 : size, size, size});
    }
    return cells;
}

// Reads the value from an 8-bit grey picture (rows top-down). Each cell is judged by the mean of
// its middle half; a mean between 64 and 192 is no answer.
inline std::optional<std::uint64_t> read(const std::uint8_t* grey, int width, int height, int stride)
{
    const int size = cellSize(width);
    if (size < 4 || height < size * 2)
        return std::nullopt;
    auto judge = [&](int cellX, int row) -> int {
        const int x0 = cellX * size + size / 4, y0 = row * size + size / 4;
        long sum = 0, count = 0;
        for (int y = y0; y < y0 + size / 2; ++y)
            for (int x = x0; x < x0 + size / 2; ++x, ++count)
                sum += grey[std::size_t(y) * std::size_t(stride) + std::size_t(x)];
        const long mean = sum / count;
        return mean >= 192 ? 1 : mean <= 64 ? 0 : -1;
    };
    std::uint64_t value = 0;
    for (int bit = 0; bit < kBits; ++bit) {
        const int top = judge(bit, 0), bottom = judge(bit, 1);
        if (top < 0 || bottom < 0 || top == bottom)
            return std::nullopt;
        value = (value << 1) | std::uint64_t(top);
    }
    return value;
}

// later - earlier in milliseconds, across the 2^40 wrap.
inline std::int64_t differenceMs(std::uint64_t later, std::uint64_t earlier)
{
    std::int64_t d = std::int64_t((later - earlier) & kMask);
    if (d >= std::int64_t(kMask / 2))
        d -= std::int64_t(kMask) + 1;
    return d;
}

} // namespace testing_support::clock_strip
