/*
 * Turns pictures into H.264 frames by writing them into a movie file through MFMovWriter, reading
 * the file back with MFFileReader, and cutting frames out with MFH264MovParser, which hands each
 * one to frameParsedOut(). Each picture the writer accepts queues its time, and each parsed frame
 * takes the oldest queued time. After a reset or a size change, the first file holds one picture
 * and is never parsed: its avcC becomes the configuration frame. Files roll over every 60 s and on
 * settings changes: the writer stops, the finish callback stops the reader, and
 * H264FileReaderDidStop starts the next file.
 */
#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/MFH264Encoder.h"

#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/MFFrameProcessors.h"
#include "HVFramework/HVFoundation/Dispatcher.h"
#include "HVFramework/HVFoundation/HVLogger.h"
#include "HVFramework/Lumeq/LQDeallocSignal.h"
#include "HVFramework/Lumeq/LQTimerSignal.h"
#include "HVFramework/Lumeq/OnSignalHelper.h"
#include "platform/foundation/weak_callback.h"

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace {

// The process's own folder for its movie files: made once, mode 0700, removed at exit.
class MovieFolder {
public:
    MovieFolder()
    {
        // Uses XDG_RUNTIME_DIR when it names an existing directory, otherwise the system temp
        // folder. If mkdtemp fails, path_ stays empty and the destructor removes nothing.
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        std::error_code ec;
        std::filesystem::path base = runtime && *runtime && std::filesystem::is_directory(runtime, ec)
                                         ? std::filesystem::path(runtime)
                                         : std::filesystem::temp_directory_path(ec);
        std::string pattern = (base / "tessarine-movie-XXXXXX").string();
        if (char* made = mkdtemp(pattern.data()))
            path_ = made; // mkdtemp makes it 0700
    }
    ~MovieFolder()
    {
        std::error_code ec;
        if (!path_.empty())
            std::filesystem::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

} // namespace

MFH264Encoder::~MFH264Encoder()
{
    if (reader_) {
        reader_->setDelegate({});
        reader_->stop();
    }
    if (encoderResetTimer_)
        encoderResetTimer_->dispose();
}

std::string MFH264Encoder::tempFileURL()
{
    // The folder is made on the first call and removed at exit. Every file has the same name, so
    // an earlier one is deleted first and the writer always starts on a fresh file.
    static MovieFolder folder;
    std::string path = fmt::format("{}/output{:02d}.mov", folder.path(), 0);
    std::error_code ec;
    if (std::filesystem::exists(path, ec)) {
        if (std::filesystem::remove(path, ec))
            HVLog(kMFLogModule, staticClass(), 5, "deleted");
        else
            HVLog(kMFLogModule, staticClass(), 1, fmt::format("Error creating temp file: {}", ec.message()));
    }
    return path;
}

void MFH264Encoder::setWriter(std::shared_ptr<MFMovWriter> writer)
{
    // Registering as listener is how the movWriterDid… callbacks below reach the encoder; the old
    // writer is unregistered first.
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (writer_ == writer)
        return;
    if (writer_)
        writer_->removeListener(*this);
    writer_ = std::move(writer);
    if (writer_)
        writer_->addListener(sharedFromThis<platform::Object>());
}

std::shared_ptr<MFMovWriter> MFH264Encoder::writer() const
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return writer_;
}

void MFH264Encoder::setReader(std::shared_ptr<MFFileReader> reader)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (reader_ == reader)
        return;
    // The old reader loses its delegate before it is stopped; H264FileReaderDidStop also ignores
    // any reader but the current one.
    if (reader_) {
        reader_->setDelegate({});
        reader_->stop();
    }
    reader_ = std::move(reader);
}

std::shared_ptr<MFFileReader> MFH264Encoder::reader() const
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return reader_;
}

std::size_t MFH264Encoder::queuedTimestamps() const
{
    std::lock_guard<std::mutex> lock(timestampsMutex_);
    return timestamps_.size();
}

