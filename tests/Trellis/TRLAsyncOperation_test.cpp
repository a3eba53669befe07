/*
 * Tests TRLAsyncOperation, an operation whose main() can end its work later through
 * finishWithError, and TRLCompoundOperation, which runs a set of sub-operations and finishes once
 * all of them have. ManualOperation counts its main runs and either finishes at once with a preset
 * error or waits for the test to finish it. The tests check cancel before start, the order of
 * state notifications and completion, how failures combine into one error, empty and cancelled
 * compounds, and two sub-operations finishing at the same moment.
 */
#include "Trellis/TRLAsyncOperation.h"

#include "tests/support/pump.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

// An operation whose work the test ends by hand (or at once, with a given error).
class ManualOperation : public TRLAsyncOperation {
public:
    // Atomic because a compound may run main on another thread while the test polls this count.
    std::atomic<int> mainRuns{0};
    bool finishAtOnce = false;
    platform::ErrorRef errorAtOnce;

protected:
    // Without finishAtOnce, main returns and leaves the operation executing until the test calls
    // finishWithError.
    void main() override
    {
        ++mainRuns;
        if (finishAtOnce)
            finishWithError(errorAtOnce);
    }
};

// Builds a sub-operation that finishes inside its own main, with a null error unless one is given.
std::shared_ptr<ManualOperation> finishing(platform::ErrorRef error = nullptr)
{
    auto operation = std::make_shared<ManualOperation>();
    operation->finishAtOnce = true;
    operation->errorAtOnce = std::move(error);
    return operation;
}

TEST(TRLAsyncOperation, ACancelledOperationRunsNeitherMainNorItsCompletion)
{
    auto operation = std::make_shared<ManualOperation>();
    int completions = 0;
    operation->setAsyncCompletion([&](const platform::ErrorRef&) { ++completions; });
    operation->cancel();
    // Start after cancel finishes the operation without calling main or the completion.
    operation->start();
    EXPECT_EQ(operation->mainRuns, 0);
    EXPECT_EQ(completions, 0);
    EXPECT_TRUE(operation->isFinishedFlag());
    EXPECT_TRUE(operation->isFinished());
}

TEST(TRLAsyncOperation, ExecutingEndsBeforeFinishedAndTheCompletionComesFirst)
{
    auto operation = std::make_shared<ManualOperation>();
    std::vector<std::string> seen;
    // Each state change is recorded with the flag's value at the moment of notification, so the
    // check below proves the ordering.
    operation->addStateObserver([&](const std::string& key) {
        seen.push_back(key + (key == "isExecuting" ? (operation->isExecutingFlag() ? "=YES" : "=NO")
                                                    : (operation->isFinishedFlag() ? "=YES" : "=NO")));
    });
    operation->setAsyncCompletion([&](const platform::ErrorRef& error) {
        seen.push_back(std::string("completion:") + (error ? std::to_string(error->code()) : "nil"));
    });
    operation->start();
    EXPECT_TRUE(operation->isExecutingFlag());
    operation->finishWithError(platform::Error::make("d", 7, "seven"));
    // Start reports executing YES; finishing runs the completion first, then reports executing NO,
    // then finished YES.
    EXPECT_EQ(seen, (std::vector<std::string>{"isExecuting=YES", "completion:7", "isExecuting=NO", "isFinished=YES"}));

    // Without a completion block the operation still ends.
    auto plain = std::make_shared<ManualOperation>();
    plain->start();
    plain->finishWithError(nullptr);
    EXPECT_TRUE(plain->isFinishedFlag());
    EXPECT_FALSE(plain->isExecutingFlag());
    EXPECT_EQ(TRLCompoundOperation().lockName(), "com.tessarine.kit.TRLCompoundOperation-lock");
}

TEST(TRLCompoundOperation, OneFailureInThreeGivesOneErrorOnceAllHaveFinished)
{
    auto compound = TRLCompoundOperation::create();
    auto slow = std::make_shared<ManualOperation>();
    auto failing = finishing(platform::Error::make("sub", 42, "failed"));
    // Three sub-operations: one succeeds at once, one fails with code 42, and one waits for the
    // test.
    compound->setOperations({finishing(), failing, slow});
    std::atomic<int> finishes{0};
    platform::ErrorRef result;
    compound->setAsyncCompletion([&](const platform::ErrorRef& error) {
        result = error;
        ++finishes;
    });
    compound->start();
    ASSERT_TRUE(testing_support::pumpUntil([&] { return slow->mainRuns == 1; }));
    // The compound does not finish while the slow sub-operation is still running, even though one
    // has already failed.
    EXPECT_EQ(finishes, 0);
    slow->finishWithError(nullptr);
    ASSERT_TRUE(testing_support::pumpUntil([&] { return finishes == 1; }));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->domain(), TRLCompoundOperationErrorDomain());
    // The one failure is wrapped in a single compound error whose underlying-errors array holds
    // the original code 42 error.
    EXPECT_EQ(result->code(), TRLCompoundOperationErrorCodeSubOperationFailed);
    platform::Value errors = result->userInfo()->get(platform::Value(TRLCompoundOperationUnderlyingErrorsKey()));
    ASSERT_TRUE(errors.isArray());
    ASSERT_EQ(errors.array()->count(), 1u);
    EXPECT_EQ(errors.array()->at(0).error()->code(), 42);
    // Two of the three sub-operations finished without error, and only those count as completed.
    EXPECT_EQ(compound->completedOperations(), 2u);
    EXPECT_TRUE(compound->isFinishedFlag());
}

