/*
 * Turns linear PCM buffers into raw AAC packets. create() checks the input, opens the encoder and
 * builds the resampler, FIFO, frame and packet. convert() resamples each buffer into the FIFO and
 * encodes every full 1024-sample block, and finish() flushes the resampler, pads the rest into a
 * last block and drains the encoder. Times travel beside the samples: each input buffer leaves an
 * anchor, encodeBlock() queues the time of each block's first sample in blockTimes, and receive()
 * hands those times to packets in order.
 */
#include "platform/audiotoolbox/aac_converter.h"

#include "platform/audiotoolbox/resampler.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <deque>

namespace platform {

using audiotoolbox_detail::sampleFormatOf;

struct AacConverter::Private {
    AVCodecContext* codec = nullptr;
    SwrContext* swr = nullptr;
    AVAudioFifo* fifo = nullptr;
    AVFrame* frame = nullptr;
    AVPacket* packet = nullptr;
    std::vector<std::uint8_t*> planes;          // resampler output, one pointer a plane
    // Backing bytes for planes, resized on each call to capacity floats plus 64 bytes a channel.
    std::vector<std::vector<std::uint8_t>> store;
    // (index of a resampled sample, its time): the first sample of each input buffer.
    std::deque<std::pair<std::int64_t, MediaTime>> anchors;
    std::int64_t written = 0;  // resampled samples put into the FIFO
    std::int64_t blocks = 0;   // blocks handed to the encoder
    // Times of blocks sent to the encoder but not yet matched to a packet; the front belongs to
    // the next packet out.
    std::deque<MediaTime> blockTimes;
    // The last packet's time, continued by 1024 samples when a packet arrives with no block time
    // left.
    MediaTime lastTime;
    bool finished = false;

    ~Private()
    {
        avcodec_free_context(&codec);
        swr_free(&swr);
        if (fifo)
            av_audio_fifo_free(fifo);
        av_frame_free(&frame);
        av_packet_free(&packet);
    }

    // Uses the last anchor at or before index, because anchors are pushed in increasing index
    // order. Example at 44100 Hz: anchor (0, 1 s) and index 2048 give 46148/44100. The result is
    // invalid when no anchor precedes index or the anchor's time is invalid.
    MediaTime timeOfSample(std::int64_t index, int rate) const
    {
        const std::pair<std::int64_t, MediaTime>* anchor = nullptr;
        for (const auto& a : anchors)
            if (a.first <= index)
                anchor = &a;
        if (!anchor || !anchor->second.isValid())
            return MediaTime::invalid();
        MediaTime base = anchor->second.convertScale(rate);
        return MediaTime::make(base.value + (index - anchor->first), rate);
    }
};

AacConverter::~AacConverter() = default;

std::unique_ptr<AacConverter> AacConverter::create(const AudioStreamDescription& input, std::int32_t* status,
                                                   int outputRate, int outputChannels, std::int64_t bitRate)
{
    auto fail = [&](std::int32_t s) {
        if (status)
            *status = s;
        return nullptr;
    };
    AVSampleFormat inFormat = sampleFormatOf(input);
    // Accepted: PCM the resampler can read, 1 to 8 input channels, 1000 to 384000 Hz, and a mono
    // or stereo output.
    if (input.format != AudioFormatID::LinearPCM || inFormat == AV_SAMPLE_FMT_NONE || input.channels <= 0 ||
        input.channels > 8 || input.sampleRate < 1000 || input.sampleRate > 384000 || outputChannels < 1 ||
        outputChannels > 2)
        return fail(kAacConverterBadFormat);
    // The encoder's statistics lines are not ours to print; errors still are.
    if (av_log_get_level() > AV_LOG_ERROR)
        av_log_set_level(AV_LOG_ERROR);
    const AVCodec* codec = avcodec_find_encoder_by_name("aac");
    if (!codec)
        return fail(kAacConverterNoEncoder);
    std::unique_ptr<AacConverter> c(new AacConverter);
    c->input_ = input;
    c->outputRate_ = outputRate;
    c->outputChannels_ = outputChannels;
    // p_ exists before the failures below, so returning nullptr destroys c and ~Private frees
    // whatever was already allocated.
    c->p_ = std::make_unique<Private>();
    Private& p = *c->p_;
    p.codec = avcodec_alloc_context3(codec);
    if (!p.codec)
        return fail(AVERROR(ENOMEM));
    p.codec->sample_rate = outputRate;
    p.codec->sample_fmt = AV_SAMPLE_FMT_FLTP;
    av_channel_layout_default(&p.codec->ch_layout, outputChannels); // mono or stereo: as speakerOrder has them
    // The default is 64 kbit/s a channel, so stereo gives 128000.
    p.codec->bit_rate = bitRate > 0 ? bitRate : 64000 * outputChannels;
    p.codec->profile = FF_PROFILE_AAC_LOW;
    // A time base of one sample makes pts a sample count; encodeBlock() sets pts to blocks * 1024.
    p.codec->time_base = AVRational{1, outputRate};
    int err = avcodec_open2(p.codec, codec, nullptr);
    if (err < 0)
        return fail(err);
    p.swr = audiotoolbox_detail::makeResampler(input, outputRate, outputChannels, AV_SAMPLE_FMT_FLTP);
    if (!p.swr)
        return fail(kAacConverterBadFormat);
    // Starts with room for 4096 samples; convert() treats a write that stores fewer samples than
    // produced as ENOMEM.
    p.fifo = av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, outputChannels, 4096);
    p.frame = av_frame_alloc();
    p.packet = av_packet_alloc();
    if (!p.fifo || !p.frame || !p.packet)
        return fail(AVERROR(ENOMEM));
    if (status)
        *status = kAacConverterOK;
    return c;
}

