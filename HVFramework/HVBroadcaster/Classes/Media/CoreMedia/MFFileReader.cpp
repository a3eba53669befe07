/*
 * Runs a background loop that opens a file that may not exist yet, reads it in buffer-sized chunks
 * and hands each chunk to the delegate, pausing 10 ms whenever a read comes up short. setFileUrl
 * starts the one thread and raises the reopen flag. stop only sets a flag that the loop checks
 * after each read, so the remaining data drains before the loop ends and the delegate is told on
 * the main queue.
 */
#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/MFFileReader.h"

#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/MFFrameProcessors.h"
#include "HVFramework/HVFoundation/Dispatcher.h"
#include "HVFramework/HVFoundation/HVLogger.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <pthread.h>
#include <thread>

std::shared_ptr<MFFileReader> MFFileReader::createWithDelegate(std::weak_ptr<MFFileReaderDelegate> delegate)
{
    return platform::makeObject<MFFileReader>(std::move(delegate));
}

void MFFileReader::setFileUrl(const std::string& path)
{
    // Holding the mutex makes the started_ check and set one step, so concurrent first calls still
    // start only one thread; later calls just raise needReopen_ for the running loop.
    std::lock_guard<std::mutex> lock(mutex_);
    fileUrl_ = path;
    needReopen_ = true;
    if (started_)
        return;
    started_ = true;
    auto self = sharedFromThis<MFFileReader>();
    // The detached thread holds a shared pointer to the reader, which keeps it alive until run
    // returns.
    std::thread([self] {
        pthread_setname_np(pthread_self(), "MFFileReader");
        self->run();
    }).detach();
}

std::string MFFileReader::fileUrl() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return fileUrl_;
}

void MFFileReader::stop()
{
    stop_ = true;
}

void MFFileReader::setDelegate(std::weak_ptr<MFFileReaderDelegate> delegate)
{
    std::lock_guard<std::mutex> lock(mutex_);
    delegate_ = std::move(delegate);
}

std::shared_ptr<MFFileReaderDelegate> MFFileReader::delegate() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return delegate_.lock();
}

void MFFileReader::run()
{
    HVLog(kMFLogModule, staticClass(), 5, fmt::format("reader loop start: {} (stop = {})", fileUrl(), int(stop_.load())));
    FILE* file = nullptr;
    for (;;) {
        // The file may not exist yet: opening is retried every 10 ms.
        while (needReopen_.load()) {
            if (file)
                std::fclose(file);
            // The path is read again on each try, so a path changed while waiting is the one
            // opened.
            file = std::fopen(fileUrl().c_str(), "rb");
            if (file) {
                HVLog(kMFLogModule, staticClass(), 6, "file opened");
                needReopen_ = false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (!file && stop_.load())
                break; // stopped before the file appeared: nothing to drain
        }
        std::size_t got = 0;
        if (file) {
            got = std::fread(buff_.data(), 1, buff_.size(), file);
            if (got > 0) {
                // Without a live delegate the chunk is dropped, but reading goes on.
                if (auto d = delegate())
                    d->dataReaded(buff_.data(), got);
            } else {
                std::clearerr(file); // later appends are read on a later turn
            }
        }
        // After stop() the loop ends at the first read that finds nothing: the whole file is
        // delivered.
        if (got == 0 && stop_.load())
            break;
        // A full buffer means more is waiting: read on at once.
        if (got < buff_.size())
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    HVLog(kMFLogModule, staticClass(), 6, "stopping file reader");
    if (file)
        std::fclose(file);
    // The block captures self, so the reader stays alive until the delegate has been told.
    auto self = sharedFromThis<MFFileReader>();
    Dispatcher::create(platform::DispatchQueue::main(), true)->setBlock([self] {
        if (auto d = self->delegate())
            d->H264FileReaderDidStop(*self);
    });
}
