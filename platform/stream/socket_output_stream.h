#pragma once
// The write half of a TCP connection, driven by the event loop of the thread that opens it:
// connection progress, peer hang-ups and errors arrive as events on that thread.
//
// Writes are whole or nothing: write() either takes every byte of the buffer (sending what the
// socket accepts now and the rest as soon as it can) or takes none, so a reader never sees the
// front of one write followed by the front of another. Bytes still waiting when the stream closes
// or fails are dropped with the connection.
//
// Threads: open(), close() and the delegate's events belong to the thread that called open(); that
// thread must run a Qt event loop. write(), status() and hasSpaceAvailable() may be called from any
// thread.

#include "platform/foundation/error.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace platform {

enum class StreamStatus { NotOpen, Opening, Open, Writing, AtEnd, Closed, Error };

enum class StreamEvent {
    OpenCompleted,
    HasSpaceAvailable,
    // The peer closed its side: nothing more will be accepted on this connection.
    EndEncountered,
    // Connecting failed or the connection broke; streamError() says why.
    ErrorOccurred,
};

class SocketOutputStream;

class StreamDelegate {
public:
    virtual ~StreamDelegate() = default;
    virtual void streamHandleEvent(SocketOutputStream& stream, StreamEvent event) = 0;
};

class SocketOutputStream : public std::enable_shared_from_this<SocketOutputStream> {
public:
    // Bytes a stream holds for sending at most; a write that would go beyond is refused whole.
    static constexpr std::size_t kDefaultBufferLimit = 1024 * 1024;

    // A stream to host:port, not yet open. The host is a name or a numeric address.
    static std::shared_ptr<SocketOutputStream> toHost(std::string host, std::uint16_t port,
                                                      std::size_t bufferLimit = kDefaultBufferLimit);
    ~SocketOutputStream();
    SocketOutputStream(const SocketOutputStream&) = delete;
    SocketOutputStream& operator=(const SocketOutputStream&) = delete;

    // Held weakly: the stream never keeps its delegate alive.
    void setDelegate(std::weak_ptr<StreamDelegate> delegate);

    // Resolves the host (on the calling thread) and starts connecting without waiting. Events
    // follow on the calling thread's event loop. A stream opens once; make a new one to reconnect.
    void open();
    // Drops the connection and anything not yet sent. No event follows. Safe to call twice.
    void close();

    StreamStatus status() const;
    // nullptr until the stream fails; then "POSIXErrorDomain" with the errno value as code.
    ErrorRef streamError() const;
    bool hasSpaceAvailable() const;

    // Returns the length when the whole buffer was taken, 0 when it was refused because the
    // stream holds too much already, -1 when the stream is not open. A zero length returns 0.
    long write(const std::uint8_t* bytes, std::size_t length);
    long write(const std::string& text)
    {
        return write(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    }

    // Bytes taken by write() and not yet handed to the kernel.
    std::size_t pendingBytes() const;

    const std::string& host() const { return host_; }
    std::uint16_t port() const { return port_; }

private:
    SocketOutputStream(std::string host, std::uint16_t port, std::size_t bufferLimit);

    struct Impl;
    std::string host_;
    std::uint16_t port_;
    std::shared_ptr<Impl> impl_;
};

} // namespace platform
