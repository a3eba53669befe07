/*
 * Drives libavformat's mov muxer and a libx264 encoder behind AssetWriter. create() sets up the
 * encoder, the video stream and, when the settings ask for sound, an AAC stream whose extradata
 * comes from a converter made for an assumed float input. startWriting() opens the file and writes
 * the header. Each appended picture is converted or copied into one reused YUV 4:2:0 frame, timed
 * in 90 kHz ticks from the session start and sent to the encoder; every packet that comes out is
 * written and flushed. Sound goes through AacConverter, and its packets are stamped by a running
 * count of 1024-sample blocks. finishWriting() drains both encoders, writes the trailer and closes
 * the file.
 */
#include "platform/avfoundation/asset_writer.h"

#include "platform/audiotoolbox/aac_converter.h"
#include "platform/videotoolbox/pixel_transfer.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

namespace platform {

namespace {
// Ticks per second of the encoder's time base, so picture times are rounded to 1/90000 s.
constexpr int kTimeScale = 90000;
constexpr std::int64_t kAacBlock = 1024; // samples in one AAC packet, and the encoder's priming
} // namespace

// create() fills these in order, and a failure part way leaves the rest null; each libav free call
// below accepts a null pointer, so a half-built writer is released as well.
struct AssetWriter::Private {
    AVFormatContext* format = nullptr;
    AVCodecContext* codec = nullptr;
    AVStream* stream = nullptr;
    // One YUV 4:2:0 frame of the writer's size, made writable again and refilled for every
    // picture.
    AVFrame* frame = nullptr;
    AVPacket* packet = nullptr;
    PixelTransfer transfer;
    // The last pts sent to the encoder, in 90 kHz ticks. It starts at -1 so that a first picture
    // at pts 0 passes the increasing-time check.
    std::int64_t lastPts = -1;
    std::int64_t lastPacketPts = -1;
    // The duration given to each video packet. It is one thirtieth of a second (3000 ticks) until
    // two packets give a real interval.
    std::int64_t lastPacketDuration = kTimeScale / 30;

    AVStream* audioStream = nullptr;
    std::unique_ptr<AacConverter> audio;
    bool audioStarted = false;     // the first sound fixed the input format
    // Also the position of the next packet in the audio track: writeAudioPackets derives pts from
    // it.
    std::int64_t audioPackets = 0; // AAC packets written, priming included

