/*
 * Implements the write half of a TCP stream. The public SocketOutputStream holds a shared Impl
 * that owns the socket, the buffer of unsent bytes and the Qt notifiers. open() resolves the host
 * and starts a nonblocking connect. The write notifier then calls onWritable, which moves Opening
 * to Open and later flushes the bytes write() could not send at once. onReadable discards incoming
 * data only to notice a hang-up or reset. write() may run on any thread: it appends under the
 * mutex, sends what the kernel takes and asks the anchor's thread to watch for writability.
 * Callbacks hold weak pointers to Impl, so notifications that arrive after it is gone do nothing.
 */
#include "platform/stream/socket_output_stream.h"

#include <QMetaObject>
#include <QObject>
#include <QSocketNotifier>
#include <QThread>

#include <cerrno>
#include <cstring>
#include <mutex>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace platform {

namespace {
constexpr std::string_view kPOSIXErrorDomain = "POSIXErrorDomain";

// The error carries the errno value as code and strerror's text as description.
ErrorRef posixError(int code)
{
    return Error::make(std::string(kPOSIXErrorDomain), code, std::string(std::strerror(code)));
}
} // namespace

// enable_shared_from_this lets armWriteNotifier hand a weak pointer to a queued call.
struct SocketOutputStream::Impl : std::enable_shared_from_this<SocketOutputStream::Impl> {
    explicit Impl(std::size_t limit) : bufferLimit(limit) {}

    const std::size_t bufferLimit;
    // Guards fd, status, error and pending. The notifiers are used only on the anchor's thread.
    mutable std::mutex mutex;
    int fd = -1;
    StreamStatus status = StreamStatus::NotOpen;
    ErrorRef error;
    // Bytes accepted by write() and not yet sent. Its size never exceeds bufferLimit.
    std::string pending;
    SocketOutputStream* owner = nullptr; // valid while the stream lives; cleared by its destructor
    std::weak_ptr<StreamDelegate> delegate;

    // Lives on the thread that opened the stream; the notifiers are its children.
    QObject* anchor = nullptr;
    QSocketNotifier* readNotifier = nullptr;
    QSocketNotifier* writeNotifier = nullptr;

    // Hands the kernel as much of `pending` as it takes. Called with the mutex held. Returns the
    // errno of a broken connection, 0 otherwise.
    int flushLocked()
    {
        while (!pending.empty()) {
            // MSG_NOSIGNAL turns a broken pipe into an EPIPE result instead of a SIGPIPE signal. A
            // partial send drops the sent front and loops. Example: 10 pending bytes, send returns
            // 4, so 6 remain and send is tried again.
            ssize_t sent = ::send(fd, pending.data(), pending.size(), MSG_NOSIGNAL);
            if (sent > 0) {
                pending.erase(0, static_cast<std::size_t>(sent));
                continue;
            }
            if (sent < 0 && errno == EINTR)
                continue;
            if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                return 0;
            // A send that returns 0 is treated as a broken pipe.
            return sent < 0 ? errno : EPIPE;
        }
        return 0;
    }

    // The raw status, without the Writing that the public status() reports.
    StreamStatus status_()
    {
        std::lock_guard lock(mutex);
        return status;
    }

    // Runs without the mutex, so the delegate may call back into the stream. Nothing is delivered
    // once the destructor has cleared owner or the delegate is gone.
    void deliver(StreamEvent event)
    {
        auto target = delegate.lock();
        if (target && owner)
            target->streamHandleEvent(*owner, event);
    }

    void fail(int code)
    {
        {
            std::lock_guard lock(mutex);
            // The first failure wins, so the delegate gets at most one ErrorOccurred, and none
            // after close().
            if (status == StreamStatus::Closed || status == StreamStatus::Error)
                return;
            status = StreamStatus::Error;
            error = posixError(code);
            pending.clear();
        }
        stopNotifiers();
        deliver(StreamEvent::ErrorOccurred);
    }

    void stopNotifiers()
    {
        if (readNotifier)
            readNotifier->setEnabled(false);
        if (writeNotifier)
            writeNotifier->setEnabled(false);
    }

