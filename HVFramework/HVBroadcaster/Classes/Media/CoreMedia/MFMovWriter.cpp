/*
 * Drives a platform::AssetWriter through the states idle, preparing, ready, starting, recording
 * and finishing, with the slow steps (building the writer, starting the session, finishing the
 * file) posted to the background queue. startRecordingToOutputFileURL bumps generation_ and posts
 * initWriterBG, which sets ready. The first picture, pool request or sound in ready calls
 * startSessionWithTimestamp, whose task sets recording. stopRecording posts the finish, which
 * returns to idle and tells the listeners. Every background task compares its captured generation_
 * with the current one under lock_, so work queued for an earlier file does nothing; sound updates
 * audioSampleTime_ and adjustmentTime_, and appendPicture subtracts the latter from each picture's
 * time.
 */
#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/MFMovWriter.h"

#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/IMFH264Encoder.h"
#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/MFFrameProcessors.h"
#include "HVFramework/HVFoundation/Dispatcher.h"
#include "HVFramework/HVFoundation/HVLogger.h"
#include "platform/foundation/weak_callback.h"

#include <fmt/format.h>

#include <climits>
#include <numeric>
#include <sstream>
#include <thread>

namespace {

// Sums and differences of times in their common timescale, or in nanoseconds when that does not
// fit (host-clock pictures against 44.1 kHz sound); an invalid operand gives an invalid time.
std::int32_t commonTimescale(platform::MediaTime a, platform::MediaTime b)
{
    if (a.timescale == b.timescale)
        return a.timescale;
    // Otherwise the least common multiple: 600 and 44100 give 88200, but 1000000000 and 44100 give
    // 441000000000, past INT32_MAX, so both values are converted to nanoseconds instead.
    std::int64_t lcm = std::lcm(std::int64_t(a.timescale), std::int64_t(b.timescale));
    return lcm <= INT32_MAX ? std::int32_t(lcm) : 1000000000;
}

platform::MediaTime addTimes(platform::MediaTime a, platform::MediaTime b)
{
    if (!a.isValid() || !b.isValid())
        return platform::MediaTime::invalid();
    std::int32_t scale = commonTimescale(a, b);
    return platform::MediaTime::make(a.convertScale(scale).value + b.convertScale(scale).value, scale);
}

platform::MediaTime subtractTimes(platform::MediaTime a, platform::MediaTime b)
{
    // Only b needs checking here: a is checked in addTimes.
    if (!b.isValid())
        return platform::MediaTime::invalid();
    // a - b is computed as a + (-b), with -b kept at b's timescale.
    return addTimes(a, platform::MediaTime::make(-b.value, b.timescale));
}

// Zero at timescale 1: the starting sound total and drift of each session, and the drift used when
// the stored one is invalid.
const platform::MediaTime kZeroTime = platform::MediaTime::make(0, 1);

// The thread id as text, used only in log lines.
std::string threadName()
{
    std::ostringstream out;
    out << std::this_thread::get_id();
    return out.str();
}

} // namespace

// Settings are only stored here; nothing is built until a recording starts, and a bitrate of 0
// leaves the choice to defaultBitrate() when the writer is built.
std::shared_ptr<MFMovWriter> MFMovWriter::create(std::int64_t bitrate, std::int32_t width, std::int32_t height)
{
    auto writer = platform::makeObject<MFMovWriter>();
    writer->bitrate_ = bitrate;
    writer->width_ = width;
    writer->height_ = height;
    return writer;
}

std::int64_t MFMovWriter::defaultBitrate(std::int32_t width, std::int32_t height)
{
    // Example 1280x720: (645120000 - 19353600) / 141312 = 4428 in integer division, + 300 = 4728,
    // x 1024 = 4841472 bits a second.
    std::int64_t rate = (700LL * width * height - 19353600LL) / 141312LL + 300;
    return rate * 1024;
}

void MFMovWriter::startRecordingToOutputFileURL(const std::string& path)
{
    std::uint64_t generation;
    {
        std::lock_guard<std::recursive_mutex> lock(lock_);
        fileURL_ = path;
        videoWriter_.reset();
        // Each new file bumps generation_ under the lock, so any earlier writer is let go and
        // tasks still queued for an earlier file see a stale generation.
        generation = ++generation_;
    }
    // Before the file exists: the listener starts following it at once.
    notifyListeners<IMFMovWriterListener>(
        [&](IMFMovWriterListener& l) { l.movWriterDidStartRecordingToOutputURL(*this, path); });
    // The listeners ran without lock_ held; if one of them started another file meanwhile,
    // generation_ moved on and this call stops here.
    std::lock_guard<std::recursive_mutex> lock(lock_);
    if (generation != generation_)
        return;
    // Preparing until the background task has built the writer: pictures and sound are refused
    // meanwhile, since the state is neither ready nor recording.
    state_ = kPreparing;
    // The task rechecks the generation under lock_ and builds the writer only for the file that is
    // still current.
    HVBackgroundQueue()->async(platform::whileAlive(weakFromThis<MFMovWriter>(), [generation](MFMovWriter& self) {
        std::lock_guard<std::recursive_mutex> lock(self.lock_);
        if (generation == self.generation_)
            self.initWriterBG();
    }));
}

