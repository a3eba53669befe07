/*
 * Turns an AudioStreamDescription into FFmpeg's sample format and channel layout and builds a
 * ready SwrContext for the AAC and PCM converters. sampleFormatOf() picks the format, layoutOf()
 * turns speakerOrder's list for a channel count into a channel mask, and makeResampler() combines
 * them. Before swr_init it sets a downmix gain limit or a mono copy matrix. Each failure frees the
 * context and returns nullptr, so a caller gets either nothing or an initialised context it must
 * free.
 */
#include "platform/audiotoolbox/resampler.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <vector>

namespace platform::audiotoolbox_detail {

namespace {

std::uint64_t maskOf(SpeakerPosition position)
{
    switch (position) {
    case SpeakerPosition::Mono:
    // Mono and FrontCenter share one bit, so a mono layout is the front centre speaker.
    case SpeakerPosition::FrontCenter: return AV_CH_FRONT_CENTER;
    case SpeakerPosition::FrontLeft: return AV_CH_FRONT_LEFT;
    case SpeakerPosition::FrontRight: return AV_CH_FRONT_RIGHT;
    case SpeakerPosition::LowFrequency: return AV_CH_LOW_FREQUENCY;
    case SpeakerPosition::BackLeft: return AV_CH_BACK_LEFT;
    case SpeakerPosition::BackRight: return AV_CH_BACK_RIGHT;
    case SpeakerPosition::BackCenter: return AV_CH_BACK_CENTER;
    case SpeakerPosition::SideLeft: return AV_CH_SIDE_LEFT;
    case SpeakerPosition::SideRight: return AV_CH_SIDE_RIGHT;
    }
    // A position with no case gives no bit; layoutOf()'s channel count check then fails.
    return 0;
}

// speakerOrder lists each count's speakers in the order of their mask bits: the mask is the layout.
bool layoutOf(int channels, AVChannelLayout* layout)
{
    const auto speakers = speakerOrder(channels);
    // No list for this channel count means no layout.
    if (speakers.empty())
        return false;
    std::uint64_t mask = 0;
    for (SpeakerPosition speaker : speakers)
        mask |= maskOf(speaker);
    // The count check rejects lists whose bits overlap or are missing, since the mask would then
    // describe fewer channels.
    return av_channel_layout_from_mask(layout, mask) == 0 && layout->nb_channels == channels;
}

} // namespace

// Float only at 32 or 64 bits; integers at 8 (unsigned), 16 or 32 bits; any other depth is NONE.
// The planar form is chosen when nonInterleaved is set.
AVSampleFormat sampleFormatOf(const AudioStreamDescription& d)
{
    if (d.format != AudioFormatID::LinearPCM)
        return AV_SAMPLE_FMT_NONE;
    if (d.isFloat && d.bitsPerChannel == 32)
        return d.nonInterleaved ? AV_SAMPLE_FMT_FLTP : AV_SAMPLE_FMT_FLT;
    if (d.isFloat && d.bitsPerChannel == 64)
        return d.nonInterleaved ? AV_SAMPLE_FMT_DBLP : AV_SAMPLE_FMT_DBL;
    if (d.isFloat)
        return AV_SAMPLE_FMT_NONE;
    switch (d.bitsPerChannel) {
    case 8: return d.nonInterleaved ? AV_SAMPLE_FMT_U8P : AV_SAMPLE_FMT_U8;
    case 16: return d.nonInterleaved ? AV_SAMPLE_FMT_S16P : AV_SAMPLE_FMT_S16;
    case 32: return d.nonInterleaved ? AV_SAMPLE_FMT_S32P : AV_SAMPLE_FMT_S32;
    default: return AV_SAMPLE_FMT_NONE;
    }
}

SwrContext* makeResampler(const AudioStreamDescription& input, int outRate, int outChannels, AVSampleFormat outFormat)
{
    const AVSampleFormat inFormat = sampleFormatOf(input);
    AVChannelLayout inLayout{}, outLayout{};
    // The input rate must lie within 1000 to 384000 Hz; the output rate is checked only against
    // 1000 here.
    if (inFormat == AV_SAMPLE_FMT_NONE || input.sampleRate < 1000 || input.sampleRate > 384000 || outRate < 1000 ||
        !layoutOf(input.channels, &inLayout) || !layoutOf(outChannels, &outLayout))
        return nullptr;
    SwrContext* swr = nullptr;
    int err = swr_alloc_set_opts2(&swr, &outLayout, outFormat, outRate, &inLayout, inFormat, int(input.sampleRate), 0,
                                  nullptr);
    // The local layouts are released whether or not allocation succeeded.
    av_channel_layout_uninit(&inLayout);
    av_channel_layout_uninit(&outLayout);
    if (err < 0 || !swr) {
        swr_free(&swr);
        return nullptr;
    }
    if (input.channels > outChannels) {
        // Mixed down at the speakers' level: each output's gains add up to 1 at most, so a sound
        // in every channel is as loud after the mix as in each channel before it.
        if (av_opt_set_double(swr, "rematrix_maxval", 1.0, 0) < 0) {
            swr_free(&swr);
            return nullptr;
        }
    }
    if (input.channels == 1 && outChannels > 1) {
        // One input channel, every output channel a full copy of it.
        const std::vector<double> matrix(std::size_t(outChannels), 1.0);
        if (swr_set_matrix(swr, matrix.data(), 1) < 0) {
            swr_free(&swr);
            return nullptr;
        }
    }
    // Initialisation applies the layouts, the gain limit and the matrix set above.
    if (swr_init(swr) < 0) {
        swr_free(&swr);
        return nullptr;
    }
    return swr;
}

} // namespace platform::audiotoolbox_detail
