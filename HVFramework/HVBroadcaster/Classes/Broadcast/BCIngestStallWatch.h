#pragma once
// Tells, from samples of a connection's byte counters, whether the ingest server has stopped
// taking the stream: a server that hangs (stopped, not closed) keeps the connection open while
// nothing reaches anyone, and the socket's inactivity time-out ends it only after 40 s.
//
// The server takes nothing once, for kStallMs, nothing came from it (no acknowledgement, no byte
// at all) while bytes waited to go, and either
//   - what waits did not drain (the send buffer stays full: the server's receive window is shut), or
//   - the server acknowledges what it reads and owes more than kOwedBytes of acknowledgements
//     (it stopped reading; the kernels' buffers still take our bytes for a while).
// A server that reads again sends an acknowledgement or drains the buffer, which ends it at the
// next sample. Times come in with each sample (the caller's clock), so tests give them by hand.
//
// Threads: whoever samples; no lock.

#include <cstdint>

struct BCIngestSample {
    // Bytes the stream queued that have not left this host (the library's queue and the socket's
    // send buffer).
    std::uint64_t waiting = 0;
    // Bytes of the stream the peer's kernel has taken.
    std::uint64_t delivered = 0;
    // Bytes that came from the server.
    std::uint64_t received = 0;
    // The server has sent acknowledgements on this connection.
    bool acknowledges = false;
};

class BCIngestStallWatch {
public:
    static constexpr std::uint64_t kStallMs = 8000;
    // Three of the acknowledgement windows the client announces (16384 bytes): a server that
    // reads acknowledges after each window.
    static constexpr std::uint64_t kOwedBytes = 3 * 16384;

    // Takes a sample at nowMs; gives whether the server takes nothing.
    bool sample(std::uint64_t nowMs, const BCIngestSample& sample);
    bool stalled() const { return stalled_; }
    // Forgets every sample (a new connection).
    void reset() { *this = BCIngestStallWatch(); }

private:
    bool started_ = false;
    bool stalled_ = false;
    BCIngestSample last_;
    std::uint64_t drainedAt_ = 0;
    std::uint64_t heardAt_ = 0;
    std::uint64_t deliveredWhenHeard_ = 0;
};