    ~Private()
    {
        // The output file is closed here only while it is still open; avio_closep in finishWriting
        // leaves pb null, so a finished file is not closed twice.
        avcodec_free_context(&codec);
        if (format) {
            if (format->pb)
                avio_closep(&format->pb);
            avformat_free_context(format);
        }
        av_frame_free(&frame);
        av_packet_free(&packet);
    }
};

AssetWriter::~AssetWriter() = default;

// Validates the settings, then builds the muxer, the encoder, the video stream, the optional audio
// stream and the reusable frame, in that order. Any failure returns nullptr through fail, and the
// half-built writer is destroyed.
std::unique_ptr<AssetWriter> AssetWriter::create(const std::string& path, const Settings& settings, std::int32_t* status)
{
    auto fail = [&](std::int32_t s) {
        if (status)
            *status = s;
        return nullptr;
    };
    // Odd sizes are refused because 4:2:0 chroma planes are half the width and height. For
    // example, 641x480 fails with kAssetWriterBadPicture before anything is allocated.
    if (settings.width <= 0 || settings.height <= 0 || settings.width % 2 || settings.height % 2 ||
        settings.averageBitRate <= 0)
        return fail(kAssetWriterBadPicture);
    // Limits libav logging to errors, but never raises a level that is already lower. The setting
    // applies to the whole process.
    if (av_log_get_level() > AV_LOG_ERROR)
        av_log_set_level(AV_LOG_ERROR);
    std::unique_ptr<AssetWriter> w(new AssetWriter);
    w->path_ = path;
    w->settings_ = settings;
    w->p_ = std::make_unique<Private>();
    Private& p = *w->p_;
    // The muxer is chosen by name. The path is only recorded here; the file is opened in
    // startWriting.
    int err = avformat_alloc_output_context2(&p.format, nullptr, "mov", path.c_str());
    if (err < 0 || !p.format)
        return fail(err < 0 ? err : AVERROR(ENOMEM));
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    if (!codec)
        return fail(AVERROR_ENCODER_NOT_FOUND);
    p.codec = avcodec_alloc_context3(codec);
    if (!p.codec)
        return fail(AVERROR(ENOMEM));
    p.codec->width = settings.width;
    p.codec->height = settings.height;
    p.codec->pix_fmt = AV_PIX_FMT_YUV420P;
    p.codec->time_base = AVRational{1, kTimeScale};
    p.codec->framerate = AVRational{30, 1};
    p.codec->bit_rate = settings.averageBitRate;
    // With no B-frames, packets come out in the order the pictures went in, so packet pts follow
    // the order pictures were sent.
    p.codec->max_b_frames = 0;
    p.codec->gop_size = 90;
    p.codec->profile = FF_PROFILE_H264_BASELINE;
    p.codec->level = 31;
    p.codec->thread_count = 0;
    // The movie box needs the parameter sets apart from the pictures.
    p.codec->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    // These encoder-private options are set on priv_data before avcodec_open2, so they apply when
    // the encoder opens.
    av_opt_set(p.codec->priv_data, "preset", "veryfast", 0);
    av_opt_set(p.codec->priv_data, "tune", "zerolatency", 0);
    av_opt_set(p.codec->priv_data, "profile", "baseline", 0);
    if ((err = avcodec_open2(p.codec, codec, nullptr)) < 0)
        return fail(err);
    p.stream = avformat_new_stream(p.format, nullptr);
    if (!p.stream)
        return fail(AVERROR(ENOMEM));
    // The stream starts in the encoder's 90 kHz base. The muxer may change it in
    // avformat_write_header, which is why packets are rescaled before each write.
    p.stream->time_base = p.codec->time_base;
    // Copies the size, the profile and the global-header extradata into the stream; these exist
    // only after avcodec_open2.
    if ((err = avcodec_parameters_from_context(p.stream->codecpar, p.codec)) < 0)
        return fail(err);
    // The audio stream is created after the video one, so video takes stream index 0 and audio
    // index 1.
    if (settings.audio) {
        if ((err = w->addAudioTrack()) < 0)
            return fail(err);
    }
    p.frame = av_frame_alloc();
    p.packet = av_packet_alloc();
    if (!p.frame || !p.packet)
        return fail(AVERROR(ENOMEM));
    p.frame->width = settings.width;
    p.frame->height = settings.height;
    p.frame->format = AV_PIX_FMT_YUV420P;
    // Uses libav's default alignment. linesize may exceed the width, which both the plane copies
    // and bgraToI420 are given.
    if ((err = av_frame_get_buffer(p.frame, 0)) < 0)
        return fail(err);
    if (status)
        *status = kAssetWriterOK;
    return w;
}

// Called only from create, before the header exists. Returns 0 or a negative libav or converter
// status.
std::int32_t AssetWriter::addAudioTrack()
{
    Private& p = *p_;
    const Settings::Audio& audio = *settings_.audio;
    // The track must describe its packets before the header is written, when no sound has come
    // yet: a converter for an assumed input gives the encoder's AudioSpecificConfig, and is
    // replaced by one for the real input when the first sound differs.
    std::int32_t status = 0;
    p.audio = AacConverter::create(AudioStreamDescription::pcmFloat(audio.sampleRate, audio.channels), &status,
                                   audio.sampleRate, audio.channels, audio.bitRate);
    if (!p.audio)
        return status < 0 ? status : kAssetWriterBadSound;
    std::vector<std::uint8_t> config = p.audio->audioSpecificConfig();
    if (config.empty())
        return kAssetWriterBadSound;
    p.audioStream = avformat_new_stream(p.format, nullptr);
    if (!p.audioStream)
        return AVERROR(ENOMEM);
    AVCodecParameters* par = p.audioStream->codecpar;
    par->codec_type = AVMEDIA_TYPE_AUDIO;
    par->codec_id = AV_CODEC_ID_AAC;
    par->profile = FF_PROFILE_AAC_LOW;
    par->sample_rate = audio.sampleRate;
    // The default layout for the count, for example 2 channels become stereo. The track thus
    // declares the same count the converter encodes to.
    av_channel_layout_default(&par->ch_layout, audio.channels);
    par->bit_rate = audio.bitRate;
    // Each packet carries 1024 samples, so at 44100 Hz one lasts about 23.2 ms.
    par->frame_size = int(kAacBlock);
    // libav requires zeroed padding after extradata; extradata_size excludes it.
    par->extradata = static_cast<std::uint8_t*>(av_mallocz(config.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!par->extradata)
        return AVERROR(ENOMEM);
    std::copy(config.begin(), config.end(), par->extradata);
    par->extradata_size = int(config.size());
    // A base of one sample matches the sample counts writeAudioPackets stamps; the muxer may still
    // change it in write_header.
    p.audioStream->time_base = AVRational{1, audio.sampleRate};
    return 0;
}

std::int32_t AssetWriter::startWriting()
{
    Private& p = *p_;
    // Refuses a second start and a start after finish.
    if (started_ || finished_)
        return kAssetWriterNotStarted;
    int err = avio_open(&p.format->pb, path_.c_str(), AVIO_FLAG_WRITE);
    if (err < 0)
        return err;
    if ((err = avformat_write_header(p.format, nullptr)) < 0)
        return err;
    // The flush makes the header visible to a reader following the file at once.
    avio_flush(p.format->pb);
    started_ = true;
    return kAssetWriterOK;
}

std::int32_t AssetWriter::appendPixelBuffer(const PixelBufferRef& picture, MediaTime time)
{
    Private& p = *p_;
    if (!started_ || finished_)
        return kAssetWriterNotStarted;
    if (!picture || picture->width() != settings_.width || picture->height() != settings_.height)
        return kAssetWriterBadPicture;
    int err = av_frame_make_writable(p.frame);
    if (err < 0)
        return err;
    if (picture->format() == PixelFormat::BGRA) {
        if (!p.transfer.bgraToI420(*picture, p.frame->data, p.frame->linesize))
            return kAssetWriterBadPicture;
    } else if (picture->format() == PixelFormat::I420) {
        // Three planes, each copied row by row, because the source's bytes per row and the frame's
        // linesize may differ.
        for (std::size_t plane = 0; plane < 3; ++plane)
            av_image_copy_plane(p.frame->data[plane], p.frame->linesize[plane], picture->baseAddress(plane),
                                int(picture->bytesPerRow(plane)), picture->planeWidth(plane), picture->planeHeight(plane));
    } else {
        return kAssetWriterBadPicture;
    }
    // Without startSession the session starts at time 0. For example, a picture at 2.5 s after a
    // session start of 2 s gets pts 45000.
    MediaTime start = sessionStart_.isValid() ? sessionStart_ : MediaTime::make(0, kTimeScale);
    std::int64_t pts = time.convertScale(kTimeScale).value - start.convertScale(kTimeScale).value;
    // Equal or earlier times are pushed one tick past the last, so the encoder sees strictly
    // increasing pts. Two pictures at the same time therefore land 1/90000 s apart.
    if (pts <= p.lastPts)
        pts = p.lastPts + 1;
    p.lastPts = pts;
    p.frame->pts = pts;
    if ((err = avcodec_send_frame(p.codec, p.frame)) < 0)
        return err;
    return writePackets();
}

// Drains every packet the encoder has ready. EAGAIN (needs more input) and EOF (fully drained
// after the null frame) both end the loop as success.
std::int32_t AssetWriter::writePackets()
{
    Private& p = *p_;
    for (;;) {
        int err = avcodec_receive_packet(p.codec, p.packet);
        if (err == AVERROR(EAGAIN) || err == AVERROR_EOF)
            return kAssetWriterOK;
        if (err < 0)
            return err;
        // The muxer times every sample but the last by the next one's; the last lasts as long as
        // the interval before it, so a file of N steady pictures is N intervals long.
        if (p.lastPacketPts >= 0 && p.packet->pts > p.lastPacketPts)
            p.lastPacketDuration = p.packet->pts - p.lastPacketPts;
        p.lastPacketPts = p.packet->pts;
        // For example, packets at 0, 3000 and 9000 get durations 3000 (the default), 3000 and
        // 6000.
        p.packet->duration = p.lastPacketDuration;
        // Converts from the encoder's base to whatever base the muxer settled on.
        av_packet_rescale_ts(p.packet, p.codec->time_base, p.stream->time_base);
        p.packet->stream_index = p.stream->index;
        err = av_write_frame(p.format, p.packet);
        // The packet is reused by the next avcodec_receive_packet, so its reference is dropped
        // after each write.
        av_packet_unref(p.packet);
        if (err < 0)
            return err;
        // A reader follows the file: every picture reaches it at once.
        avio_flush(p.format->pb);
    }
}

std::int32_t AssetWriter::appendAudio(const AudioStreamDescription& description, const std::uint8_t* data,
                                      std::size_t frames)
{
    Private& p = *p_;
    if (!started_ || finished_)
        return kAssetWriterNotStarted;
    // Null data is accepted only with zero frames.
    if (!p.audio || description.format != AudioFormatID::LinearPCM || (!data && frames))
        return kAssetWriterBadSound;
    if (description != p.audio->inputDescription()) {
        // One input format a file: a converter holds samples of the old one and its priming.
        if (p.audioStarted)
            return kAssetWriterBadSound;
        const Settings::Audio& audio = *settings_.audio;
        std::int32_t status = 0;
        // The replacement is made with the same output settings as the converter whose
        // AudioSpecificConfig went into the header.
        auto converter = AacConverter::create(description, &status, audio.sampleRate, audio.channels, audio.bitRate);
        if (!converter)
            return kAssetWriterBadSound;
        p.audio = std::move(converter);
    }
    // Set even for zero frames: from here on the input format is fixed.
    p.audioStarted = true;
    std::vector<AacPacket> packets;
    // The converter's times are not used: sound is laid end to end.
    std::int32_t status = p.audio->convert(data, frames, MediaTime::make(0, settings_.audio->sampleRate), packets);
    if (status != kAacConverterOK)
        return status;
    return writeAudioPackets(packets);
}

// Each packet is copied into a fresh AVPacket, stamped by its position in the track and written.
// audioPackets grows only after a successful write, so an error leaves the count at the failed
// packet.
std::int32_t AssetWriter::writeAudioPackets(std::vector<AacPacket>& packets)
{
    Private& p = *p_;
    AVRational rate{1, settings_.audio->sampleRate};
    for (AacPacket& aac : packets) {
        AVPacket* packet = av_packet_alloc();
        if (!packet || av_new_packet(packet, int(aac.data.size())) < 0) {
            av_packet_free(&packet);
            return AVERROR(ENOMEM);
        }
        std::copy(aac.data.begin(), aac.data.end(), packet->data);
        // The first packet holds the encoder's priming: it starts one block before the session,
        // and the muxer's edit list cuts it.
        packet->pts = packet->dts = p.audioPackets * kAacBlock - kAacBlock;
        packet->duration = kAacBlock;
        // Each AAC packet decodes on its own, so every one is marked as a key packet.
        packet->flags |= AV_PKT_FLAG_KEY;
        packet->stream_index = p.audioStream->index;
        av_packet_rescale_ts(packet, rate, p.audioStream->time_base);
        int err = av_write_frame(p.format, packet);
        av_packet_free(&packet);
        if (err < 0)
            return err;
        ++p.audioPackets;
        avio_flush(p.format->pb);
    }
    return kAssetWriterOK;
}

// Marks the writer finished first, so after any failure further calls return
// kAssetWriterNotStarted. The trailer is written and the file closed whatever the drains returned;
// the first drain error is returned in place of the trailer's result.
std::int32_t AssetWriter::finishWriting()
{
    Private& p = *p_;
    if (!started_ || finished_)
        return kAssetWriterNotStarted;
    finished_ = true;
    // A null frame puts the encoder into draining; writePackets then stops at AVERROR_EOF.
    int err = avcodec_send_frame(p.codec, nullptr);
    if (err >= 0)
        err = writePackets();
    // Without any sound the converter is not flushed and the audio track stays empty.
    if (p.audioStarted) {
        // The last part block, padded, and what the encoder still holds.
        std::vector<AacPacket> packets;
        std::int32_t status = p.audio->finish(packets);
        if (status == kAacConverterOK)
            status = writeAudioPackets(packets);
        if (err >= 0 && status != kAssetWriterOK)
            err = status;
    }
    int trailer = av_write_trailer(p.format);
    avio_closep(&p.format->pb);
    return err < 0 ? err : trailer;
}

} // namespace platform
