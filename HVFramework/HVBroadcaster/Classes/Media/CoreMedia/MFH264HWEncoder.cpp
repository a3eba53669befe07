/*
 * Runs one platform H.264 compression session at a time. reinitEncoder builds it for the current
 * size and bit rate, encodePixelBuffer rebases each picture's time to the stream start and submits
 * it, and the session's callback runs onFrame. onFrame pushes one configuration frame per session
 * and then one video frame per picture into the output. Settings and session replacement run under
 * lock_, while onFrame takes only state_, so releaseSession can call completeFrames with lock_
 * held. A size must be set (setOutputResolution, or reset after one) before pictures are accepted;
 * until then encodePixelBuffer answers NO and getPixelBufferWithTime answers nullptr.
 */
#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/MFH264HWEncoder.h"

#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/MFFrameProcessors.h"
#include "HVFramework/HVFoundation/Dispatcher.h"
#include "platform/foundation/weak_callback.h"
#include "platform/videotoolbox/encoder_list.h"
#include "platform/videotoolbox/h264_bitstream.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace {

// Matches the codec name without regard to case, so "H.264" and "h.264" both count and any other
// spelling does not.
bool isH264(const std::string& name)
{
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return lower == "h.264";
}

// Steps over leading SEI units; the picture is a key frame when the unit found is an IDR slice.
bool isKeyPicture(const std::vector<std::uint8_t>& units)
{
    // units holds NAL units, each behind a 4-byte big-endian length, and only the first unit that
    // is not SEI decides. E.g. an SEI of length 10 at 0 moves pos to 14; an IDR unit there answers
    // true and a non-IDR slice answers false. An SEI whose length runs past the end, or data that
    // ends before a non-SEI unit, answers false.
    std::size_t pos = 0;
    while (pos + 5 <= units.size()) {
        std::size_t length = std::size_t(units[pos]) << 24 | std::size_t(units[pos + 1]) << 16 |
                             std::size_t(units[pos + 2]) << 8 | units[pos + 3];
        std::uint8_t type = units[pos + 4] & 0x1F;
        if (type != platform::kH264NalSEI)
            return type == platform::kH264NalIDR;
        if (length > units.size() - pos - 4)
            return false;
        pos += 4 + length;
    }
    return false;
}

} // namespace

MFH264HWEncoder::~MFH264HWEncoder()
{
    std::lock_guard<std::mutex> lock(lock_);
    releaseSession();
}

bool MFH264HWEncoder::checkForEncoder()
{
    // Any H.264 entry counts, hardware accelerated or not.
    for (const auto& entry : platform::videoEncoderList())
        if (isH264(entry.codecName))
            return true;
    return false;
}

bool MFH264HWEncoder::checkForHWEncoder()
{
    // Only the first H.264 entry decides; a later entry with ".gva" in its id is never looked at.
    for (const auto& entry : platform::videoEncoderList())
        if (isH264(entry.codecName))
            return entry.encoderID.find(".gva") != std::string::npos;
    return false;
}

bool MFH264HWEncoder::isVAAPIEncoderPresent()
{
    // Unlike checkForHWEncoder, this looks at every H.264 entry and only its hardware flag counts.
    for (const auto& entry : platform::videoEncoderList())
        if (isH264(entry.codecName) && entry.hardwareAccelerated)
            return true;
    return false;
}

void MFH264HWEncoder::releaseSession()
{
    // With no session this does nothing, so it may be called again after a release.
    if (!session_)
        return;
    // Everything still inside comes out before the session goes.
    session_->completeFrames();
    session_->invalidate();
    // The session's own drop count moves into releasedDrops_ before the session goes, so
    // droppedPictures() keeps counting across sessions.
    releasedDrops_ += session_->droppedPictures();
    session_.reset();
}

