/*
 * Serves one loopback client at a time without blocking. poll() first accepts a waiting connection
 * and opens a new line list for it. It then drains recv() into buffer_ and moves each
 * newline-ended line into that list. closeClient() saves whatever partial line is left in tails_,
 * whether the peer hung up or dropConnection() closed it.
 */
#include "tests/support/line_server.h"

#include <cerrno>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testing_support {

LineServer::LineServer()
{
    // Port 0 lets the kernel choose the port, and listenOn() reads it back.
    listenOn(0);
}

LineServer::~LineServer()
{
    closeClient();
    stopListening();
}

void LineServer::listenOn(int port)
{
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    // SO_REUSEADDR lets listenAgain() bind the same port again after earlier connections closed.
    int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(listener_, 8) != 0)
        throw std::runtime_error("LineServer cannot listen");
    socklen_t size = sizeof(address);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    // listenAgain() listens on this port again.
    port_ = ntohs(address.sin_port);
}

void LineServer::stopListening()
{
    if (listener_ >= 0)
        ::close(listener_);
    listener_ = -1;
}

void LineServer::listenAgain()
{
    if (listener_ < 0)
        listenOn(port_);
}

void LineServer::closeClient()
{
    if (client_ < 0)
        return;
    ::close(client_);
    client_ = -1;
    // Each closed connection adds one entry, possibly empty, so tails_ follows the order of
    // acceptance.
    tails_.push_back(buffer_);
    buffer_.clear();
}

void LineServer::dropConnection()
{
    closeClient();
}

void LineServer::poll()
{
    if (client_ < 0 && listener_ >= 0) {
        int fd = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            client_ = fd;
            ++accepted_;
            // lines_.back() is always the current connection's list.
            lines_.emplace_back();
        }
    }
    // While paused, a connection is still accepted, but nothing is read from it.
    if (client_ < 0 || paused_)
        return;
    char chunk[4096];
    for (;;) {
        ssize_t got = ::recv(client_, chunk, sizeof(chunk), 0);
        if (got > 0) {
            buffer_.append(chunk, static_cast<std::size_t>(got));
            std::size_t end;
            while ((end = buffer_.find('\n')) != std::string::npos) {
                lines_.back().push_back(buffer_.substr(0, end));
                buffer_.erase(0, end + 1);
            }
            continue;
        }
        // EAGAIN means everything that arrived has been read. A zero return or any other error
        // closes the connection.
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            return;
        closeClient(); // the client hung up
        return;
    }
}

} // namespace testing_support
