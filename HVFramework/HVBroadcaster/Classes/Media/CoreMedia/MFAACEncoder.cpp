/*
 * Turns audio sample buffers into FLV audio frames for a destination. The shared base builds
 * frames and sends one configuration frame before the data frames. It refuses later buffers whose
 * channel count or rate differ from that declaration, and it passes already-encoded AAC packets
 * straight through. MFAACEncoder converts other input with a converter, which is rebuilt whenever
 * the input format changes, and it keeps its timestamps from going backwards. MFAACWrapper only
 * passes AAC through. The nuller processor swaps the data of AAC frames for a fixed payload.
 * Public calls take the recursive mutex; the Locked helpers and the push paths expect it already
 * held.
 */
#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/MFAACEncoder.h"

#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/MFEncoderSupport.h"
#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/MFFrameProcessors.h"
#include "HVFramework/HVFoundation/HVLogger.h"
#include "RTMPC/formats/mediaconfig.h"
#include "platform/foundation/weak_callback.h"

#include <fmt/format.h>

// ---------------------------------------------------------------------------------------------
// Shared by the encoder and the wrapper

MFFrameRef IMFAudioEncoder::makeAudioFrame(const platform::AudioStreamDescription& description, std::uint8_t packetType,
                                           const std::uint8_t* bytes, std::size_t size, std::uint64_t timestamp)
{
    // 0xAF for mono too: players take the channels and rate from the AudioSpecificConfig.
    const std::uint8_t header[2] = {0xAF, packetType};
    DataBuffer* payload = MFPayloadWithHeader(header, 2, bytes, size);
    if (!payload)
        return nullptr;
    auto frame = MFFrame::create();
    frame->setRawData(payload);
    frame->type = MFFrame::kTypeAudio;
    frame->codec = MFFrame::kCodecAAC;
    // Two or more channels map to 1 and anything fewer to 0; the sample size code is always 2.
    frame->audioChannels = description.channels >= 2 ? 1 : 0;
    frame->audioSize = 2;
    // The comparison is exact: only 44100.0 gives 12, and 48000 or 22050 give 8.
    frame->audioSampleRate = description.sampleRate == 44100.0 ? 12 : 8;
    frame->timestamp = timestamp;
    return frame;
}

MFFrameRef IMFAudioEncoder::makeConfigFrame(const platform::AudioStreamDescription& description)
{
    DataBuffer* config = databuffer_new(0);
    if (!config)
        return nullptr;
    MFFrameRef frame;
    // The config buffer is released on every path below, whether or not a frame was built;
    // configuration frames carry packet type 0x00 and timestamp 0.
    if (aac_config_build_lc(config, int(description.sampleRate), description.channels))
        frame = makeAudioFrame(description, 0x00, config->data, config->size, 0);
    databuffer_release(config);
    return frame;
}

void IMFAudioEncoder::announceFault(const std::string& message, std::int32_t status)
{
    MFReportEncoderFault(*this, message, status,
                         platform::whileAlive(weakFromThis<IMFAudioEncoder>(), [](IMFAudioEncoder& self,
                                                                                  const platform::ErrorRef& error) {
                             self.notifyListeners<IMFAudioEncoderListener>([&](IMFAudioEncoderListener& listener) {
                                 listener.audioEncoderDidFaultWithError(self, error);
                             });
                         }));
}

void IMFAudioEncoder::start()
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // running_ gates both encodeSampleBuffer methods; reset and fault paths clear it, so start()
    // is needed again after them.
    running_ = true;
}

void IMFAudioEncoder::pause()
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    running_ = false;
}

bool IMFAudioEncoder::running() const
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return running_;
}

MFFrameDestinationRef IMFAudioEncoder::destination() const
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return destination_;
}

void IMFAudioEncoder::setDestination(MFFrameDestinationRef destination)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    destination_ = std::move(destination);
}

void IMFAudioEncoder::push(const MFFrameRef& frame)
{
    // With no destination, frames are dropped silently. A null frame from a failed build is
    // skipped.
    if (frame && destination_)
        destination_->pushFrame(frame);
}

void IMFAudioEncoder::sendConfigurationOnce(const platform::AudioStreamDescription& description)
{
    // The first description declared sticks until forgetConfiguration; later calls do nothing.
    if (extraPacketSent_)
        return;
    push(makeConfigFrame(description));
    extraPacketSent_ = true;
    declared_ = description;
}

