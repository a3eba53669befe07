// The frame-chain building blocks: queue counters, the sorter's merge, timestampers, processor
// chains, the fork, the silencer, block adapters, the log processor and the lock wrappers.

#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/MFFrameProcessors.h"
#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/MFFrameQueue.h"
#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/MFFrameSorter.h"
#include "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/MFTimestamperFrameProcessor.h"
#include "tests/HVFramework/HVBroadcaster/Classes/Media/CoreMedia/media_test_support.h"

#include <gtest/gtest.h>

#include <thread>

using namespace media_test;
using Trace = std::vector<std::string>;

// The queue keeps one byte count for video frames and one for audio frames; a frame of any other
// type is queued and counted in size() but adds to neither byte count.
TEST(MFFrameQueue, CountsQueuedBytesPerTrackAndKeepsOrder)
{
    auto queue = MFFrameQueue::create();
    auto v = video(0, 100);
    queue->pushFrame(v);
    queue->pushFrame(audio(1, 20));
    queue->pushFrame(makeFrame(18, 2, {1, 2, 3})); // another type: queued, counted nowhere
    EXPECT_EQ(queue->queuedVideoData(), 100u);
    EXPECT_EQ(queue->queuedAudioData(), 20u);
    EXPECT_EQ(queue->size(), 3u);
    // nextFrame only peeks at the head, so the size stays at 3 and the byte counts stay as they
    // were.
    EXPECT_EQ(queue->nextFrame(), v);
    EXPECT_EQ(queue->size(), 3u);

    // getFrame removes the head and takes its 100 bytes off the video count; the 20 audio bytes
    // are still queued.
    EXPECT_EQ(queue->getFrame(), v);
    EXPECT_EQ(queue->queuedVideoData(), 0u);
    EXPECT_EQ(queue->queuedAudioData(), 20u);

    // A null destination makes flush discard the frames; the audio count drops to zero with them,
    // and an empty queue answers both getFrame and nextFrame with nullptr.
    queue->flush(nullptr);
    EXPECT_TRUE(queue->isEmpty());
    EXPECT_EQ(queue->queuedAudioData(), 0u);
    EXPECT_EQ(queue->getFrame(), nullptr);
    EXPECT_EQ(queue->nextFrame(), nullptr);

    // Flushing into a destination hands over every frame, oldest first.
    auto collector = std::make_shared<Collector>();
    // The timestamps are pushed out of order on purpose: the trace shows the queue keeps arrival
    // order and never sorts by time.
    for (std::uint64_t t : {5, 3, 9})
        queue->pushFrame(video(t));
    queue->flush(collector);
    EXPECT_EQ(collector->trace(), (Trace{"v5", "v3", "v9"}));
    EXPECT_TRUE(queue->isEmpty());
}

// The second argument is the count at which isFull turns true; pushFrame still accepts frames past
// it, so the size reaches 3.
TEST(MFFrameQueue, FullIsAdvisoryAndZeroMeansUnbounded)
{
    auto bounded = MFFrameQueue::createWithCapacity(2, 2);
    bounded->pushFrame(video(0));
    EXPECT_FALSE(bounded->isFull());
    bounded->pushFrame(video(1));
    EXPECT_TRUE(bounded->isFull());
    bounded->pushFrame(video(2)); // still taken
    EXPECT_EQ(bounded->size(), 3u);

    // With a capacity of 0, isFull stays false however many frames are queued, as 50 pushes show
    // here.
    auto unbounded = MFFrameQueue::createWithCapacity(1, 0);
    for (int i = 0; i < 50; ++i)
        unbounded->pushFrame(video(std::uint64_t(i)));
    EXPECT_FALSE(unbounded->isFull());
}