void MFH264HWEncoder::reinitEncoder()
{
    // The old session is always released first. If no encoder is present or creation fails,
    // session_ stays empty and encodePixelBuffer refuses pictures.
    releaseSession();
    if (isEncoderPresent()) {
        platform::CompressionSessionConfig config;
        config.width = outputWidth_;
        config.height = outputHeight_;
        config.averageBitRate = bitrate_;
        config.maxKeyFrameIntervalSeconds = 3;
        config.preferHardware = checkForHWEncoder();
        std::int32_t status = 0;
        std::uint32_t width = std::uint32_t(outputWidth_), height = std::uint32_t(outputHeight_);
        // The callback captures this session's size, so pictures it emits after a later size
        // change still carry the size they were encoded at. It reaches the encoder only through a
        // weak reference.
        auto session = platform::CompressionSession::create(
            config,
            platform::whileAlive(
                weakFromThis<MFH264HWEncoder>(),
                [width, height](MFH264HWEncoder& self, std::int32_t s, const platform::EncodedPicture& picture) {
                    self.onFrame(s, picture, width, height);
                }),
            &status);
        if (!session) {
            reportFault("VTCompressionSessionCreate failed", status);
        } else {
            std::printf("Setting bitrate %d\n", int(bitrate_));
            // The session's size and threads, for whoever measures what a broadcast costs.
            std::printf("H.264 session %dx%d: %s, %d threads\n", int(outputWidth_), int(outputHeight_),
                        session->encoderName().c_str(), session->encoderThreads());
            std::fflush(stdout);
            session_ = session;
            avcC_ = platform::buildAvcC(session->sps(), session->pps());
        }
    }
    // Clearing configFrame_ makes this session's first picture in onFrame send a fresh
    // configuration frame built from avcC_, and picture numbering restarts at 0.
    std::lock_guard<std::mutex> state(state_);
    configFrame_ = nullptr;
    frameIdx_ = 0;
}

void MFH264HWEncoder::reset()
{
    std::lock_guard<std::mutex> lock(lock_);
    // Clearing the start makes the next submitted picture the stream's time 0.
    startTimestamp_ = platform::MediaTime::invalid();
    prevTimestamp_ = platform::MediaTime::invalid();
    // With no size set there is nothing to build, so only the session is dropped.
    if (outputWidth_ > 0 && outputHeight_ > 0)
        reinitEncoder();
    else
        releaseSession();
}

void MFH264HWEncoder::stop(std::function<void()> completion)
{
    {
        std::lock_guard<std::mutex> lock(lock_);
        releaseSession();
    }
    // The completion is queued on the main queue only after the session is released and lock_ is
    // let go.
    if (completion)
        Dispatcher::create(platform::DispatchQueue::main(), false)->setBlock(std::move(completion));
}

void MFH264HWEncoder::setOutputResolution(std::int32_t width, std::int32_t height, std::int64_t bitrate)
{
    std::lock_guard<std::mutex> lock(lock_);
    // With the same size and a live session only the bit rate changes, and the session and its
    // configuration frame stay. A first call with no session, or a new size, builds a new session.
    if (width == outputWidth_ && height == outputHeight_ && session_) {
        bitrate_ = bitrate;
        applyBitrate();
        return;
    }
    releaseSession(); // its last pictures still carry the old size
    outputWidth_ = width;
    outputHeight_ = height;
    bitrate_ = bitrate;
    // Dropping the pool makes getPixelBufferWithTime build buffers of the new size.
    pool_.reset();
    reinitEncoder();
}

void MFH264HWEncoder::setBitrate(std::int64_t bitrate)
{
    std::lock_guard<std::mutex> lock(lock_);
    bitrate_ = bitrate;
    applyBitrate();
}

void MFH264HWEncoder::applyBitrate()
{
    // bitrate_ is already stored by the caller, so without a session the value is used when the
    // next session is built.
    if (!session_)
        return;
    std::int32_t status = session_->setAverageBitRate(bitrate_);
    if (status != platform::kCompressionOK) {
        reportFault("VTSessionSetProperty failed to set bitrate", status);
        return;
    }
    // The logged value is read back from the session, not taken from bitrate_.
    std::fprintf(stderr, "BITRATE CHANGED TO %lld\n", static_cast<long long>(session_->averageBitRate()));
}

void MFH264HWEncoder::requestKeyFrame()
{
    std::lock_guard<std::mutex> lock(lock_);
    if (session_)
        session_->requestKeyFrame();
}

bool MFH264HWEncoder::encodePixelBuffer(const platform::PixelBufferRef& pixelBuffer, platform::MediaTime timestamp)
{
    std::lock_guard<std::mutex> lock(lock_);
    if (!session_)
        return false;
    if (!startTimestamp_.isValid())
        startTimestamp_ = timestamp;
    // Rebased so that the stream starts at 0, in the finer of the two timescales.
    std::int32_t scale = std::max(timestamp.timescale, startTimestamp_.timescale);
    // Example: a start of 900 at timescale 30 (30 s) and a picture of 91000 at timescale 3000.
    // Both go to scale 3000, 91000 - 90000 = 1000, so the picture is presented at 1000/3000 s.
    platform::MediaTime presentation = platform::MediaTime::make(
        timestamp.convertScale(scale).value - startTimestamp_.convertScale(scale).value, scale);
    std::int32_t status = session_->encodeFrame(pixelBuffer, presentation);
    if (status != platform::kCompressionOK) {
        ++releasedDrops_; // taken, never queued
        reportFault("VTCompressionSessionEncodeFrame failed", status);
    }
    prevTimestamp_ = timestamp;
    // The answer is YES whenever a session exists, even if the session refused the picture.
    return true;
}

