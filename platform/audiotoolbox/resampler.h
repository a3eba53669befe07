#pragma once
// Internal to platform_audiotoolbox: the libswresample set-up both converters share. The channels
// of N-channel PCM are the speakers speakerOrder(N) lists; mono is copied at full level into each
// output channel (a microphone's voice does not drop by 3 dB in stereo), more channels are mixed
// down by libswresample's matrix for their speakers, normalised so that the mix is no louder than
// its loudest channel.

#include "platform/coremedia/audio_sample_buffer.h"

extern "C" {
#include <libavutil/samplefmt.h>
}

struct SwrContext;

namespace platform::audiotoolbox_detail {

// The sample format of PCM of this description; AV_SAMPLE_FMT_NONE for one libswresample does not take.
AVSampleFormat sampleFormatOf(const AudioStreamDescription& description);

// A resampler from `input` to outRate Hz, outChannels channels of outFormat; nullptr when it cannot be made.
SwrContext* makeResampler(const AudioStreamDescription& input, int outRate, int outChannels, AVSampleFormat outFormat);

} // namespace platform::audiotoolbox_detail