TEST(MFFrameSorter, MergesTracksInTimestampOrder)
{
    // pushes go to the sorter in order, out is what must reach the destination, and heldVideo and
    // heldAudio are what must still wait in the sorter's two queues afterwards.
    struct Case {
        const char* name;
        std::vector<MFFrameRef> pushes;
        Trace out;
        Trace heldVideo, heldAudio;
    };
    // Builds a video frame marked kVideoConfiguration, so the cases can compare configuration
    // frames with ordinary pictures.
    auto config = [](std::uint64_t t) {
        return makeFrame(MFFrame::kTypeVideo, t, {0x17, 0, 0, 0, 0, 1}, MFFrame::kVideoConfiguration);
    };
    // Trace of the first case: v0, v33 and v66 wait with no audio to compare against; a50 then
    // releases v0 and v33, which are not later than 50, then a50 itself, while v66 stays held
    // until audio reaches 66. The configuration at 0 leaves ahead of the held v10, but the one at
    // 70 waits for a80 like a picture.
    const Case cases[] = {
        {"video waits for the first audio frame",
         {video(0), video(33), video(66), audio(50)},
         {"v0", "v33", "a50"},
         {"v66"},
         {}},
        {"equal timestamps: audio first", {video(40), audio(40), audio(41)}, {"a40", "v40"}, {}, {"a41"}},
        {"first configuration passes at once", {video(10), config(0), audio(5)}, {"v0", "a5"}, {"v10"}, {}},
        {"a later configuration is sorted like any picture", {config(70), audio(80)}, {"v70"}, {}, {"a80"}},
        {"other tag types pass straight through", {video(5), makeFrame(18, 99, {1})}, {"x99"}, {"v5"}, {}},
        {"interleaved arrival", {audio(0), audio(23), video(0), video(33), audio(46), audio(69), video(66)},
         {"a0", "v0", "a23", "v33", "a46", "v66"}, {}, {"a69"}},
    };
    // Each case gets a fresh sorter and collector, so frames held from one case never leak into
    // the next.
    for (const auto& c : cases) {
        auto collector = std::make_shared<Collector>();
        auto sorter = MFFrameSorter::create(collector);
        for (const auto& f : c.pushes)
            sorter->pushFrame(f);
        EXPECT_EQ(collector->trace(), c.out) << c.name;
        Trace heldVideo, heldAudio;
        auto held = std::make_shared<Collector>();
        // The held frames are read by flushing the sorter's own queues into new collectors, in
        // each queue's order.
        sorter->videoQueue()->flush(held);
        EXPECT_EQ(held->trace(), c.heldVideo) << c.name;
        held = std::make_shared<Collector>();
        sorter->audioQueue()->flush(held);
        EXPECT_EQ(held->trace(), c.heldAudio) << c.name;
    }
}