void MFH264HWEncoder::onFrame(std::int32_t status, const platform::EncodedPicture& picture, std::uint32_t width,
                              std::uint32_t height)
{
    // This runs on the session's encoder thread and never takes lock_. A failed or empty picture
    // only adds to the lost count.
    if (status != platform::kCompressionOK || picture.data.empty()) {
        ++lostPictures_;
        return;
    }
    MFFrameDestinationRef output;
    MFFrameRef config;
    bool missing = false;
    std::uint64_t index = 0;
    {
        std::lock_guard<std::mutex> state(state_);
        output = output_;
        if (!configFrame_ && !avcC_.empty()) {
            // The session's first output: its time is 0 for a new stream, the picture's time
            // after a size change.
            configFrame_ = makeConfigFrame(avcC_, width, height, MFMilliseconds(picture.presentationTime));
            config = configFrame_;
        }
        missing = !configFrame_;
        index = frameIdx_++;
    }
    // Without an avcC record the fault is reported but the picture still goes out. Otherwise the
    // configuration frame is pushed before the picture it describes.
    if (missing)
        reportFault("Unable to get AVCC from SampleBuffer", -1);
    else if (config && output)
        output->pushFrame(config);

    bool key = isKeyPicture(picture.data);
    // The same five-byte prefix as the movie parser's frames: 0x17 for a key picture, 0x27
    // otherwise, then 0x01 and three zero bytes. The units follow with their length prefixes.
    const std::uint8_t header[5] = {std::uint8_t(key ? 0x17 : 0x27), 0x01, 0x00, 0x00, 0x00};
    DataBuffer* payload = MFPayloadWithHeader(header, 5, picture.data.data(), picture.data.size());
    if (!payload) {
        ++lostPictures_;
        return;
    }
    auto frame = makeVideoFrame(payload, key ? MFFrame::kVideoKeyFrame : MFFrame::kVideoInterFrame, width, height,
                                MFMilliseconds(picture.presentationTime));
    frame->frameIndex = index;
    // With no output the frame is built and then dropped.
    if (output)
        output->pushFrame(frame);
}

// output, configFrame and frameIdx are read under state_, and the size and bit rate under lock_,
// the same lock each is written under.
MFFrameDestinationRef MFH264HWEncoder::output() const
{
    std::lock_guard<std::mutex> state(state_);
    return output_;
}

void MFH264HWEncoder::setOutput(MFFrameDestinationRef output)
{
    std::lock_guard<std::mutex> state(state_);
    output_ = std::move(output);
}

MFFrameRef MFH264HWEncoder::configFrame() const
{
    std::lock_guard<std::mutex> state(state_);
    return configFrame_;
}

std::uint64_t MFH264HWEncoder::frameIdx() const
{
    std::lock_guard<std::mutex> state(state_);
    return frameIdx_;
}

std::int32_t MFH264HWEncoder::outputWidth() const
{
    std::lock_guard<std::mutex> lock(lock_);
    return outputWidth_;
}

std::int32_t MFH264HWEncoder::outputHeight() const
{
    std::lock_guard<std::mutex> lock(lock_);
    return outputHeight_;
}

std::int64_t MFH264HWEncoder::bitrate() const
{
    std::lock_guard<std::mutex> lock(lock_);
    return bitrate_;
}

bool MFH264HWEncoder::hasSession() const
{
    std::lock_guard<std::mutex> lock(lock_);
    return session_ != nullptr;
}

std::uint64_t MFH264HWEncoder::droppedPictures() const
{
    std::lock_guard<std::mutex> lock(lock_);
    // The count adds three sources: released sessions' drops and refused submissions, failures
    // seen in onFrame, and the live session's own count.
    return releasedDrops_ + lostPictures_.load() + (session_ ? session_->droppedPictures() : 0);
}

std::string MFH264HWEncoder::sessionEncoderName() const
{
    std::lock_guard<std::mutex> lock(lock_);
    return session_ ? session_->encoderName() : std::string();
}

platform::PixelBufferRef MFH264HWEncoder::getPixelBufferWithTime(platform::MediaTime time)
{
    (void)time;
    std::lock_guard<std::mutex> lock(lock_);
    if (!session_)
        return nullptr;
    // The time is not used. The pool is made on first use at the current output size and is remade
    // only after setOutputResolution drops it.
    if (!pool_)
        pool_ = platform::PixelBufferPool::create(platform::PixelFormat::BGRA, outputWidth_, outputHeight_);
    return pool_->createPixelBuffer();
}
