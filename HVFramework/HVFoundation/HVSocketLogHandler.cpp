/*
 * Keeps one TCP stream to a log viewer and reconnects it after errors. open() makes and registers
 * the stream; an error or end event on the current stream calls reopen(), which closes it and
 * schedules open() again. Records arrive on any thread and are written under the mutex, each
 * preceded once per connection by a header naming its class chain. close() forgets the sent
 * classes, so a new connection gets the headers again.
 */
#include "HVFramework/HVFoundation/HVSocketLogHandler.h"

#include "HVFramework/HVFoundation/HVJSONLogFormatter.h"

std::shared_ptr<HVSocketLogHandler> HVSocketLogHandler::create(HVLogFilterRef filter, std::int64_t level,
                                                               std::string host, std::uint32_t port)
{
    auto handler = platform::makeObject<HVSocketLogHandler>();
    handler->initWithFilter(std::move(filter), level);
    handler->host_ = std::move(host);
    handler->port_ = port;
    // open() needs shared_from_this(), so it can run only after makeObject has built the handler.
    handler->open();
    return handler;
}

void HVSocketLogHandler::open()
{
    auto stream = platform::SocketOutputStream::toHost(host_, static_cast<std::uint16_t>(port_));
    stream->setDelegate(std::static_pointer_cast<HVSocketLogHandler>(shared_from_this()));
    {
        std::lock_guard lock(mutex_);
        // Stored before open(), so events raised while opening pass the identity check in
        // streamHandleEvent.
        outputStream_ = stream;
    }
    stream->open();
}

void HVSocketLogHandler::close()
{
    std::shared_ptr<platform::SocketOutputStream> stream;
    platform::Scheduler::TimerId timer;
    {
        std::lock_guard lock(mutex_);
        classesSent_.clear();
        stream = std::move(outputStream_);
        outputStream_.reset();
        timer = reopenTimer_;
        reopenTimer_ = 0;
    }
    // The timer is cancelled and the stream closed after the lock is released, so neither call
    // runs while the mutex is held.
    if (timer)
        platform::scheduler().cancel(timer);
    if (stream)
        stream->close();
}

void HVSocketLogHandler::reopen()
{
    close();
    // The callback holds the handler weakly, so a handler freed while waiting is not reopened;
    // close() above has already cancelled any earlier waiting reopen.
    std::weak_ptr<HVSocketLogHandler> weak = std::static_pointer_cast<HVSocketLogHandler>(shared_from_this());
    auto timer = platform::scheduler().schedule(kReconnectDelay, [weak] {
        auto self = weak.lock();
        if (!self)
            return;
        {
            std::lock_guard lock(self->mutex_);
            // Cleared before open() so that a later close() does not cancel a timer that has
            // already fired.
            self->reopenTimer_ = 0;
        }
        self->open();
    });
    std::lock_guard lock(mutex_);
    reopenTimer_ = timer;
}

void HVSocketLogHandler::streamHandleEvent(platform::SocketOutputStream& stream, platform::StreamEvent event)
{
    if (event != platform::StreamEvent::ErrorOccurred && event != platform::StreamEvent::EndEncountered)
        return;
    {
        // An event of a stream already replaced belongs to a connection we gave up.
        std::lock_guard lock(mutex_);
        if (outputStream_.get() != &stream)
            return;
    }
    reopen();
}

std::shared_ptr<platform::SocketOutputStream> HVSocketLogHandler::outputStream() const
{
    std::lock_guard lock(mutex_);
    return outputStream_;
}

bool HVSocketLogHandler::isClassSent(const platform::ClassInfo& cls) const
{
    std::lock_guard lock(mutex_);
    return classesSent_.count(cls.name()) > 0;
}

void HVSocketLogHandler::handleLogRecord(const HVLogRecordRef& record)
{
    if (!record || !acceptsLogRecord(*record))
        return;
    // Formatting runs before the lock is taken, so only the header check and the writes are
    // locked.
    std::string line = formatter()->formatLog(*record);
    // Header and line under one lock, so the header stays right before the first line of its class.
    std::lock_guard lock(mutex_);
    sendClassLocked(record->source().classInfo());
    sendMessageLocked(line);
}

bool HVSocketLogHandler::sendMessage(const std::string& text)
{
    std::lock_guard lock(mutex_);
    return sendMessageLocked(text);
}

bool HVSocketLogHandler::sendMessageLocked(const std::string& text)
{
    if (!outputStream_)
        return false;
    auto status = outputStream_->status();
    if (status != platform::StreamStatus::Open && status != platform::StreamStatus::Writing)
        return false;
    std::string line = text;
    line.push_back('\n');
    // A partial write counts as a failure.
    return outputStream_->write(line) == static_cast<long>(line.size());
}

void HVSocketLogHandler::sendClass(const platform::ClassInfo* cls)
{
    std::lock_guard lock(mutex_);
    sendClassLocked(cls);
}

void HVSocketLogHandler::sendClassLocked(const platform::ClassInfo* cls)
{
    if (!cls || classesSent_.count(cls->name()))
        return;
    std::vector<std::string> newlySent;
    std::string list;
    // Walks up from the class; a superclass already sent is listed but ends the walk and is not
    // recorded again. For A, B, Object with Object sent, the header lists all three and newlySent
    // holds A and B.
    for (const platform::ClassInfo* current = cls; current; current = current->superclass()) {
        auto literal = HVJSONLogFormatter::stringLiteral(current->name());
        // A name that cannot be made a JSON literal means no header is sent and nothing is marked
        // sent.
        if (!literal)
            return;
        if (!list.empty())
            list.push_back(',');
        list += *literal;
        if (classesSent_.count(current->name()))
            break;
        newlySent.push_back(current->name());
    }
    // Classes count as sent only when their header went out: a header dropped while connecting
    // is sent again with the class's next line.
    if (sendMessageLocked("{\"classes\":[" + list + "]}"))
        classesSent_.insert(newlySent.begin(), newlySent.end());
}

void HVSocketLogHandler::willDealloc()
{
    // Closing first cancels a waiting reopen and releases the stream before the base class tears
    // down.
    close();
    HVLogHandler::willDealloc();
}