TEST(MFFrameSorter, ALoneTrackGoesOnAfterTheLongestWaitAndLateFramesOfTheOtherAreDropped)
{
    // Pictures every 100 ms with no sound: what spans more than kMaxWaitMs leaves without it.
    const std::uint64_t wait = MFFrameSorter::kMaxWaitMs;
    struct Case {
        const char* name;
        std::vector<MFFrameRef> pushes;
        Trace out;
        std::uint64_t dropped;
    };
    auto aacConfig = [](std::uint64_t t) { return makeFrame(MFFrame::kTypeAudio, t, {0xAF, 0x00, 0x12, 0x10}); };
    std::vector<MFFrameRef> pictures;
    // Pictures run from 0 to wait + 200 in 100 ms steps. The first two are more than kMaxWaitMs
    // older than the newest, so they leave without audio, and v200 lies exactly at the limit and
    // stays.
    for (std::uint64_t t = 0; t <= wait + 200; t += 100)
        pictures.push_back(video(t));
    std::vector<Case> cases = {
        {"video within the wait is held", {video(0), video(wait)}, {}, 0},
        {"video beyond the wait goes on, oldest first", pictures, {"v0", "v100"}, 0},
    };
    {
        // Sound that turns up older than the pictures already sent is dropped; newer sound merges.
        auto pushes = pictures;
        // a50 comes after v100 has been sent, so it is dropped and counted. Then a(wait + 150)
        // releases every held picture up to v(wait + 100) and leaves before v(wait + 200).
        pushes.push_back(audio(50));
        pushes.push_back(audio(wait + 150));
        Trace out;
        for (std::uint64_t t = 0; t <= wait + 100; t += 100)
            out.push_back("v" + std::to_string(t));
        out.push_back("a" + std::to_string(wait + 150));
        cases.push_back({"late sound is dropped, live sound merges", pushes, out, 1});
    }
    {
        auto pushes = pictures;
        // Although this audio frame at 0 is older than the pictures already sent, it passes and
        // does not count as dropped.
        pushes.push_back(aacConfig(0));
        cases.push_back({"a late audio configuration still passes", pushes, {"v0", "v100", "a0"}, 0});
    }
    for (const auto& c : cases) {
        // SCOPED_TRACE puts the case name on every failure inside the loop body.
        SCOPED_TRACE(c.name);
        auto collector = std::make_shared<Collector>();
        auto sorter = MFFrameSorter::create(collector);
        for (const auto& f : c.pushes)
            sorter->pushFrame(f);
        EXPECT_EQ(collector->trace(), c.out);
        // droppedFrames counts only frames discarded for arriving late; frames that leave because
        // the wait ran out are not counted.
        EXPECT_EQ(sorter->droppedFrames(), c.dropped);
    }
}

TEST(MFFrameSorter, FlushSendsAllVideoThenAllAudioAndResetDiscards)
{
    auto collector = std::make_shared<Collector>();
    auto sorter = MFFrameSorter::create(collector);
    for (auto f : {video(10), video(20), audio(30)})
        sorter->pushFrame(f);
    // a30 has released v10 and v20 and now waits with no video to compare against, and a40 joins
    // it in the audio queue.
    sorter->pushFrame(audio(40));
    EXPECT_EQ(collector->trace(), (Trace{"v10", "v20"}));
    // flush empties the video queue first and then the audio queue, without merging them, so the
    // order here is only a30 then a40.
    sorter->flush();
    EXPECT_EQ(collector->trace(), (Trace{"v10", "v20", "a30", "a40"}));

    sorter->pushFrame(video(50));
    sorter->pushFrame(video(60));
    // reset throws the held v50 and v60 away without sending them; the later a70 is only held, so
    // the destination still has 4 frames.
    sorter->reset();
    EXPECT_TRUE(sorter->videoQueue()->isEmpty());
    sorter->pushFrame(audio(70));
    EXPECT_EQ(collector->trace().size(), 4u);
}

TEST(MFFrameSorter, PushesFromTwoThreadsLeaveInOrderAndNeverOverlapDownstream)
{
    // The destination notices a second push entering while one is in progress.
    struct Exclusive : Collector {
        std::atomic<int> inside{0};
        std::atomic<bool> overlapped{false};
        void pushFrame(const MFFrameRef& frame) override
        {
            // fetch_add returns the count before this call, so any value other than 0 means
            // another push is still inside the destination.
            if (inside.fetch_add(1) != 0)
                overlapped = true;
            Collector::pushFrame(frame);
            inside.fetch_sub(1);
        }
    };
    auto exclusive = std::make_shared<Exclusive>();
    auto sorter = MFFrameSorter::create(exclusive);
    std::thread videoThread([&] {
        // Video takes every third millisecond below 3000, which is 1000 frames; audio takes every
        // odd one, which is 1500. Together they make the 2500 checked against delivered plus
        // dropped frames.
        for (std::uint64_t t = 0; t < 3000; t += 3)
            sorter->pushFrame(video(t));
    });
    std::thread audioThread([&] {
        for (std::uint64_t t = 1; t < 3000; t += 2)
            sorter->pushFrame(audio(t));
    });
    videoThread.join();
    audioThread.join();
    sorter->flush();
    EXPECT_FALSE(exclusive->overlapped);
    auto frames = exclusive->frames();
    // A thread that runs more than 300 frames ahead of the other loses its oldest waiting frames.
    EXPECT_EQ(frames.size() + sorter->droppedFrames(), 1000u + 1500u);
    // Each track arrives in order, so the merge gives one order; after it only one track can
    // have frames left, and the final flush keeps that order too.
    std::uint64_t last = 0;
    // Counts each frame whose timestamp is lower than the one delivered before it; last starts at
    // 0, so the first frame can never count.
    std::size_t outOfOrder = 0;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        if (frames[i]->timestamp < last)
            ++outOfOrder;
        last = frames[i]->timestamp;
    }
    EXPECT_EQ(outOfOrder, 0u);
}