bool IMFAudioEncoder::fitsConfiguration(const platform::AudioStreamDescription& description)
{
    // Only the channel count and rate are compared, so a change of bit depth or format still fits.
    // Before anything is declared, every description fits.
    if (!extraPacketSent_ ||
        (description.channels == declared_.channels && description.sampleRate == declared_.sampleRate))
        return true;
    // The refusal is logged once per declaration, since forgetConfiguration clears the flag.
    if (!refusalLogged_) {
        refusalLogged_ = true;
        HVLog(kMFLogModule, classInfo(), 2,
              fmt::format("AAC of {} channels at {} Hz refused: the stream declared {} channels at {} Hz",
                          description.channels, description.sampleRate, declared_.channels, declared_.sampleRate));
    }
    return false;
}

void IMFAudioEncoder::forgetConfiguration()
{
    extraPacketSent_ = false;
    declared_ = platform::AudioStreamDescription{};
    refusalLogged_ = false;
}

bool IMFAudioEncoder::passThrough(const platform::AudioSampleBuffer& buffer)
{
    for (const auto& packet : buffer.packets()) {
        // An empty packet stops the loop with false, but the frames pushed before it stay sent.
        if (packet.size == 0)
            return false;
        push(makeAudioFrame(buffer.description(), 0x01, buffer.data().data() + packet.offset, packet.size,
                            MFMillisecondsSince(packet.presentationTime, baseTimeStamp_)));
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// MFAACEncoder

MFAACEncoder::~MFAACEncoder()
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // The destructor takes the lock so that it cannot interleave with an encode on another thread.
    resetLocked();
}

void MFAACEncoder::reset()
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    resetLocked();
}

void MFAACEncoder::resetLocked()
{
    running_ = false;
    forgetConfiguration();
    converter_.reset();
    maxAACPacketSize_ = 0;
    // An invalid base makes the next accepted buffer set a new time origin.
    baseTimeStamp_ = platform::MediaTime::invalid();
    lastTimestamp_ = 0;
    inputStreamDescription_ = platform::AudioStreamDescription{};
}

platform::AudioStreamDescription MFAACEncoder::inputStreamDescription() const
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return inputStreamDescription_;
}

std::uint32_t MFAACEncoder::maxAACPacketSize() const
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return maxAACPacketSize_;
}

void MFAACEncoder::handleError(const std::string& message, std::int32_t status)
{
    // This runs with the lock already held by encodeSampleBuffer. The encoder stays stopped, and
    // its input description is cleared as well.
    resetLocked(); // stopped until started again
    announceFault(message, status);
}

std::int32_t MFAACEncoder::setupConverterWithInputASBD(const platform::AudioStreamDescription& input)
{
    // The old converter is dropped first. If creation fails, converter_ stays null and the next
    // buffer is treated as a format change.
    converter_.reset();
    std::int32_t status = 0;
    auto converter = platform::AacConverter::create(input, &status, int(outputASBD().sampleRate), outputASBD().channels);
    if (!converter) {
        handleError(status == platform::kAacConverterNoEncoder ? "Cannot get encoders" : "Cannot create audio encoder",
                    status);
        return status;
    }
    maxAACPacketSize_ = converter->maxOutputPacketSize();
    converter_ = std::move(converter);
    HVLog(kMFLogModule, classInfo(), 5,
          fmt::format("audio input format: sample rate: {:6.1f}, channels: {}, bps: {}", input.sampleRate, input.channels,
                      input.bitsPerChannel));
    return 0;
}

void MFAACEncoder::pushPackets(std::vector<platform::AacPacket>& packets)
{
    // With no packets, nothing is sent, not even the configuration.
    if (packets.empty())
        return;
    sendConfigurationOnce(outputASBD());
    if (!fitsConfiguration(outputASBD())) {
        // A mismatch discards this batch instead of sending packets that the declared
        // configuration does not describe.
        packets.clear();
        return;
    }
    for (const auto& packet : packets) {
        // An empty packet is skipped here, whereas passThrough aborts on one.
        if (packet.data.empty())
            continue;
        std::uint64_t ts = MFMillisecondsSince(packet.presentationTime, baseTimeStamp_) + encoderDelay_;
        // After a format change the old converter's last packet (its priming delay) overlaps the
        // new converter's first ones by a few ms: audio times never go back.
        ts = std::max(ts, lastTimestamp_);
        // Example: the last frame went out at 1046 ms and the new converter's first packet
        // computes to 1043 ms, so it goes out at 1046.
        lastTimestamp_ = ts;
        auto frame = makeAudioFrame(outputASBD(), 0x01, packet.data.data(), packet.data.size(), ts);
        push(frame);
    }
    // Cleared so the caller's vector can be reused for the next conversion.
    packets.clear();
}