std::uint32_t AacConverter::maxOutputPacketSize() const
{
    // AAC-LC allows 6144 bits a channel for one 1024-sample block.
    return std::uint32_t(768 * outputChannels_);
}

std::vector<std::uint8_t> AacConverter::audioSpecificConfig() const
{
    const AVCodecContext* codec = p_->codec;
    // Empty when the encoder left no extradata after avcodec_open2.
    if (!codec->extradata || codec->extradata_size <= 0)
        return {};
    return std::vector<std::uint8_t>(codec->extradata, codec->extradata + codec->extradata_size);
}

std::int32_t AacConverter::convert(const AudioSampleBuffer& buffer, std::vector<AacPacket>& out)
{
    // The description must match the one given to create() exactly.
    if (buffer.description() != input_)
        return kAacConverterBadInput;
    return convert(buffer.data().data(), buffer.frameCount(), buffer.presentationTime(), out);
}

std::int32_t AacConverter::convert(const std::uint8_t* data, std::size_t frames, MediaTime time,
                                   std::vector<AacPacket>& out)
{
    Private& p = *p_;
    if (p.finished)
        return kAacConverterBadInput;
    if (frames == 0)
        return kAacConverterOK;
    // Input planes: one pointer for interleaved data, one a channel otherwise.
    std::vector<const std::uint8_t*> in;
    // Non-interleaved input is read as planes laid end to end, each frames * sampleBytes long.
    std::size_t sampleBytes = std::size_t(input_.bitsPerChannel / 8);
    if (input_.nonInterleaved)
        for (int ch = 0; ch < input_.channels; ++ch)
            in.push_back(data + std::size_t(ch) * frames * sampleBytes);
    else
        in.push_back(data);
    // An upper bound on the output for these frames plus what the resampler holds.
    int capacity = swr_get_out_samples(p.swr, int(frames));
    if (capacity < 0)
        return capacity;
    p.store.resize(std::size_t(outputChannels_));
    p.planes.resize(std::size_t(outputChannels_));
    for (int ch = 0; ch < outputChannels_; ++ch) {
        p.store[std::size_t(ch)].resize(std::size_t(capacity) * sizeof(float) + 64);
        p.planes[std::size_t(ch)] = p.store[std::size_t(ch)].data();
    }
    // The first resampled sample of this buffer comes after what the resampler still holds.
    std::int64_t delay = swr_get_delay(p.swr, outputRate_);
    // Example: with 4096 samples written and 32 held, this buffer's first sample becomes resampled
    // index 4128.
    p.anchors.emplace_back(p.written + delay, time);
    int produced = swr_convert(p.swr, p.planes.data(), capacity, const_cast<const std::uint8_t**>(in.data()), int(frames));
    if (produced < 0)
        return produced;
    if (produced > 0 && av_audio_fifo_write(p.fifo, reinterpret_cast<void**>(p.planes.data()), produced) < produced)
        return AVERROR(ENOMEM);
    p.written += produced;
    // Only full blocks are encoded here; the remainder waits in the FIFO for the next buffer or
    // finish().
    while (av_audio_fifo_size(p.fifo) >= 1024) {
        std::int32_t status = encodeBlock(false, out);
        if (status != kAacConverterOK)
            return status;
    }
    // Anchors no later block can need.
    std::int64_t nextBlock = p.blocks * 1024;
    // The front anchor is dropped only when the next one also lies at or before nextBlock, so
    // timeOfSample() still finds one. Example: blocks 3 gives nextBlock 3072, and anchors at 0,
    // 2000 and 4000 lose only the one at 0.
    while (p.anchors.size() > 1 && p.anchors[1].first <= nextBlock)
        p.anchors.pop_front();
    return kAacConverterOK;
}