TEST(MFTimestamperFrameProcessor, RebasesItsTrackOnly)
{
    // Type 9 is the video type, so only video frames are rebased and audio frames pass with their
    // times unchanged.
    auto stamper = MFTimestamperFrameProcessor::createWithType(9);
    struct Step {
        MFFrameRef frame;
        std::uint64_t expected;
    };
    const Step steps[] = {
        {audio(5000), 5000},  // the other track passes unchanged
        {video(1000), 0},     // first frame of the track is the start
        {video(1033), 33},
        {video(900), 0},      // older than the start: it becomes the new start
        {video(1000), 100},
        {audio(7), 7},
    };
    for (const auto& s : steps) {
        // processFrame returns the same object and rewrites its timestamp in place; startTimestamp
        // keeps the raw start value, here 900.
        EXPECT_EQ(stamper->processFrame(s.frame), s.frame);
        EXPECT_EQ(s.frame->timestamp, s.expected);
    }
    EXPECT_EQ(stamper->startTimestamp(), 900u);

    // After reset the next frame of the track becomes the start again, so 2000 maps to 0.
    stamper->reset();
    EXPECT_TRUE(stamper->firstFrame());
    auto again = video(2000);
    stamper->processFrame(again);
    EXPECT_EQ(again->timestamp, 0u);

    // A disabled stamper leaves the timestamp as it is, even though it was reset before.
    stamper->setDisabled(true);
    auto untouched = video(2500);
    stamper->processFrame(untouched);
    EXPECT_EQ(untouched->timestamp, 2500u);
}