void MFMovWriter::initWriterBG()
{
    HVLog(kMFLogModule, staticClass(), 5, fmt::format("init writer on thread : {}", threadName()));
    platform::AssetWriter::Settings settings;
    settings.width = width_;
    settings.height = height_;
    settings.averageBitRate = bitrate_ ? bitrate_ : defaultBitrate(width_, height_);
    // The audio input: AAC, one channel, 44.1 kHz, 64 kbit/s, whatever the microphone gives.
    settings.audio = platform::AssetWriter::Settings::Audio{44100, 1, 64000};
    // Filled by create() on failure, for the log line below.
    std::int32_t status = 0;
    auto writer = platform::AssetWriter::create(fileURL_, settings, &status);
    if (!writer) {
        HVLog(kMFLogModule, staticClass(), 2,
              fmt::format("error adding input: {} [status = {}]", MFStatusTag(status), status));
        return; // stays preparing: pictures are refused
    }
    videoWriter_ = std::move(writer);
    // Dropping the pool makes the next getPixelBufferWithTime() build one at the current width and
    // height.
    pool_.reset();
    // Each file waits for its own first sound when withAudio is set.
    audioFrameWritten_ = false;
    state_ = kReady;
    HVLog(kMFLogModule, staticClass(), 5, "writer initialized");
}

void MFMovWriter::startSessionWithTimestamp(platform::MediaTime time)
{
    // Set at once under the caller's lock, so later calls in state 3 are refused until the task
    // sets recording, and the session is started only once.
    state_ = kStarting;
    std::uint64_t generation = generation_;
    HVBackgroundQueue()->async(platform::whileAlive(weakFromThis<MFMovWriter>(), [generation, time](MFMovWriter& self) {
        std::lock_guard<std::recursive_mutex> lock(self.lock_);
        // A new file, a stop or a writer not built ends the task; a failed startWriting below also
        // leaves the state at starting, which refuses every later picture.
        if (generation != self.generation_ || self.state_ != kStarting || !self.videoWriter_)
            return;
        HVLog(kMFLogModule, staticClass(), 5, fmt::format("start session at time: {} on thread: {}", time.seconds(), threadName()));
        std::int32_t status = self.videoWriter_->startWriting();
        if (status != platform::kAssetWriterOK) {
            HVLog(kMFLogModule, staticClass(), 2,
                  fmt::format("error startSessionWithTimestamp: {} status:{}", MFStatusTag(status), status));
            return;
        }
        self.videoWriter_->startSession(time);
        self.startTime_ = time;
        self.audioSampleTime_ = kZeroTime;
        self.adjustmentTime_ = kZeroTime;
        // With no last picture time, the first picture passes the increasing-time check unchanged.
        self.lastVideoTime_ = platform::MediaTime::invalid();
        self.state_ = kRecording;
        HVLog(kMFLogModule, staticClass(), 5, fmt::format("session started: {}", 1));
    }));
}

bool MFMovWriter::writePixelBuffer(const platform::PixelBufferRef& pixelBuffer, platform::MediaTime timestamp)
{
    std::lock_guard<std::recursive_mutex> lock(lock_);
    // The picture that triggers the session start is not written: the session begins at its time
    // and the answer is NO.
    if (state_ == kReady) {
        startSessionWithTimestamp(timestamp);
        return false;
    }
    if (state_ != kRecording || !videoWriter_)
        return false;
    return appendPicture(pixelBuffer, timestamp);
}

