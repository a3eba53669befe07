// The AAC encoder, the wrapper and the mute processor: a sine through them into an FLV file,
// decoded back by ffmpeg (frequency, length, continuity, silence), the configuration bytes as
// ffprobe reads them, timestamps and faults.

#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/MFAACEncoder.h"
#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/MFFrameProcessors.h"
#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/MFFrameSinks.h"
#include "platform/audiotoolbox/pcm_converter.h"
#include "encoder_test_support.h"
#include "tests/HVFramework/HVBroadcaster/Classes/Media/CoreMedia/media_test_support.h"
#include "tests/support/peers.h"
#include "tests/support/pump.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

using encoder_test::decodeAudio;
using encoder_test::largestJump;
using encoder_test::peakFrequency;
using encoder_test::sine;
using platform::AudioStreamDescription;

namespace {

// Feeds `seconds` of a 1 kHz sine in buffers of `chunk` frames.
std::size_t feedSine(IMFAudioEncoder& encoder, const AudioStreamDescription& d, std::size_t chunk, double seconds,
                     std::size_t first = 0)
{
    // Counts frames, not bytes. For example, 2.0 s at 44100 Hz is 88200 frames; in 1024-frame
    // chunks that is 86 full buffers and a last one of 136.
    std::size_t total = std::size_t(seconds * d.sampleRate);
    std::size_t fed = 0;
    while (fed < total) {
        std::size_t n = std::min(chunk, total - fed);
        auto buffer = platform::AudioSampleBuffer::createPCM(
            d, sine(d, first + fed, n, 1000.0), platform::MediaTime::make(std::int64_t(first + fed), std::int32_t(d.sampleRate)));
        EXPECT_TRUE(encoder.encodeSampleBuffer(buffer));
        fed += n;
    }
    // Always equals total, since the loop stops exactly there.
    return fed;
}

// Collects every fault the encoder reports, for the test to inspect after pumping.
class FaultListener : public platform::Object, public IMFAudioEncoderListener {
    PLATFORM_OBJECT(FaultListener, platform::Object)
public:
    static std::shared_ptr<FaultListener> create() { return platform::makeObject<FaultListener>(); }
    void audioEncoderDidFaultWithError(IMFAudioEncoder&, const platform::ErrorRef& error) override { errors.push_back(error); }
    std::vector<platform::ErrorRef> errors;
};

} // namespace

TEST(MFAACEncoder, SineIntoFlvDecodesAtItsFrequencyWithTheStereoConfiguration)
{
    testing_support::TempDir dir;
    auto path = dir.path() / "sine.flv";
    auto writer = MFFlvWriter::createWithFileName(path.string());
    auto frames = std::make_shared<media_test::Collector>();
    auto encoder = MFAACEncoder::create();
    // The fork hands each frame both to the collector and to the FLV writer.
    encoder->setDestination(MFDestinationFrameFork::create(frames, writer));
    // Before start() the buffer is refused and nothing reaches the destination.
    EXPECT_FALSE(encoder->encodeSampleBuffer(platform::AudioSampleBuffer::createPCM(
        AudioStreamDescription::pcm16(44100, 2), sine(AudioStreamDescription::pcm16(44100, 2), 0, 1024, 1000),
        platform::MediaTime::make(0, 44100))))
        << "not started";
    EXPECT_TRUE(frames->frames().empty());
    encoder->start();
    feedSine(*encoder, AudioStreamDescription::pcm16(44100, 2), 1024, 2.0);
    // Closed before ffprobe and ffmpeg read the file.
    writer->close();

    auto all = frames->frames();
    ASSERT_GT(all.size(), 80u);
    // The first frame is the configuration frame at time 0; packets follow from index 1.
    EXPECT_EQ(all[0]->timestamp, 0u);
    // Packets: time of their first sample + 47 ms.
    for (std::size_t k = 1; k < 6; ++k)
        EXPECT_EQ(all[k]->timestamp, std::uint64_t((k - 1) * 1024 * 1000 / 44100) + 47) << k;
    EXPECT_EQ(all[1]->audioChannels, 1);
    EXPECT_EQ(all[1]->audioSampleRate, 12);

    // With -show_data, ffprobe prints the extradata as hex, and the search below looks for the
    // configuration bytes in that dump.
    std::string probe = testing_support::runAndCapture({"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                                                        "stream=codec_name,profile,sample_rate,channels:stream=extradata",
                                                        "-show_data", "-of", "default=nw=1", path.string()});
    EXPECT_NE(probe.find("codec_name=aac"), std::string::npos) << probe;
    EXPECT_NE(probe.find("sample_rate=44100"), std::string::npos) << probe;
    EXPECT_NE(probe.find("channels=2"), std::string::npos) << probe;
    EXPECT_NE(probe.find("1210"), std::string::npos) << "AudioSpecificConfig 12 10: " << probe;

    // ffmpeg mixes the audio to mono. Two seconds at 44100 Hz gives about 88200 samples, and the
    // frequency is measured over one second starting at sample 20000.
    auto samples = decodeAudio(path);
    ASSERT_GT(samples.size(), 80000u);
    EXPECT_NEAR(peakFrequency(samples, 20000), 1000, 5);
}