bool MFAACEncoder::encodeSampleBuffer(const platform::AudioSampleBufferRef& sampleBuffer, platform::MediaTime timestamp)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!running_ || !sampleBuffer)
        return false;
    if (!baseTimeStamp_.isValid())
        baseTimeStamp_ = timestamp;
    const auto& description = sampleBuffer->description();
    // Only AAC at exactly 44100 Hz bypasses the converter; AAC at any other rate takes the
    // conversion path below.
    if (description.format == platform::AudioFormatID::AAC && description.sampleRate == 44100.0) {
        sendConfigurationOnce(description);
        return fitsConfiguration(description) && passThrough(*sampleBuffer);
    }

    std::vector<platform::AacPacket> packets;
    const auto& current = inputStreamDescription_;
    // The first buffer, and any buffer after a failed setup, finds no converter and counts as
    // changed.
    bool changed = !converter_ || description.sampleRate != current.sampleRate || description.isFloat != current.isFloat ||
                   description.nonInterleaved != current.nonInterleaved ||
                   description.bytesPerFrame() != current.bytesPerFrame() || description.channels != current.channels ||
                   description.bitsPerChannel != current.bitsPerChannel || description.format != current.format;
    if (changed) {
        // The old converter's remainder goes out as its last packet; the time base stays.
        if (converter_)
            converter_->finish(packets);
        // The flushed remainder is timed against the same base and goes through the monotonic
        // clamp in pushPackets.
        pushPackets(packets);
        inputStreamDescription_ = description;
        // A failed setup has already called handleError, which stops the encoder, so every later
        // call returns false until start().
        if (setupConverterWithInputASBD(description) != 0)
            return false;
    }
    std::int32_t status = converter_->convert(sampleBuffer->data().data(), sampleBuffer->frameCount(), timestamp, packets);
    // Bad input stops the encoder and reports a fault. Any other non-OK status drops only this
    // buffer and leaves the encoder running.
    if (status == platform::kAacConverterBadInput) {
        handleError("Cannot get audio buffer", status);
        return false;
    }
    if (status != platform::kAacConverterOK)
        return false;
    // The configuration goes out after the first successful conversion, even if the converter gave
    // no packet yet.
    sendConfigurationOnce(outputASBD());
    pushPackets(packets);
    return true;
}

// ---------------------------------------------------------------------------------------------
// MFAACWrapper

void MFAACWrapper::reset()
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    running_ = false;
    forgetConfiguration();
    // The destination is kept across reset; only the running state, the declaration and the time
    // base start over.
    baseTimeStamp_ = platform::MediaTime::invalid();
}

bool MFAACWrapper::encodeSampleBuffer(const platform::AudioSampleBufferRef& sampleBuffer, platform::MediaTime timestamp)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!running_ || !sampleBuffer)
        return false;
    if (!baseTimeStamp_.isValid())
        baseTimeStamp_ = timestamp;
    // The wrapper declares whatever description arrives first, at any rate.
    sendConfigurationOnce(sampleBuffer->description());
    if (!fitsConfiguration(sampleBuffer->description()))
        return false;
    if (!passThrough(*sampleBuffer)) {
        // An unreadable packet: the wrapper stops until started again.
        running_ = false;
        // This has the same effect as reset(), done here under the lock already held, before
        // listeners are told.
        forgetConfiguration();
        baseTimeStamp_ = platform::MediaTime::invalid();
        announceFault("Something bad happened during wrapping an AAC frame", platform::kAacConverterBadInput);
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// MFAACNullerFrameProcessor

const std::uint8_t MFAACNullerFrameProcessor::kSilentFrame[8] = {0xAF, 0x01, 0x00, 0xC8, 0x00, 0x80, 0x23, 0x80};

MFFrameRef MFAACNullerFrameProcessor::processFrame(const MFFrameRef& frame)
{
    // A disabled processor, a null frame and any non-AAC frame pass through unchanged.
    if (disabled_ || !frame || frame->type != MFFrame::kTypeAudio || frame->codec != MFFrame::kCodecAAC)
        return frame;
    DataBuffer* payload = frame->rawData();
    // Byte 1 is the packet type that makeAudioFrame writes, and 0 marks configuration. A payload
    // that is null or shorter than 2 bytes is replaced like any other data frame.
    if (payload && payload->size >= 2 && payload->data[1] == 0)
        return frame; // the configuration passes
    // A view of the shared constant: never freed, never written.
    frame->setRawData(databuffer_new_view(kSilentFrame, sizeof kSilentFrame));
    return frame;
}
