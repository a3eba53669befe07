#pragma once
// End points of a frame chain other than the broadcaster's own sender: a plain RTMP sender into
// the library's send queue, the FLV file writer (through the library's threaded recorder), the
// per-frame dump (an FLV file written frame by frame on the pushing thread, timestamps as they
// come) and a source that replays canned H.264 frames.
//
// Threads: no locks of their own; each sink expects pushes from one thread at a time (put an
// MFSyncFrameDestination in front otherwise). The FLV recorder writes on its own thread.

#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/MFFrameInterfaces.h"
#include "RTMPC/formats/flv.h"
#include "RTMPC/net/rtmp/rtmpclient.h"
#include "platform/foundation/object.h"

#include <cstdio>
#include <string>
#include <vector>

// Queues frames in the broadcaster module of an RTMP client once its stream is published. The
// client's user data is the session manager's module list; slot 1 is the broadcaster module.
// The owner serialises pushes with freeing the client.
class MFRtmpSender : public platform::Object, public MFFrameDestinationInterface {
    PLATFORM_OBJECT(MFRtmpSender, platform::Object)
public:
    static std::shared_ptr<MFRtmpSender> createWithRtmpClient(RTMPClient* client);

    // Audio and video frames with a payload go to the library, which then owns the payload (the
    // frame lets go of it); other frames, and every frame while the stream is not published, are
    // dropped with their payload left attached. A decoder configuration always goes at 0 ms.
    void pushFrame(const MFFrameRef& frame) override;

    RTMPClient* rtmpClient() const { return rtmpClient_; }
    void setRtmpClient(RTMPClient* client) { rtmpClient_ = client; }

private:
    MFRtmpSender() = default;
    RTMPClient* rtmpClient_ = nullptr; // not owned
};

// Records frames into an FLV file through the library's recorder, which rebases timestamps on the
// first audio frame and rewrites the header and metadata with the duration on close.
class MFFlvWriter : public platform::Object, public MFFrameDestinationInterface {
    PLATFORM_OBJECT(MFFlvWriter, platform::Object)
public:
    // Opens the file. withAudio false is for video-only chains: the recorder has no audio frame to
    // wait for and takes its time base from the first key picture instead.
    static std::shared_ptr<MFFlvWriter> createWithFileName(const std::string& fileName, bool withAudio = true);
    ~MFFlvWriter() override;

    // The frame's payload passes to the recorder. Frames without payload are dropped.
    void pushFrame(const MFFrameRef& frame) override;
    // Writes the final header and metadata and closes the file; later pushes are dropped.
    void close();

    const std::string& fileName() const { return fileName_; }
    bool isOpen() const { return recorder_ != nullptr; }

private:
    MFFlvWriter() = default;
    std::string fileName_;
    FlvRecorder* recorder_ = nullptr; // owned
};

// Writes every frame straight into an FLV file, as it comes (no rebasing), and counts them.
class MFDiffWriter : public platform::Object, public MFFrameDestinationInterface {
    PLATFORM_OBJECT(MFDiffWriter, platform::Object)
public:
    // A file that cannot be opened leaves the writer counting frames without writing.
    static std::shared_ptr<MFDiffWriter> createWithFileName(const std::string& fileName);
    ~MFDiffWriter() override;

    // Takes the frame's payload, writes it when the file is open, frees it and counts the frame.
    void pushFrame(const MFFrameRef& frame) override;
    void close();

    const std::string& fileName() const { return fileName_; }
    std::int64_t frameCounter() const { return frameCounter_; }
    bool isOpen() const { return fd_ != nullptr; }

private:
    MFDiffWriter() = default;
    std::string fileName_;
    std::int64_t frameCounter_ = 0;
    FILE* fd_ = nullptr;
};

// Replays canned H.264 frames: the broadcaster's resource "vga_frames" of type "264". The file
// holds width and height (32-bit big-endian each), then records of a 32-bit big-endian length and
// that many bytes, each an FLV video tag body; the first is the decoder configuration. The
// configuration comes once, then the pictures loop, stamped 30 ms apart.
class MFMockH264FrameSource : public platform::Object, public MFFrameSourceInterface {
    PLATFORM_OBJECT(MFMockH264FrameSource, platform::Object)
public:
    // Loads the resource; a missing resource leaves the source empty.
    static std::shared_ptr<MFMockH264FrameSource> create();
    static std::shared_ptr<MFMockH264FrameSource> createWithFile(const std::string& path);

    // The next canned frame, or nullptr when there are none.
    MFFrameRef getFrame() override;
    // Pushes frames until getFrame() gives none: with canned frames that never happens, so the
    // destination must stop it (by throwing) or callers pull with getFrame() instead.
    void flush(const MFFrameDestinationRef& destination) override;

    std::size_t recordCount() const { return frameData_.size(); }
    std::int32_t frameWidth() const { return frameWidth_; }
    std::int32_t frameHeight() const { return frameHeight_; }

    // Where the broadcaster's resources are: $TESSARINE_BROADCASTER_RESOURCES when set, else the
    // folder of the build's source tree.
    static std::string resourcePath(const std::string& name, const std::string& type);

private:
    MFMockH264FrameSource() = default;
    void loadFrames(const std::string& path);

    std::vector<std::vector<std::uint8_t>> frameData_;
    std::int32_t frameIdx_ = 0;
    std::int32_t dataIdx_ = 0;
    std::int32_t frameWidth_ = 0;
    std::int32_t frameHeight_ = 0;
};