TEST(MFAACEncoder, OddBufferSizesAndRatesKeepEverySampleInOrder)
{
    struct Case {
        std::size_t chunk;
        AudioStreamDescription format;
    };
    const Case cases[] = {
        {480, AudioStreamDescription::pcm16(44100, 2)},
        {1000, AudioStreamDescription::pcmFloat(44100, 1)},
        {4096, AudioStreamDescription::pcmFloat(44100, 2, true)},
        {1000, AudioStreamDescription::pcm16(48000, 2)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("chunk " + std::to_string(c.chunk) + " rate " + std::to_string(int(c.format.sampleRate)));
        testing_support::TempDir dir;
        auto path = dir.path() / "odd.flv";
        auto writer = MFFlvWriter::createWithFileName(path.string());
        auto encoder = MFAACEncoder::create();
        encoder->setDestination(writer);
        encoder->start();
        std::size_t fed = feedSine(*encoder, c.format, c.chunk, 2.0);
        writer->close();
        auto samples = decodeAudio(path);
        // Decoded output is at 44100 Hz. For example, 96000 frames at 48000 Hz should decode to
        // about 88200 samples; the 2048 tolerance covers start-up and padding.
        double expected = double(fed) * 44100 / c.format.sampleRate;
        EXPECT_NEAR(double(samples.size()), expected, 2048);
        EXPECT_NEAR(peakFrequency(samples, 20000), 1000, 5);
        // Past the encoder's start-up, up to the last whole packet.
        EXPECT_LT(largestJump(samples, 4096, samples.size() - 2048), 0.05);
    }
}

TEST(MFAACEncoder, FormatChangeFlushesTheOldConverterAndKeepsTheTimeBase)
{
    auto frames = std::make_shared<media_test::Collector>();
    auto encoder = MFAACEncoder::create();
    encoder->setDestination(frames);
    encoder->start();
    auto mono = AudioStreamDescription::pcm16(44100, 1);
    auto stereo = AudioStreamDescription::pcm16(44100, 2);
    // The mono half covers 22050 frames, so the stereo half starts at frame 22050 and keeps one
    // continuous timeline across the format change.
    feedSine(*encoder, mono, 1500, 0.5);
    std::size_t before = frames->frames().size();
    feedSine(*encoder, stereo, 1500, 0.5, 22050);
    // The encoder has adopted the stereo format as its input.
    EXPECT_EQ(encoder->inputStreamDescription(), stereo);
    auto all = frames->frames();
    ASSERT_GT(all.size(), before + 10);
    int configs = 0;
    for (std::size_t i = 1; i < all.size(); ++i) {
        // A frame after the first whose second payload byte is 0 is counted as another
        // configuration frame; none may appear.
        configs += all[i]->dataSize() >= 2 && all[i]->rawData()->data[1] == 0;
        EXPECT_GE(all[i]->timestamp, all[i - 1]->timestamp) << i;
    }
    EXPECT_EQ(configs, 0) << "one configuration frame until the next reset";
    // The stereo part continues around 500 ms (+47), not again at 47.
    EXPECT_GE(all[before + 1]->timestamp, 500u);
    // The last timestamp is at most 1047, the end of one second plus the 47 ms offset.
    EXPECT_LE(all.back()->timestamp, 1000u + 47);

    encoder->reset();
    EXPECT_FALSE(encoder->running());
    encoder->start();
    frames = std::make_shared<media_test::Collector>();
    encoder->setDestination(frames);
    // Input times continue from 88200, yet the first packet after the reset is at 47 again.
    feedSine(*encoder, stereo, 1024, 0.1, 88200);
    ASSERT_GE(frames->frames().size(), 2u);
    EXPECT_EQ(frames->frames()[1]->timestamp, 47u) << "time restarts at each reset";
}

namespace {
// A second of a 1 kHz sine as AAC of `channels` channels made by the converter itself, starting
// at `first` (frames); its packets.
platform::AudioSampleBufferRef aacSine(int channels, std::size_t first, std::vector<platform::AacPacket>& packets)
{
    // Returns null when the converter cannot be made or fails. packets is cleared first, so it
    // holds only this second's packets.
    std::int32_t status = 0;
    auto pcm = AudioStreamDescription::pcm16(44100, channels);
    auto converter = platform::AacConverter::create(pcm, &status, 44100, channels);
    if (!converter)
        return nullptr;
    packets.clear();
    auto second = sine(pcm, first, 44100, 1000);
    // finish() flushes what convert() still holds, so every packet of the second is in `packets`.
    if (converter->convert(second.data(), 44100, platform::MediaTime::make(std::int64_t(first), 44100), packets) != 0 ||
        converter->finish(packets) != 0)
        return nullptr;
    std::vector<std::uint8_t> data;
    std::vector<platform::AudioSampleBuffer::Packet> layout;
    // Packs the packets back to back; each layout entry records its offset in data, its size and
    // its presentation time.
    for (const auto& p : packets) {
        layout.push_back({data.size(), p.data.size(), p.presentationTime});
        data.insert(data.end(), p.data.begin(), p.data.end());
    }
    return platform::AudioSampleBuffer::createAAC(AudioStreamDescription::aac(44100, channels), data, layout);
}
} // namespace

// AAC of another layout than the one the stream declared is never sent under it (a player would
// decode it as noise): stereo declared, mono refused; mono declared, stereo refused; until a reset.
TEST(MFAACEncoder, AacOfAnotherLayoutThanTheDeclaredOneIsRefused)
{
    // Both the encoder and the wrapper are checked, each with stereo then mono declared and the
    // reverse.
    for (bool wrapper : {false, true}) {
        for (const auto& [declared, other] : std::vector<std::pair<int, int>>{{2, 1}, {1, 2}}) {
            SCOPED_TRACE(std::string(wrapper ? "wrapper" : "encoder") + ", declared " + std::to_string(declared));
            IMFAudioEncoderRef encoder = wrapper ? IMFAudioEncoderRef(MFAACWrapper::create()) : MFAACEncoder::create();
            auto sink = std::make_shared<media_test::Collector>();
            encoder->setDestination(sink);
            encoder->start();
            std::vector<platform::AacPacket> packets;
            auto first = aacSine(declared, 0, packets);
            ASSERT_TRUE(first);
            ASSERT_TRUE(encoder->encodeSampleBuffer(first));
            const std::size_t sent = sink->frames().size();
            // One configuration frame plus one frame per packet.
            ASSERT_EQ(sent, packets.size() + 1);
            auto second = aacSine(other, 44100, packets);
            ASSERT_TRUE(second);
            // The other layout is refused, nothing more is sent and the encoder keeps running.
            EXPECT_FALSE(encoder->encodeSampleBuffer(second));
            EXPECT_EQ(sink->frames().size(), sent) << "frames of " << other << " channels under a configuration of "
                                                   << declared;
            EXPECT_TRUE(encoder->running());
            // A reset declares anew.
            encoder->reset();
            encoder->start();
            EXPECT_TRUE(encoder->encodeSampleBuffer(second));
            EXPECT_EQ(sink->frames().size(), sent + packets.size() + 1);
        }
    }
}

// Each microphone format to the sound's one format (44.1 kHz stereo float): the tone at its pitch
// and level in both channels (mono copied at full level, four channels mixed down, 48 kHz
// resampled), every sample out once the converter is finished, and the times continuous.
TEST(PcmConverter, EveryMicrophoneFormatBecomesStereoAt44100WithoutLosingSound)
{
    const auto output = AudioStreamDescription::pcmFloat(44100, 2);
    struct Case {
        AudioStreamDescription input;
        std::size_t chunk;
    };
    for (const auto& c : std::vector<Case>{{AudioStreamDescription::pcmFloat(44100, 1), 882},
                                           {AudioStreamDescription::pcmFloat(44100, 4), 882},
                                           {AudioStreamDescription::pcmFloat(48000, 2), 960},
                                           {AudioStreamDescription::pcm16(48000, 1), 1000}}) {
        SCOPED_TRACE(std::to_string(c.input.channels) + " channels at " + std::to_string(int(c.input.sampleRate)) + " Hz");
        auto converter = platform::PcmConverter::create(c.input, output);
        ASSERT_TRUE(converter);
        // The origin is 5 s in nanoseconds, so the input times are large rather than starting at
        // zero.
        const std::int64_t origin = 5000000000;
        std::vector<float> left, right;
        std::int64_t expectedNs = origin;
        double worstNs = 0;
        const auto take = [&](const platform::AudioSampleBufferRef& out) {
            if (!out)
                return;
            ASSERT_EQ(out->description(), output);
            // Tracks the worst gap between where an output starts and where the previous output
            // ended.
            worstNs = std::max(worstNs, std::fabs(double(out->presentationTime().convertScale(1000000000).value - expectedNs)));
            const auto* samples = reinterpret_cast<const float*>(out->data().data());
            for (std::size_t i = 0; i < out->frameCount(); ++i) {
                left.push_back(samples[2 * i]);
                right.push_back(samples[2 * i + 1]);
            }
            // For example, 882 frames advance the expected start by about 882 * 1e9 / 44100 =
            // 20,000,000 ns.
            expectedNs = out->presentationTime().convertScale(1000000000).value +
                         std::llround(double(out->frameCount()) * 1e9 / 44100);
        };
        const std::size_t total = std::size_t(c.input.sampleRate);
        // Only whole chunks are fed: 44100 / 882 and 48000 / 960 both give 50 chunks, and 48000 /
        // 1000 gives 48.
        for (std::size_t fed = 0; fed < total; fed += c.chunk) {
            // For example, fed = 960 at 48000 Hz gives origin + 20,000,000 ns.
            const std::int64_t at = origin + std::llround(double(fed) * 1e9 / c.input.sampleRate);
            auto buffer = platform::AudioSampleBuffer::createPCM(c.input, sine(c.input, fed, c.chunk, 1000.0),
                                                                 platform::MediaTime::make(at, 1000000000));
            take(converter->convert(*buffer));
        }
        // Flushes what the converter still holds; take() ignores a null result.
        take(converter->finish());
        EXPECT_NEAR(double(left.size()), 44100.0, 2.0) << "samples out for a second in";
        EXPECT_LE(worstNs, 1e9 / 44100) << "each output continues the one before";
        EXPECT_NEAR(peakFrequency(left, 0), 1000, 2);
        const float peakLeft = *std::max_element(left.begin(), left.end());
        const float peakRight = *std::max_element(right.begin(), right.end());
        // The sine is made at amplitude 0.5, so both output channels should peak near 0.5 whatever
        // the input layout.
        EXPECT_NEAR(peakLeft, 0.5f, 0.02f) << "the tone's level in the left channel";
        EXPECT_NEAR(peakRight, 0.5f, 0.02f) << "the tone's level in the right channel";
    }
}

TEST(MFAACEncoder, MonoAacPassesThroughWithItsOwnConfigurationAndTimes)
{
    // Mono AAC made by the converter itself, then handed to the encoder as an AAC source.
    std::vector<platform::AacPacket> packets;
    // Mono AAC made by the converter itself, handed to each encoder type as an already-encoded
    // source.
    auto aac = aacSine(1, 0, packets);
    ASSERT_TRUE(aac);

    testing_support::TempDir dir;
    auto path = dir.path() / "mono.flv";
    auto writer = MFFlvWriter::createWithFileName(path.string());
    auto frames = std::make_shared<media_test::Collector>();
    for (bool wrapper : {false, true}) {
        IMFAudioEncoderRef encoder;
        if (wrapper)
            encoder = MFAACWrapper::create();
        else
            encoder = MFAACEncoder::create();
        auto sink = std::make_shared<media_test::Collector>();
        // Only the encoder writes to the fork and the file; the wrapper goes to its own sink, so
        // the file holds one stream.
        encoder->setDestination(wrapper ? MFFrameDestinationRef(sink) : MFFrameDestinationRef(MFDestinationFrameFork::create(frames, writer)));
        encoder->start();
        ASSERT_TRUE(encoder->encodeSampleBuffer(aac));
        auto out = wrapper ? sink->frames() : frames->frames();
        ASSERT_EQ(out.size(), packets.size() + 1);
        // Passed-through packets keep their own times, with no 47 ms offset added.
        EXPECT_EQ(out[1]->timestamp, 0u) << "no encoder delay on passed-through packets";
        // 1024 * 1000 / 44100 = 23 ms, the start of the second packet.
        EXPECT_EQ(out[2]->timestamp, 1024u * 1000 / 44100);
        EXPECT_EQ(out[1]->audioChannels, 0);
    }
    writer->close();
    auto config = frames->frames()[0];
    std::string probe = testing_support::runAndCapture({"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                                                        "stream=channels,sample_rate:stream=extradata", "-show_data", "-of",
                                                        "default=nw=1", path.string()});
    EXPECT_NE(probe.find("channels=1"), std::string::npos) << probe;
    EXPECT_NE(probe.find("1208"), std::string::npos) << "AudioSpecificConfig 12 08: " << probe;
    EXPECT_NEAR(peakFrequency(decodeAudio(path), 10000), 1000, 5);
}

TEST(MFAACEncoder, MutedStreamDecodesToSilenceAndKeepsItsConfiguration)
{
    testing_support::TempDir dir;
    auto path = dir.path() / "muted.flv";
    auto writer = MFFlvWriter::createWithFileName(path.string());
    // The mute processor sits between the encoder and the fork, so both the collector and the file
    // receive processed frames.
    auto mute = MFAACNullerFrameProcessor::create();
    auto frames = std::make_shared<media_test::Collector>();
    auto encoder = MFAACEncoder::create();
    encoder->setDestination(MFDestinationFrameProcessor::createWithProcessor(MFDestinationFrameFork::create(frames, writer), mute));
    encoder->start();
    feedSine(*encoder, AudioStreamDescription::pcm16(44100, 2), 1024, 1.0);
    writer->close();
    auto samples = decodeAudio(path);
    ASSERT_GT(samples.size(), 40000u);
    float loudest = 0;
    for (float s : samples)
        loudest = std::max(loudest, std::abs(s));
    // Every decoded sample must stay below 1e-4.
    EXPECT_LT(loudest, 1e-4f);

    // Video and non-AAC audio pass untouched; disabled, nothing changes.
    auto video = media_test::video(5);
    auto pcm = media_test::makeFrame(MFFrame::kTypeAudio, 5, {1, 2, 3});
    pcm->codec = MFFrame::kCodecLinearPCM;
    auto aac = media_test::makeFrame(MFFrame::kTypeAudio, 5, {0xAF, 0x01, 9, 9, 9});
    // Video from media_test::video keeps its four 0x27 bytes.
    EXPECT_EQ(media_test::bytesOf(mute->processFrame(video)), std::vector<std::uint8_t>(4, 0x27));
    EXPECT_EQ(media_test::bytesOf(mute->processFrame(pcm)), (std::vector<std::uint8_t>{1, 2, 3}));
    mute->setDisabled(true);
    EXPECT_EQ(media_test::bytesOf(mute->processFrame(aac)), (std::vector<std::uint8_t>{0xAF, 0x01, 9, 9, 9}));
    mute->setDisabled(false);
    auto muted = mute->processFrame(aac);
    // An enabled processor replaces an AAC packet's payload with kSilentFrame but keeps its
    // timestamp.
    EXPECT_EQ(muted->rawData()->data, MFAACNullerFrameProcessor::kSilentFrame);
    EXPECT_EQ(muted->timestamp, 5u);
}

TEST(MFAACEncoder, AnInputFormatTheConverterCannotTakeIsReportedAndStopsTheEncoder)
{
    auto encoder = MFAACEncoder::create();
    auto listener = FaultListener::create();
    encoder->addListener(listener);
    auto frames = std::make_shared<media_test::Collector>();
    encoder->setDestination(frames);
    encoder->start();
    // 24-bit PCM, which the converter cannot take.
    AudioStreamDescription odd{platform::AudioFormatID::LinearPCM, 44100, 2, 24, false, false, 1};
    // 6 bytes per frame (2 channels of 3 bytes) times 100 frames.
    auto buffer = platform::AudioSampleBuffer::createPCM(odd, std::vector<std::uint8_t>(6 * 100), platform::MediaTime::make(0, 44100));
    ASSERT_TRUE(buffer);
    EXPECT_FALSE(encoder->encodeSampleBuffer(buffer));
    EXPECT_FALSE(encoder->running());
    // The error arrives asynchronously, so the test pumps until the listener has it.
    ASSERT_TRUE(testing_support::pumpUntil([&] { return !listener->errors.empty(); }));
    EXPECT_EQ(listener->errors[0]->domain(), "Cannot create audio encoder");
    EXPECT_TRUE(frames->frames().empty());
    // After the fault the encoder can be started again, and a supported format then encodes.
    encoder->start();
    feedSine(*encoder, AudioStreamDescription::pcm16(44100, 2), 1024, 0.1);
    EXPECT_GE(frames->frames().size(), 3u) << "a good format encodes after the restart";
}
