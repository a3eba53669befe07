#pragma once
// A synthetic microphone on a private PulseAudio daemon (tests/support/pulse_daemon.h) for timing
// tests: a pipe source that this object feeds in real time, 10 ms blocks of 44.1 kHz stereo float
// PCM, each written when the host clock (platform::clock()) reaches the block's time. It is silent
// except for clicks: 10 ms of a full-scale 1 kHz tone starting on a block boundary at a host time
// the test learns, so the capture side stamps the click's first sample with (about) that time.
//
// With setTone() it plays a steady tone instead of silence (a microphone-like source for
// benchmarks: PulseAudio's own sine source answers with seconds of latency, which no real
// microphone does). The source is made the daemon's default source, so a capture manager started
// afterwards records it. Writing stops with stop() or the destructor, which also unloads the source.
// With setCatchUp() a block the server does not take waits for it (a device buffer) instead of
// being lost, so a stalled server gets a backlog when it returns.

#include "tests/support/pulse_daemon.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace testing_support {

class ClickMicrophone {
public:
    static constexpr int kSampleRate = 44100;
    static constexpr int kChannels = 2;
    static constexpr int kBlockFrames = 441; // 10 ms
    static constexpr std::int64_t kBlockNs = 10000000;

    explicit ClickMicrophone(const PulseDaemon& daemon, std::string name = "clickmic");
    ~ClickMicrophone();
    ClickMicrophone(const ClickMicrophone&) = delete;
    ClickMicrophone& operator=(const ClickMicrophone&) = delete;

    bool ok() const { return ok_; }
    const std::string& error() const { return error_; }
    const std::string& name() const { return name_; }

    // Before start(): a steady sine of the frequency and amplitude (0..1) between clicks.
    void setTone(double frequency, float amplitude)
    {
        toneFrequency_ = frequency;
        toneAmplitude_ = amplitude;
    }
    // Before start(): a device that keeps what nobody reads. While the server does not read (it is
    // stopped) the writer waits with its block instead of losing it, and then writes every block
    // it owes as fast as the server takes them, as a device buffer hands over its backlog.
    void setCatchUp(bool catchUp) { catchUp_ = catchUp; }
    // Starts the real-time writer (silence, or the tone, until a click is asked for). A writer
    // started `owedNs` behind owes that much sound at once (with setCatchUp, a backlog).
    bool start(std::int64_t owedNs = 0);
    void stop();

    // Asks for a click in the first block that starts at or after the host time (ns); returns the
    // host time of its first sample. Ask at least 50 ms ahead: blocks are written on time, never
    // late-corrected.
    std::int64_t clickAt(std::int64_t notBeforeHostNs);
    // How late the server will read the last click (ns after its time): the block's own lateness
    // plus the sound still waiting before it in the pipe; -1 before it was written. The server
    // stamps what it reads on arrival, so a late read shifts the click.
    std::int64_t lastClickLateness() const { return clickLateness_; }
    // Host time of the first block written (0 before start).
    std::int64_t firstBlockTime() const { return firstBlock_; }
    // Blocks written later than 5 ms after their time (a loaded machine); timing tests may report them.
    std::int64_t lateBlocks() const { return late_; }
    // Blocks (partly) lost because the pipe was full: the server did not read.
    std::int64_t overflows() const { return overflows_; }

private:
    void run();

    const PulseDaemon& daemon_;
    std::string name_;
    TempDir dir_;
    std::string fifo_;
    int module_ = -1;
    double toneFrequency_ = 0;
    float toneAmplitude_ = 0;
    bool catchUp_ = false;
    int fd_ = -1;
    bool ok_ = false;
    std::string error_;
    std::thread writer_;
    std::atomic<bool> stop_{false};
    std::atomic<std::int64_t> firstBlock_{0};
    std::atomic<std::int64_t> late_{0};
    std::atomic<std::int64_t> overflows_{0};
    std::atomic<std::int64_t> clickLateness_{-1};
    std::mutex mutex_;
    std::int64_t origin_ = 0;      // under mutex_: host time of block 0
    std::int64_t clickBlock_ = -1; // under mutex_
};

} // namespace testing_support