TEST(TRLCompoundOperation, AnEmptyCompoundFinishesAtOnceWithoutError)
{
    auto compound = TRLCompoundOperation::create();
    int finishes = 0;
    // Starting from a non-null error proves that the completion really passed null.
    platform::ErrorRef result = platform::Error::make("x", 1);
    compound->setAsyncCompletion([&](const platform::ErrorRef& error) {
        result = error;
        ++finishes;
    });
    compound->start();
    // An empty compound finishes inside start, so no pumping is needed.
    EXPECT_EQ(finishes, 1);
    EXPECT_FALSE(result);
    EXPECT_TRUE(compound->isFinishedFlag());
}

TEST(TRLCompoundOperation, CancelledBeforeItStartsNoWorkRunsAndEverythingFinishes)
{
    auto compound = TRLCompoundOperation::create();
    std::vector<std::shared_ptr<ManualOperation>> subs{finishing(), finishing(), finishing()};
    compound->setOperations({subs[0], subs[1], subs[2]});
    int completions = 0;
    compound->setAsyncCompletion([&](const platform::ErrorRef&) { ++completions; });
    // Unlike cancelling a running compound, cancelling before start finishes every sub-operation
    // without running main and never calls the completion.
    compound->cancel();
    compound->start();
    ASSERT_TRUE(testing_support::pumpUntil([&] {
        return std::all_of(subs.begin(), subs.end(), [](const auto& s) { return s->isFinished(); });
    }));
    for (const auto& sub : subs)
        EXPECT_EQ(sub->mainRuns, 0);
    EXPECT_TRUE(compound->isFinishedFlag());
    EXPECT_EQ(completions, 0);
}

TEST(TRLCompoundOperation, CancelledWhileRunningFinishesWithTheCancellationError)
{
    auto compound = TRLCompoundOperation::create();
    compound->setName("upload");
    auto running = std::make_shared<ManualOperation>();
    compound->setOperations({running});
    std::atomic<int> finishes{0};
    platform::ErrorRef result;
    compound->setAsyncCompletion([&](const platform::ErrorRef& error) {
        result = error;
        ++finishes;
    });
    compound->start();
    ASSERT_TRUE(testing_support::pumpUntil([&] { return running->mainRuns == 1; }));
    // Cancelling while a sub-operation runs still waits for it to finish; the completion then gets
    // the cancelled error, whose description is built from the name set above: "upload cancelled".
    compound->cancel();
    running->finishWithError(nullptr);
    ASSERT_TRUE(testing_support::pumpUntil([&] { return finishes == 1; }));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->code(), TRLCompoundOperationErrorCodeCancelled);
    EXPECT_EQ(result->localizedDescription(), "upload cancelled");
}

// Sub-operations that finish on two threads at the same moment both see the totals reached; the
// compound must still finish exactly once.
TEST(TRLCompoundOperation, RacingFinishesFinishTheCompoundOnce)
{
    // Three hundred rounds make it likely that the two finishes actually overlap in some round.
    for (int round = 0; round < 300; ++round) {
        auto compound = TRLCompoundOperation::create();
        auto a = std::make_shared<ManualOperation>();
        auto b = std::make_shared<ManualOperation>();
        compound->setOperations({a, b});
        std::atomic<int> finishes{0};
        compound->setAsyncCompletion([&](const platform::ErrorRef&) { ++finishes; });
        compound->start();
        ASSERT_TRUE(testing_support::pumpUntil([&] { return a->mainRuns == 1 && b->mainRuns == 1; }));
        std::atomic<bool> go{false};
        // Both threads spin on go, so their finishWithError calls start as close together as
        // possible.
        std::thread first([&] { while (!go) {} a->finishWithError(nullptr); });
        std::thread second([&] { while (!go) {} b->finishWithError(nullptr); });
        go = true;
        first.join();
        second.join();
        ASSERT_TRUE(testing_support::pumpUntil([&] { return compound->isFinishedFlag(); })) << "round " << round;
        // Exactly one completion, although both finishing threads saw every sub-operation done.
        ASSERT_EQ(finishes, 1) << "round " << round;
    }
}

} // namespace