    // The socket became writable: either the connection attempt ended or the kernel took bytes.
    void onWritable()
    {
        StreamStatus current;
        {
            std::lock_guard lock(mutex);
            current = status;
        }
        if (current == StreamStatus::Opening) {
            // SO_ERROR holds the outcome of the nonblocking connect; 0 means it succeeded.
            int code = 0;
            socklen_t size = sizeof(code);
            if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &code, &size) != 0)
                code = errno;
            if (code != 0) {
                fail(code);
                return;
            }
            bool hasPending;
            {
                std::lock_guard lock(mutex);
                status = StreamStatus::Open;
                hasPending = !pending.empty();
            }
            // Reading is watched only once connected. Writing stays watched only while bytes wait,
            // because an idle connected socket is always writable.
            readNotifier->setEnabled(true);
            writeNotifier->setEnabled(hasPending);
            deliver(StreamEvent::OpenCompleted);
            // Re-checked because the delegate's OpenCompleted handler may have closed the stream.
            if (status_() == StreamStatus::Open)
                deliver(StreamEvent::HasSpaceAvailable);
            return;
        }
        if (current != StreamStatus::Open)
            return;
        int code;
        bool drained;
        {
            std::lock_guard lock(mutex);
            code = flushLocked();
            drained = pending.empty();
        }
        if (code != 0) {
            fail(code);
            return;
        }
        writeNotifier->setEnabled(!drained);
        if (drained)
            deliver(StreamEvent::HasSpaceAvailable);
    }

    // The viewer sends nothing we use; reading tells a hang-up (0 bytes) or a reset apart.
    void onReadable()
    {
        char sink[512];
        // Drains until the socket would block. A return of 0 means the peer closed its side.
        for (;;) {
            ssize_t got = ::recv(fd, sink, sizeof(sink), MSG_DONTWAIT);
            if (got > 0)
                continue;
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                return;
            if (got < 0) {
                fail(errno);
                return;
            }
            {
                std::lock_guard lock(mutex);
                // A hang-up after close() or a failure changes nothing and sends no event.
                if (status != StreamStatus::Open && status != StreamStatus::Opening)
                    return;
                status = StreamStatus::AtEnd;
                pending.clear();
            }
            stopNotifiers();
            deliver(StreamEvent::EndEncountered);
            return;
        }
    }

    // Asks the owning thread to watch for writability once more (a write from another thread left
    // bytes waiting).
    void armWriteNotifier()
    {
        // Without an anchor, open() has not run and no notifier exists.
        if (!anchor)
            return;
        if (QThread::currentThread() == anchor->thread()) {
            if (writeNotifier)
                writeNotifier->setEnabled(true);
            return;
        }
        std::weak_ptr<Impl> weak = weak_from_this();
        QMetaObject::invokeMethod(anchor, [weak] {
            auto self = weak.lock();
            if (!self || !self->writeNotifier)
                return;
            // The state is checked again on the anchor's thread, since it may have changed since
            // the post.
            std::lock_guard lock(self->mutex);
            if (self->status == StreamStatus::Open && !self->pending.empty())
                self->writeNotifier->setEnabled(true);
        }, Qt::QueuedConnection);
    }

    // Ends the connection. The anchor and its notifiers stay until the Impl goes, so a write on
    // another thread can still post to the anchor safely.
    void teardown()
    {
        // The notifiers are disabled only on their own thread; from any other thread only the
        // socket is closed.
        if (anchor && QThread::currentThread() == anchor->thread())
            stopNotifiers();
        std::lock_guard lock(mutex);
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
        pending.clear();
    }

    // Always deferred: the last reference may go inside one of the anchor's own notifications.
    ~Impl()
    {
        if (anchor)
            anchor->deleteLater();
    }
};

std::shared_ptr<SocketOutputStream> SocketOutputStream::toHost(std::string host, std::uint16_t port,
                                                               std::size_t bufferLimit)
{
    // The constructor is private, so every stream lives in a shared_ptr.
    return std::shared_ptr<SocketOutputStream>(new SocketOutputStream(std::move(host), port, bufferLimit));
}

SocketOutputStream::SocketOutputStream(std::string host, std::uint16_t port, std::size_t bufferLimit)
    : host_(std::move(host)), port_(port), impl_(std::make_shared<Impl>(bufferLimit))
{
    impl_->owner = this;
}

SocketOutputStream::~SocketOutputStream()
{
    // Cleared first, so no event reaches the delegate once destruction has begun.
    impl_->owner = nullptr;
    impl_->teardown();
}

void SocketOutputStream::setDelegate(std::weak_ptr<StreamDelegate> delegate)
{
    impl_->delegate = std::move(delegate);
}