std::int32_t AacConverter::encodeBlock(bool padded, std::vector<AacPacket>& out)
{
    Private& p = *p_;
    // The frame is reset and given new buffers for every block.
    av_frame_unref(p.frame);
    p.frame->nb_samples = 1024;
    p.frame->format = AV_SAMPLE_FMT_FLTP;
    p.frame->sample_rate = outputRate_;
    av_channel_layout_copy(&p.frame->ch_layout, &p.codec->ch_layout);
    int err = av_frame_get_buffer(p.frame, 0);
    if (err < 0)
        return err;
    int available = av_audio_fifo_size(p.fifo);
    // Fewer than 1024 samples are taken only when finish() drains the FIFO, because convert()
    // calls this only with a full block waiting.
    int take = available < 1024 ? available : 1024;
    if (take > 0 && av_audio_fifo_read(p.fifo, reinterpret_cast<void**>(p.frame->data), take) < take)
        return AVERROR(EIO);
    // A short last block is filled up with silence to 1024 samples.
    if (padded && take < 1024)
        for (int ch = 0; ch < outputChannels_; ++ch)
            std::fill(reinterpret_cast<float*>(p.frame->data[ch]) + take,
                      reinterpret_cast<float*>(p.frame->data[ch]) + 1024, 0.0f);
    p.frame->pts = p.blocks * 1024;
    // The time is queued before the frame is sent, so blockTimes stays in block order.
    p.blockTimes.push_back(p.timeOfSample(p.blocks * 1024, outputRate_));
    ++p.blocks;
    err = avcodec_send_frame(p.codec, p.frame);
    if (err < 0)
        return err;
    return receive(out);
}

std::int32_t AacConverter::receive(std::vector<AacPacket>& out)
{
    Private& p = *p_;
    // Collects every packet that is ready; EAGAIN (the encoder needs more input) and EOF (fully
    // drained) both end the loop as success.
    for (;;) {
        int err = avcodec_receive_packet(p.codec, p.packet);
        if (err == AVERROR(EAGAIN) || err == AVERROR_EOF)
            return kAacConverterOK;
        if (err < 0)
            return err;
        AacPacket packet;
        packet.data.assign(p.packet->data, p.packet->data + p.packet->size);
        if (!p.blockTimes.empty()) {
            packet.presentationTime = p.blockTimes.front();
            p.blockTimes.pop_front();
        } else if (p.lastTime.isValid()) {
            // The packet with no block left, made by the encoder's priming, follows the previous
            // one by 1024 samples; with no valid previous time the packet keeps its default time.
            packet.presentationTime = MediaTime::make(p.lastTime.convertScale(outputRate_).value + 1024, outputRate_);
        }
        p.lastTime = packet.presentationTime;
        av_packet_unref(p.packet);
        out.push_back(std::move(packet));
    }
}

std::int32_t AacConverter::finish(std::vector<AacPacket>& out)
{
    Private& p = *p_;
    // A second call sets nothing and adds no packets.
    if (p.finished)
        return kAacConverterOK;
    p.finished = true;
    // What the resampler still holds goes into the FIFO first.
    int capacity = swr_get_out_samples(p.swr, 0);
    if (capacity > 0) {
        for (int ch = 0; ch < outputChannels_; ++ch) {
            p.store[std::size_t(ch)].resize(std::size_t(capacity) * sizeof(float) + 64);
            p.planes[std::size_t(ch)] = p.store[std::size_t(ch)].data();
        }
        // Null input makes the resampler give out the samples it still holds.
        int produced = swr_convert(p.swr, p.planes.data(), capacity, nullptr, 0);
        if (produced > 0) {
            av_audio_fifo_write(p.fifo, reinterpret_cast<void**>(p.planes.data()), produced);
            p.written += produced;
        }
    }
    // Full blocks first, then at most one padded partial block.
    while (av_audio_fifo_size(p.fifo) > 0) {
        std::int32_t status = encodeBlock(true, out);
        if (status != kAacConverterOK)
            return status;
    }
    // A null frame starts the encoder's drain; EOF means it was already draining.
    int err = avcodec_send_frame(p.codec, nullptr);
    if (err < 0 && err != AVERROR_EOF)
        return err;
    // Collects the remaining packets, including the extra one from priming.
    return receive(out);
}

} // namespace platform