TEST(MFDestinationFrameProcessor, RunsProcessorsInOrderAndStopsAtNull)
{
    std::vector<std::string> calls;
    auto step = [&](std::string name, bool drop) {
        // calls is captured by reference, while name and drop are captured by value: the block
        // outlives this call of step, and its parameters end with that call.
        return MFBlockFrameProcessor::createWithBlock([&calls, name, drop](const MFFrameRef& f) -> MFFrameRef {
            calls.push_back(name);
            if (drop)
                return nullptr;
            // Each step that passes the frame adds 1 to its timestamp in place, so v10 going
            // through two steps reaches the collector as v12.
            f->timestamp += 1;
            return f;
        });
    };
    auto collector = std::make_shared<Collector>();
    auto chain = MFDestinationFrameProcessor::createWithProcessors(collector, {step("first", false), step("second", false)});
    chain->pushFrame(video(10));
    EXPECT_EQ(calls, (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(collector->trace(), (Trace{"v12"}));

    calls.clear();
    // The first processor returns nullptr, so the chain stops there: "never" is not called and the
    // collector keeps its single frame.
    auto dropping = MFDestinationFrameProcessor::createWithProcessors(collector, {step("drop", true), step("never", false)});
    dropping->pushFrame(video(20));
    EXPECT_EQ(calls, (std::vector<std::string>{"drop"}));
    EXPECT_EQ(collector->trace().size(), 1u);

    // A processor may hand on another frame than it got.
    auto replacement = video(99);
    auto swapping = MFDestinationFrameProcessor::createWithProcessor(
        collector, MFBlockFrameProcessor::createWithBlock([&](const MFFrameRef&) { return replacement; }));
    swapping->pushFrame(video(1));
    EXPECT_EQ(collector->frames().back(), replacement);

    // Without processors frames pass unchanged.
    auto plain = MFDestinationFrameProcessor::createWithProcessors(collector, {});
    plain->pushFrame(audio(3));
    EXPECT_EQ(collector->trace().back(), "a3");
}

TEST(MFSourceFrameProcessor, ProcessesWhatItTakesAndFlushesUntilEmpty)
{
    auto queue = MFFrameQueue::create();
    for (std::uint64_t t : {1, 2, 3, 4})
        queue->pushFrame(video(t));
    // Even timestamps end the chain for that frame.
    auto oddOnly = MFBlockFrameProcessor::createWithBlock(
        [](const MFFrameRef& f) { return f->timestamp % 2 ? f : MFFrameRef(); });
    // getFrame takes one frame from the queue and runs it through the processor; when the
    // processor returns nullptr, the frame is still taken.
    auto source = MFSourceFrameProcessor::createWithProcessor(queue, oddOnly);
    EXPECT_EQ(source->getFrame()->timestamp, 1u);
    EXPECT_EQ(source->getFrame(), nullptr); // 2 was taken and ended
    auto collector = std::make_shared<Collector>();
    // flush stops at the first nil: the frame a processor ended (4) stops it as an empty source
    // would.
    source->flush(collector);
    EXPECT_EQ(collector->trace(), (Trace{"v3"}));
    // Frame 4 was taken from the queue before the processor ended it, so the queue is empty even
    // though flush stopped.
    EXPECT_EQ(queue->size(), 0u);
}

TEST(MFSimpleProcessors, SilencerForkBlocksAndCheckers)
{
    // Linear PCM audio is zeroed; AAC and video are left alone; a disabled silencer does nothing.
    auto nuller = MFPCMNullerFrameProcessor::create();
    auto pcm = makeFrame(MFFrame::kTypeAudio, 0, {1, 2, 3});
    pcm->codec = MFFrame::kCodecLinearPCM;
    auto aac = makeFrame(MFFrame::kTypeAudio, 0, {1, 2, 3});
    auto pictures = makeFrame(MFFrame::kTypeVideo, 0, {1, 2, 3});
    // Setting the codec to 0 makes this a video frame that is not PCM by any field.
    pictures->codec = 0;
    for (const auto& f : {aac, pictures})
        EXPECT_EQ(bytesOf(nuller->processFrame(f)), (std::vector<std::uint8_t>{1, 2, 3}));
    nuller->setDisabled(true);
    EXPECT_EQ(bytesOf(nuller->processFrame(pcm)), (std::vector<std::uint8_t>{1, 2, 3}));
    nuller->setDisabled(false);
    EXPECT_EQ(nuller->processFrame(pcm), pcm);
    EXPECT_EQ(bytesOf(pcm), (std::vector<std::uint8_t>{0, 0, 0}));

    // The fork hands the same object to both, first to destination0.
    std::vector<int> order;
    struct Tagged : Collector {
        // order points at the test's local vector, which lives until the end of the test, and both
        // destinations append their tag to it.
        std::vector<int>* order;
        int tag;
        void pushFrame(const MFFrameRef& frame) override
        {
            order->push_back(tag);
            Collector::pushFrame(frame);
        }
    };
    auto d0 = std::make_shared<Tagged>();
    d0->order = &order;
    d0->tag = 0;
    auto d1 = std::make_shared<Tagged>();
    d1->order = &order;
    d1->tag = 1;
    auto frame = video(1);
    // The fork pushes to destination0 and then to destination1, and both receive the pushed object
    // itself, not a copy.
    MFDestinationFrameFork::create(d0, d1)->pushFrame(frame);
    EXPECT_EQ(order, (std::vector<int>{0, 1}));
    EXPECT_EQ(d0->frames().front(), frame);
    EXPECT_EQ(d1->frames().front(), frame);

    auto block = MFBlockFrameProcessor::createWithBlock([](const MFFrameRef&) { return MFFrameRef(); });
    EXPECT_EQ(block->processFrame(frame), nullptr);
    // Once disabled, a block processor returns its input frame even though its block would return
    // nullptr.
    block->setDisabled(true);
    EXPECT_EQ(block->processFrame(frame), frame);

    // The checker answers with what its block returns; type 8 is audio, so it accepts the audio
    // frame and rejects the video one.
    auto checker = MFBlockFrameChecker::createWithBlock([](const MFFrameRef& f) { return f->type == 8; });
    EXPECT_TRUE(checker->checkFrame(audio(0)));
    EXPECT_FALSE(checker->checkFrame(video(0)));
}

TEST(MFLogFrameProcessor, LogsEachFrameAtLevelSixUnlessDisabled)
{
    auto log = RecordingLogHandler::install();
    auto processor = MFLogFrameProcessor::createWithLabel("sorted");
    auto frame = video(42, 3);
    frame->codec = 7;
    frame->width = 640;
    frame->height = 480;
    EXPECT_EQ(processor->processFrame(frame), frame);
    // A disabled log processor writes nothing, so the enabled call is the only record.
    processor->setDisabled(true);
    processor->processFrame(frame);
    log->uninstall();
    auto records = log->records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]->level(), 6);
    EXPECT_EQ(records[0]->module(), "HVFramework/HVBroadcaster");
    // rfind with start 0 makes this a prefix check; the text after "rd:0x" is not fixed by the
    // test, so it is not compared.
    EXPECT_EQ(records[0]->message().rfind("(F sorted) type: 9 codec: 7 width: 640 height: 480 ts: 42 rd:0x", 0), 0u)
        << records[0]->message();
}