void SocketOutputStream::open()
{
    {
        std::lock_guard lock(impl_->mutex);
        // Only NotOpen moves on, so a second open() returns without effect.
        if (impl_->status != StreamStatus::NotOpen)
            return;
        impl_->status = StreamStatus::Opening;
    }

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    std::string service = std::to_string(port_);
    // getaddrinfo blocks the calling thread. Only the first address it returns is tried.
    int lookup = ::getaddrinfo(host_.c_str(), service.c_str(), &hints, &found);

    // Failures are reported from the event loop, as a connection failure would be, so the
    // delegate never re-enters its own open().
    impl_->anchor = new QObject();
    auto failLater = [this](int code) {
        std::weak_ptr<Impl> weak = impl_;
        QMetaObject::invokeMethod(impl_->anchor, [weak, code] {
            if (auto self = weak.lock())
                self->fail(code);
        }, Qt::QueuedConnection);
    };
    if (lookup != 0 || !found) {
        // A system error passes on its errno; any other resolver failure is reported as
        // EHOSTUNREACH.
        failLater(lookup == EAI_SYSTEM ? errno : EHOSTUNREACH);
        return;
    }

    int fd = ::socket(found->ai_family, found->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, found->ai_protocol);
    if (fd < 0) {
        int code = errno;
        ::freeaddrinfo(found);
        failLater(code);
        return;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    int connected = ::connect(fd, found->ai_addr, found->ai_addrlen);
    int code = connected == 0 ? 0 : errno;
    ::freeaddrinfo(found);
    {
        std::lock_guard lock(impl_->mutex);
        // The fd is stored even when connect fails at once, so teardown closes it.
        impl_->fd = fd;
    }
    // An immediate success still takes the notifier path: the socket is writable, and onWritable
    // reads SO_ERROR as 0.
    if (connected != 0 && code != EINPROGRESS) {
        failLater(code);
        return;
    }

    Impl* impl = impl_.get();
    impl->readNotifier = new QSocketNotifier(fd, QSocketNotifier::Read, impl->anchor);
    impl->writeNotifier = new QSocketNotifier(fd, QSocketNotifier::Write, impl->anchor);
    impl->readNotifier->setEnabled(false);
    // Keep the Impl alive while it handles a notification: the delegate may drop the stream.
    std::weak_ptr<Impl> weak = impl_;
    QObject::connect(impl->readNotifier, &QSocketNotifier::activated, impl->anchor, [weak] {
        if (auto self = weak.lock())
            self->onReadable();
    });
    QObject::connect(impl->writeNotifier, &QSocketNotifier::activated, impl->anchor, [weak] {
        if (auto self = weak.lock())
            self->onWritable();
    });
    // The first writability event reports that the connect has finished.
    impl->writeNotifier->setEnabled(true);
}

void SocketOutputStream::close()
{
    {
        std::lock_guard lock(impl_->mutex);
        // Set unconditionally, so later failures and hang-ups are ignored and no event follows.
        impl_->status = StreamStatus::Closed;
    }
    impl_->teardown();
}

StreamStatus SocketOutputStream::status() const
{
    std::lock_guard lock(impl_->mutex);
    // Open with unsent bytes is reported as Writing.
    if (impl_->status == StreamStatus::Open && !impl_->pending.empty())
        return StreamStatus::Writing;
    return impl_->status;
}

ErrorRef SocketOutputStream::streamError() const
{
    std::lock_guard lock(impl_->mutex);
    return impl_->error;
}

bool SocketOutputStream::hasSpaceAvailable() const
{
    std::lock_guard lock(impl_->mutex);
    // True while any space is left. A larger write can still be refused: with a 1 MiB limit and 10
    // bytes free, a 20-byte write returns 0.
    return impl_->status == StreamStatus::Open && impl_->pending.size() < impl_->bufferLimit;
}

std::size_t SocketOutputStream::pendingBytes() const
{
    std::lock_guard lock(impl_->mutex);
    return impl_->pending.size();
}

long SocketOutputStream::write(const std::uint8_t* bytes, std::size_t length)
{
    int code = 0;
    bool leftOver = false;
    QObject* anchor = nullptr;
    {
        std::lock_guard lock(impl_->mutex);
        anchor = impl_->anchor;
        // Checks run in order: not open gives -1, then a zero length gives 0, then overflow gives
        // 0, leaving pending unchanged.
        if (impl_->status != StreamStatus::Open)
            return -1;
        if (length == 0)
            return 0;
        if (impl_->pending.size() + length > impl_->bufferLimit)
            return 0;
        impl_->pending.append(reinterpret_cast<const char*>(bytes), length);
        // The first send happens at once, on the caller's thread.
        code = impl_->flushLocked();
        leftOver = !impl_->pending.empty();
    }
    if (code != 0) {
        // Reported from the loop: the caller may be on any thread, and the delegate belongs to
        // the owning one.
        std::weak_ptr<Impl> weak = impl_;
        if (anchor)
            QMetaObject::invokeMethod(anchor, [weak, code] {
                if (auto self = weak.lock())
                    self->fail(code);
            }, Qt::QueuedConnection);
        // Even when sending fails, the bytes count as taken; the failure reaches the delegate as
        // ErrorOccurred from the loop.
        return static_cast<long>(length);
    }
    // Leftover bytes are sent later by onWritable once the notifier is armed.
    if (leftOver)
        impl_->armWriteNotifier();
    return static_cast<long>(length);
}

} // namespace platform