bool MFMovWriter::appendPicture(const platform::PixelBufferRef& pixelBuffer, platform::MediaTime timestamp)
{
    // A movie meant to have sound starts with sound: pictures before it would play in silence.
    if (withAudio_ && !audioFrameWritten_)
        return false;
    // An invalid drift counts as none.
    platform::MediaTime time = subtractTimes(timestamp, adjustmentTime_.isValid() ? adjustmentTime_ : kZeroTime);
    // The muxer takes only increasing times.
    if (lastVideoTime_.isValid() && !(lastVideoTime_ < time)) {
        // A step of 1/100 s in the last time's own timescale, at least 100: scale 600 adds 6,
        // scale 1 becomes 100 and adds 1, and a scale such as 150 adds 150 / 100 = 1, that is
        // 1/150 s.
        platform::MediaTime last = lastVideoTime_.convertScale(std::max(lastVideoTime_.timescale, 100));
        time = platform::MediaTime::make(last.value + last.timescale / 100, last.timescale);
    }
    std::int32_t status = videoWriter_->appendPixelBuffer(pixelBuffer, time);
    if (status != platform::kAssetWriterOK) {
        HVLog(kMFLogModule, staticClass(), 1, fmt::format("Cannot append pixelBuffer: {} ({})", MFStatusTag(status), status));
        return false;
    }
    // Only a written time becomes the reference for the next picture.
    lastVideoTime_ = time;
    return true;
}

bool MFMovWriter::writeSampleBuffer(const platform::SampleBufferRef& sampleBuffer)
{
    // Checked before the lock: a sample without a picture never starts a session and is never
    // written.
    if (!sampleBuffer || !sampleBuffer->imageBuffer())
        return false;
    std::lock_guard<std::recursive_mutex> lock(lock_);
    if (state_ == kReady) {
        startSessionWithTimestamp(sampleBuffer->presentationTime());
        return false;
    }
    if (state_ != kRecording || !videoWriter_)
        return false;
    if (!appendPicture(sampleBuffer->imageBuffer(), sampleBuffer->presentationTime()))
        return false;
    // Set only when the picture was written.
    lastFrameTimestamp_ = sampleBuffer->presentationTime();
    return true;
}

bool MFMovWriter::writeSampleBuffer(const platform::AudioSampleBufferRef& sampleBuffer)
{
    if (!sampleBuffer)
        return false;
    std::lock_guard<std::recursive_mutex> lock(lock_);
    platform::MediaTime time = sampleBuffer->presentationTime();
    if (state_ == kReady) {
        startSessionWithTimestamp(time);
        return false;
    }
    if (state_ != kRecording || !videoWriter_)
        return false;
    const platform::AudioStreamDescription& description = sampleBuffer->description();
    // The duration comes from the rate as a timescale: a rate of no whole hertz cannot be timed.
    if (!time.isValid() || description.sampleRate < 1 || description.sampleRate != double(std::int32_t(description.sampleRate)))
        return false;
    const std::vector<std::uint8_t>& data = sampleBuffer->data();
    const std::uint8_t* bytes = data.data();
    if (dropAudio_) {
        // Muted: the same length of silence, so the track and the drift go on as with sound.
        // Silence is zero bytes but in unsigned 8-bit samples, whose middle is 0x80 (zeros there
        // would be a full-scale offset, heard as a click at every mute).
        std::uint8_t silence = description.bitsPerChannel == 8 && !description.isFloat ? 0x80 : 0x00;
        // Rebuilt when the length changes or the format switched to or from unsigned 8-bit (the
        // first byte then differs); otherwise the buffer is reused.
        if (zeroBytes_.size() != data.size() || (!zeroBytes_.empty() && zeroBytes_[0] != silence))
            zeroBytes_.assign(data.size(), silence);
        bytes = zeroBytes_.data();
    }
    // A failed append leaves the total and the drift unchanged, so the lost sound shows up as
    // drift at the next sample written.
    if (videoWriter_->appendAudio(description, bytes, sampleBuffer->frameCount()) != platform::kAssetWriterOK)
        return false;
    audioFrameWritten_ = true;
    platform::MediaTime duration =
        platform::MediaTime::make(std::int64_t(sampleBuffer->frameCount()), std::int32_t(description.sampleRate));
    audioSampleTime_ = addTimes(audioSampleTime_, duration);
    // How far the sound's clock is from the sound written: later pictures move by as much.
    adjustmentTime_ = subtractTimes(subtractTimes(addTimes(time, duration), startTime_), audioSampleTime_);
    lastFrameTimestamp_ = time;
    return true;
}

platform::PixelBufferRef MFMovWriter::getPixelBufferWithTime(platform::MediaTime time)
{
    std::lock_guard<std::recursive_mutex> lock(lock_);
    if (state_ == kReady) {
        startSessionWithTimestamp(time);
        return nullptr;
    }
    if (state_ != kRecording)
        return nullptr;
    // Built on first use at the writer's size, once per file, since initWriterBG drops it.
    if (!pool_)
        pool_ = platform::PixelBufferPool::create(platform::PixelFormat::BGRA, width_, height_);
    return pool_->createPixelBuffer();
}

void MFMovWriter::stopRecording()
{
    std::lock_guard<std::recursive_mutex> lock(lock_);
    stopWriter();
}