bool MFH264Encoder::popTimestamp(std::uint64_t* timestamp)
{
    // Times come out first in, first out: the n-th frame parsed gets the n-th accepted picture's
    // time.
    std::lock_guard<std::mutex> lock(timestampsMutex_);
    if (timestamps_.empty())
        return false;
    *timestamp = timestamps_.front();
    timestamps_.pop_front();
    return true;
}

void MFH264Encoder::reset()
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // With no configFrame_, the next picture goes to a one-picture file that yields a new
    // configuration, and times restart from the first picture after it.
    resetting_ = false;
    {
        std::lock_guard<std::mutex> state(state_);
        configFrame_ = nullptr;
    }
    startTimestamp_ = -1;
    {
        std::lock_guard<std::mutex> queue(timestampsMutex_);
        timestamps_.clear();
    }
    softReset();
}

void MFH264Encoder::softReset()
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    setWriter(MFMovWriter::create(bitrate_, outputWidth_, outputHeight_));
    auto parser = MFH264MovParser::createWithDelegate(std::static_pointer_cast<MFH264MovParserDelegate>(
        std::static_pointer_cast<MFH264Encoder>(sharedFromThis<platform::Object>())));
    parser->setFrameSize(std::uint64_t(outputWidth_), std::uint64_t(outputHeight_));
    {
        std::lock_guard<std::mutex> state(state_);
        parser_ = parser;
    }
    startRecording();
}

void MFH264Encoder::startRecording()
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    resetting_ = false;
    {
        std::lock_guard<std::mutex> queue(timestampsMutex_);
        timestamps_.clear();
    }
    std::string url = tempFileURL();
    // A new size needs a new configuration, so the next picture takes the configuration path
    // again.
    if (writer_->width() != outputWidth_ || writer_->height() != outputHeight_) {
        writer_->setSize(outputWidth_, outputHeight_);
        std::lock_guard<std::mutex> state(state_);
        configFrame_ = nullptr;
    }
    {
        std::shared_ptr<MFH264MovParser> parser;
        {
            std::lock_guard<std::mutex> state(state_);
            parser = parser_;
        }
        if (parser)
            parser->setFrameSize(std::uint64_t(outputWidth_), std::uint64_t(outputHeight_));
    }
    writer_->setBitrate(bitrate_);
    writer_->startRecordingToOutputFileURL(url);
    if (encoderResetTimer_)
        encoderResetTimer_->dispose();
    // Every 60 s resetWriter() rolls the file over. The ticker ends with the encoder, and
    // whileAlive skips ticks once the encoder is gone; the old timer is disposed first, so only
    // one runs.
    encoderResetTimer_ = OnSignalHelper::on(
        LQTimerSignal::tickerWithTimeInterval(60.0), LQ::deallocSignal(*this),
        platform::whileAlive(
            weakFromThis<MFH264Encoder>(), [](MFH264Encoder& self, const platform::Value&) { self.resetWriter(); }));
}

void MFH264Encoder::resetWriter()
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // resetting_ makes H264FileReaderDidStop start the next file once this one is drained. The
    // chain is stopRecording, then the finish callback, then the reader's stop, then
    // startRecording.
    resetting_ = true;
    if (writer_)
        writer_->stopRecording();
}

void MFH264Encoder::setOutputResolution(std::int32_t width, std::int32_t height, std::int64_t bitrate)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    outputWidth_ = width;
    outputHeight_ = height;
    bitrate_ = bitrate;
    applySettings();
}

void MFH264Encoder::setBitrate(std::int64_t bitrate)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    bitrate_ = bitrate;
    // Without a writer, the bitrate is only stored; the writer built later by reset() takes it.
    if (writer_)
        applySettings();
}

void MFH264Encoder::applySettings()
{
    // The broadcaster makes its encoder after its own reset step: the first size starts the stream.
    if (!writer_) {
        reset();
        return;
    }
    switch (writer_->state()) {
    case MFMovWriter::kRecording:
        resetWriter(); // the next file takes the new settings
        break;
    case MFMovWriter::kFinishing:
        resetting_ = true; // the next file starts once this one is drained
        break;
    default:
        // Nothing written yet (or a writer that could not be built): start over on a fresh file
        // rather than wait for one that cannot be stopped.
        startRecording();
        break;
    }
}

