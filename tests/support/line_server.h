#pragma once
// A loopback TCP server for tests of line-oriented clients: accepts connections one after the
// other, collects the lines of each, and can drop the current connection or stop listening (and
// listen again on the same port) to play a peer that goes away.
//
// Threads: one test thread; poll() does the non-blocking work and is meant for pumpUntil
// conditions, so the client's event loop keeps running meanwhile.

#include <string>
#include <vector>

namespace testing_support {

class LineServer {
public:
    // Listens on 127.0.0.1 on a free port.
    LineServer();
    ~LineServer();
    LineServer(const LineServer&) = delete;
    LineServer& operator=(const LineServer&) = delete;

    int port() const { return port_; }

    // Accepts a waiting connection (when none is open) and reads what has arrived.
    void poll();
    // Closes the current connection; the next one is accepted on the next poll().
    void dropConnection();
    void stopListening();
    // Listens on the same port again.
    void listenAgain();
    // Reading stops until resumeReading(): the client's socket buffers fill up.
    void pauseReading() { paused_ = true; }
    void resumeReading() { paused_ = false; }

    bool isConnected() const { return client_ >= 0; }
    int connectionsAccepted() const { return accepted_; }
    // Whole lines per connection, in order of acceptance; the partial tail of a connection that
    // ended is kept in `unterminated`.
    const std::vector<std::vector<std::string>>& lines() const { return lines_; }
    const std::vector<std::string>& unterminated() const { return tails_; }
    // Lines of the current (or last) connection.
    std::vector<std::string> currentLines() const { return lines_.empty() ? std::vector<std::string>{} : lines_.back(); }

private:
    void listenOn(int port);
    void closeClient();

    int listener_ = -1;
    int client_ = -1;
    int port_ = 0;
    int accepted_ = 0;
    bool paused_ = false;
    std::string buffer_;
    std::vector<std::vector<std::string>> lines_;
    std::vector<std::string> tails_;
};

} // namespace testing_support