void MFMovWriter::stopWriter()
{
    // Only a recording can be finished; in any other state this logs and leaves the state as it
    // was.
    if (state_ != kRecording) {
        HVLog(kMFLogModule, staticClass(), 2, fmt::format("stop called on wrong state: {}", int(state_)));
        return;
    }
    // Finishing refuses further pictures and sound at once, before the background finish runs.
    state_ = kFinishing;
    std::uint64_t generation = generation_;
    HVBackgroundQueue()->async(platform::whileAlive(weakFromThis<MFMovWriter>(), [generation](MFMovWriter& self) {
        std::string path;
        {
            std::lock_guard<std::recursive_mutex> lock(self.lock_);
            // A file started since the stop has already let this writer go.
            if (generation != self.generation_ || !self.videoWriter_)
                return;
            HVLog(kMFLogModule, staticClass(), 5, fmt::format("stop writer on thread: {}", threadName()));
            std::int32_t status = self.videoWriter_->finishWriting();
            HVLog(kMFLogModule, staticClass(), 5, "did stop video writer");
            // Only negative statuses are logged as errors; the writer is dropped and the listeners
            // told either way.
            if (status < 0)
                HVLog(kMFLogModule, staticClass(), 2, fmt::format("stopWriterError: {} status:{}", MFStatusTag(status), status));
            self.videoWriter_.reset();
            self.state_ = kIdle;
            // The path is copied under lock_ so that the listeners can be told after the lock is
            // released.
            path = self.fileURL_;
        }
        self.notifyListeners<IMFMovWriterListener>(
            [&](IMFMovWriterListener& l) { l.movWriterDidFinishRecordingToOutputURL(self, path); });
    }));
}

bool MFMovWriter::recording() const
{
    std::lock_guard<std::recursive_mutex> lock(lock_);
    return state_ == kRecording;
}

MFMovWriter::State MFMovWriter::state() const
{
    std::lock_guard<std::recursive_mutex> lock(lock_);
    return state_;
}

std::int64_t MFMovWriter::bitrate() const
{
    std::lock_guard<std::recursive_mutex> lock(lock_);
    return bitrate_;
}

// Read only when the writer is built, so a change applies to the next file.
void MFMovWriter::setBitrate(std::int64_t bitrate)
{
    std::lock_guard<std::recursive_mutex> lock(lock_);
    bitrate_ = bitrate;
}

std::int32_t MFMovWriter::width() const
{
    std::lock_guard<std::recursive_mutex> lock(lock_);
    return width_;
}

std::int32_t MFMovWriter::height() const
{
    std::lock_guard<std::recursive_mutex> lock(lock_);
    return height_;
}

// The writer takes its size in initWriterBG and the pool when it is first asked for a buffer.
void MFMovWriter::setSize(std::int32_t width, std::int32_t height)
{
    std::lock_guard<std::recursive_mutex> lock(lock_);
    width_ = width;
    height_ = height;
}

std::string MFMovWriter::fileURL() const
{
    std::lock_guard<std::recursive_mutex> lock(lock_);
    return fileURL_;
}

bool MFMovWriter::withAudio() const
{
    std::lock_guard<std::recursive_mutex> lock(lock_);
    return withAudio_;
}

// Read at every picture by appendPicture, so a change applies from the next one.
void MFMovWriter::setWithAudio(bool withAudio)
{
    std::lock_guard<std::recursive_mutex> lock(lock_);
    withAudio_ = withAudio;
}

bool MFMovWriter::dropAudio() const
{
    std::lock_guard<std::recursive_mutex> lock(lock_);
    return dropAudio_;
}

// Read at every sound sample, so muting applies from the next one.
void MFMovWriter::setDropAudio(bool dropAudio)
{
    std::lock_guard<std::recursive_mutex> lock(lock_);
    dropAudio_ = dropAudio;
}

bool MFMovWriter::audioFrameWritten() const
{
    std::lock_guard<std::recursive_mutex> lock(lock_);
    return audioFrameWritten_;
}

platform::MediaTime MFMovWriter::audioSampleTime() const
{
    std::lock_guard<std::recursive_mutex> lock(lock_);
    return audioSampleTime_;
}

platform::MediaTime MFMovWriter::adjustmentTime() const
{
    std::lock_guard<std::recursive_mutex> lock(lock_);
    return adjustmentTime_;
}

platform::MediaTime MFMovWriter::startTime() const
{
    std::lock_guard<std::recursive_mutex> lock(lock_);
    return startTime_;
}

platform::MediaTime MFMovWriter::lastFrameTimestamp() const
{
    std::lock_guard<std::recursive_mutex> lock(lock_);
    return lastFrameTimestamp_;
}