bool MFH264Encoder::encodePixelBuffer(const platform::PixelBufferRef& pixelBuffer, platform::MediaTime timestamp)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Returns true in every case; refused pictures are only counted.
    if (!writer_) {
        ++droppedPictures_;
        return true;
    }
    std::int64_t ms = std::int64_t(MFMilliseconds(timestamp));
    if (configFrame()) {
        // Times are relative to the first picture after the configuration and clamped at 0: with a
        // start of 5000, a picture at 5033 gets 33 and one at 4990 gets 0.
        if (startTimestamp_ == -1)
            startTimestamp_ = ms;
        // Only pictures the writer accepted will come out of the file, so only they queue a time.
        if (writer_->writePixelBuffer(pixelBuffer, timestamp)) {
            std::lock_guard<std::mutex> queue(timestampsMutex_);
            timestamps_.push_back(std::uint64_t(std::max<std::int64_t>(0, ms - startTimestamp_)));
        } else {
            ++droppedPictures_;
        }
        return true;
    }
    // The picture of a one-picture configuration file never comes out as a frame.
    ++droppedPictures_;
    bool written = writer_->writePixelBuffer(pixelBuffer, timestamp);
    HVLog(kMFLogModule, staticClass(), 5, fmt::format("try to generate config frame: {}", int(written)));
    if (written) {
        // The configuration frame takes this time: 0 for the stream's first, the picture's own
        // time after a size change.
        std::uint64_t at = startTimestamp_ == -1 ? 0 : std::uint64_t(std::max<std::int64_t>(0, ms - startTimestamp_));
        {
            std::lock_guard<std::mutex> queue(timestampsMutex_);
            timestamps_.push_back(at);
        }
        // Closes the file at once, so the finish callback can read its avcC.
        resetWriter();
    }
    return true;
}

platform::PixelBufferRef MFH264Encoder::getPixelBufferWithTime(platform::MediaTime time)
{
    // The writer is copied under the lock and called outside it.
    auto w = writer();
    return w ? w->getPixelBufferWithTime(time) : nullptr;
}

void MFH264Encoder::stop(std::function<void()> completion)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Stopping for good: the timer goes, and resetting_ is false, so H264FileReaderDidStop runs
    // the completion instead of starting a new file.
    if (writer_ && writer_->recording()) {
        if (encoderResetTimer_) {
            encoderResetTimer_->dispose();
            encoderResetTimer_ = nullptr;
        }
        stopBlock_ = std::move(completion);
        resetting_ = false;
        writer_->stopRecording();
        return;
    }
    // When nothing is recording, the completion goes to a Dispatcher on the main queue, because no
    // reader stop will come.
    if (completion)
        Dispatcher::create(platform::DispatchQueue::main(), false)->setBlock(std::move(completion));
}

void MFH264Encoder::movWriterDidStartRecordingToOutputURL(MFMovWriter&, const std::string& path)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    std::shared_ptr<MFH264MovParser> parser;
    {
        std::lock_guard<std::mutex> state(state_);
        parser = parser_;
        // A one-picture configuration file is only drained: its picture is not a stream frame.
        feedParser_ = configFrame_ != nullptr;
    }
    // The parser starts each file from a clean state; a new reader, with this encoder as its
    // delegate, then reads the file just begun.
    if (parser)
        parser->reset();
    auto reader = MFFileReader::createWithDelegate(
        std::static_pointer_cast<MFFileReaderDelegate>(std::static_pointer_cast<MFH264Encoder>(sharedFromThis<platform::Object>())));
    setReader(reader);
    reader->setFileUrl(path);
}