TEST(MFSyncWrappers, SerialisePushesAndTakesFromManyThreads)
{
    struct Exclusive : Collector {
        std::atomic<int> inside{0};
        std::atomic<bool> overlapped{false};
        void pushFrame(const MFFrameRef& frame) override
        {
            if (inside.fetch_add(1) != 0)
                overlapped = true;
            // Yielding while inside the destination widens the window in which an unserialised
            // second push would be caught.
            std::this_thread::yield();
            Collector::pushFrame(frame);
            inside.fetch_sub(1);
        }
    };
    auto exclusive = std::make_shared<Exclusive>();
    auto sync = MFSyncFrameDestination::createWithDestination(exclusive);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            // Four threads push 500 frames each, so all 2000 must arrive with no overlap.
            for (int i = 0; i < 500; ++i)
                sync->pushFrame(video(std::uint64_t(i)));
        });
    for (auto& t : threads)
        t.join();
    EXPECT_FALSE(exclusive->overlapped);
    EXPECT_EQ(exclusive->frames().size(), 2000u);

    // Many takers of one source get every frame exactly once.
    auto queue = MFFrameQueue::create();
    for (int i = 0; i < 2000; ++i)
        queue->pushFrame(video(std::uint64_t(i)));
    auto source = MFSyncFrameSource::createWithSource(queue);
    std::atomic<int> taken{0};
    threads.clear();
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            // Each taker stops at the first nullptr. A total of exactly 2000 shows that no frame
            // was lost or handed out twice.
            while (source->getFrame())
                ++taken;
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(taken, 2000);
    auto collector = std::make_shared<Collector>();
    queue->pushFrame(video(1));
    // flush through the wrapper still reaches frames pushed straight into the underlying queue.
    source->flush(collector);
    EXPECT_EQ(collector->trace(), (Trace{"v1"}));
}
