#include "HVFramework/HVFoundation/HVFileLogHandler.h"

#include "platform/foundation/format.h"

#include <QDir>

#include <cerrno>
#include <filesystem>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

std::string HVFileLogHandler::logDir()
{
    std::string temporary = QDir::tempPath().toStdString();
    if (temporary.empty() || temporary.back() != '/')
        temporary.push_back('/');
    return temporary + "logs/";
}

std::shared_ptr<HVFileLogHandler> HVFileLogHandler::initWithPath(const std::string& path)
{
    return handlerFor(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644), path);
}

std::shared_ptr<HVFileLogHandler> HVFileLogHandler::handlerFor(int fd, const std::string& path)
{
    if (fd < 0)
        return nullptr;
    auto handler = platform::makeObject<HVFileLogHandler>();
    handler->fd_ = fd;
    handler->path_ = path;
    return handler;
}

std::shared_ptr<HVFileLogHandler> HVFileLogHandler::initWithFileName(const std::string& fileName)
{
    std::string directory = logDir();
    std::error_code ignored;
    // A folder that cannot be made shows as the failed open below.
    std::filesystem::create_directories(directory, ignored);
    return initWithPath(directory + fileName);
}

std::shared_ptr<HVFileLogHandler> HVFileLogHandler::create()
{
    const std::string directory = logDir();
    std::error_code ignored;
    std::filesystem::create_directories(directory, ignored);
    const std::string stem = directory + platform::format("%@", {platform::Value(platform::Date::now())});
    // Named by the second: a run started within the same second as the last one must not empty
    // that run's log, so a name already taken gets a number.
    for (int attempt = 1; attempt <= kMaxNameAttempts; ++attempt) {
        const std::string path = stem + (attempt == 1 ? std::string() : " " + std::to_string(attempt)) + ".log";
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0 || errno != EEXIST)
            return handlerFor(fd, path);
    }
    return nullptr;
}

bool HVFileLogHandler::isOpen() const
{
    std::lock_guard lock(mutex_);
    return fd_ >= 0;
}

void HVFileLogHandler::handleLogRecord(const HVLogRecordRef& record)
{
    if (!record || !acceptsLogRecord(*record))
        return;
    std::string line = formatter()->formatLog(*record);
    line.push_back('\n');

    std::lock_guard lock(mutex_);
    if (fd_ < 0)
        return;
    off_t start = ::lseek(fd_, 0, SEEK_END);
    std::size_t written = 0;
    while (written < line.size()) {
        ssize_t n = ::write(fd_, line.data() + written, line.size() - written);
        if (n > 0) {
            written += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // Cut the partial line back out: a reader must never see half a line glued to the next.
        if (start >= 0 && ::ftruncate(fd_, start) == 0)
            ::lseek(fd_, start, SEEK_SET);
        return;
    }
}

void HVFileLogHandler::close()
{
    std::lock_guard lock(mutex_);
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

void HVFileLogHandler::willDealloc()
{
    close();
    HVLogHandler::willDealloc();
}