void MFH264Encoder::dataReaded(const std::uint8_t* bytes, std::size_t length)
{
    // A lock-free check comes first; configFrame_ is checked again under state_, and parsing runs
    // after that lock is released.
    if (!feedParser_.load())
        return;
    std::shared_ptr<MFH264MovParser> parser;
    {
        std::lock_guard<std::mutex> state(state_);
        if (!configFrame_)
            return;
        parser = parser_;
    }
    if (parser)
        parser->parse(bytes, length);
}

void MFH264Encoder::frameParsedOut(const MFFrameRef& frame)
{
    MFFrameDestinationRef output;
    {
        std::lock_guard<std::mutex> state(state_);
        if (!configFrame_)
            return;
        output = output_;
    }
    std::uint64_t timestamp = 0;
    // Without a queued time the frame is dropped and counted as a picture.
    if (!popTimestamp(&timestamp)) {
        HVLog(kMFLogModule, staticClass(), 2, "no timestamp for frame");
        ++droppedPictures_;
        return;
    }
    frame->timestamp = timestamp;
    if (output)
        output->pushFrame(frame);
}

void MFH264Encoder::movWriterDidFinishRecordingToOutputURL(MFMovWriter&, const std::string& path)
{
    std::shared_ptr<MFFileReader> reader;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        reader = reader_;
        // Only the configuration file is read here. Its avcC record, from the sixth byte on,
        // becomes a configuration frame at the output size, and setting configFrame_ makes later
        // files feed the parser.
        if (!configFrame()) {
            if (DataBuffer* avcc = MFAVCCParser::getAvccFromFile(path)) {
                std::vector<std::uint8_t> record(avcc->data + 5, avcc->data + avcc->size);
                databuffer_release(avcc);
                auto config = makeConfigFrame(record, std::uint32_t(outputWidth_), std::uint32_t(outputHeight_), 0);
                MFFrameDestinationRef output;
                {
                    std::lock_guard<std::mutex> state(state_);
                    configFrame_ = config;
                    output = output_;
                }
                // The time queued by encodePixelBuffer() is popped here, before the reader's stop
                // leads to startRecording(), which clears the queue.
                std::uint64_t timestamp = 0;
                if (!popTimestamp(&timestamp)) {
                    HVLog(kMFLogModule, staticClass(), 2, "no timestamp for frame");
                } else {
                    config->timestamp = timestamp;
                    if (output)
                        output->pushFrame(config);
                }
            } else {
                // configFrame_ stays empty, so the next picture tries again on the next file.
                HVLog(kMFLogModule, staticClass(), 1, "Failed to generate AVCC");
            }
        }
    }
    // The reader is stopped after the lock is released; its stop leads on to
    // H264FileReaderDidStop.
    if (reader)
        reader->stop();
}

void MFH264Encoder::H264FileReaderDidStop(MFFileReader& reader)
{
    std::function<void()> block;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        if (&reader != reader_.get())
            return; // a reader replaced meanwhile
        // The completion is taken under the lock and run after releasing it.
        block = std::move(stopBlock_);
        stopBlock_ = nullptr;
        reader_->setDelegate({});
        reader_ = nullptr;
        std::shared_ptr<MFH264MovParser> parser;
        {
            std::lock_guard<std::mutex> state(state_);
            parser = parser_;
        }
        if (parser)
            parser->reset();
        // resetting_ is set by resetWriter() or applySettings() and cleared by stop().
        if (resetting_)
            startRecording();
    }
    if (block)
        block();
}

MFFrameDestinationRef MFH264Encoder::output() const
{
    std::lock_guard<std::mutex> state(state_);
    return output_;
}

void MFH264Encoder::setOutput(MFFrameDestinationRef output)
{
    std::lock_guard<std::mutex> state(state_);
    output_ = std::move(output);
}

MFFrameRef MFH264Encoder::configFrame() const
{
    std::lock_guard<std::mutex> state(state_);
    return configFrame_;
}

std::int32_t MFH264Encoder::outputWidth() const
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return outputWidth_;
}

std::int32_t MFH264Encoder::outputHeight() const
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return outputHeight_;
}

std::int64_t MFH264Encoder::bitrate() const
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return bitrate_;
}
