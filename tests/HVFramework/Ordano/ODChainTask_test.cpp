// Chain and compound tasks: outcome tables.

#include "HVFramework/Ordano/ODChainTask.h"
#include "tests/HVFramework/Ordano/OrdanoTestSupport.h"
#include "tests/support/pump.h"

#include <gtest/gtest.h>

using namespace ordano_test;
using platform::Value;
using testing_support::pumpEvents;
using testing_support::pumpUntil;

namespace {

// Nothing makes a producer return no task. StayRunning leaves a step started with no outcome.
// AlreadyFinished hands over a step that has already finished.
enum class Outcome { Succeed, Fail, Cancel, Nothing, AlreadyFinished, StayRunning };

// A started facade task that reports the outcome (the result is its name).
std::shared_ptr<ODFacadeTask> child(const std::string& name, Outcome outcome, int errorCode = 1)
{
    auto task = ODFacadeTask::taskWithIdentifier(Value(name), Value());
    // The task is started before its outcome is reported, as the outcome setters expect a running
    // task.
    task->start();
    switch (outcome) {
    case Outcome::Succeed:
        task->setResult(Value(name));
        task->setFinished();
        break;
    case Outcome::Fail:
        task->setFailedWithError(attemptError(errorCode));
        break;
    case Outcome::Cancel:
        task->setCancelled();
        break;
    case Outcome::AlreadyFinished:
        task->setResult(Value(name));
        task->setFinished();
        // Waits so that the chain receives a step that is already finished, unlike Succeed, whose
        // finish may still be pending.
        waitFinished(task);
        break;
    case Outcome::Nothing:
    case Outcome::StayRunning:
        break;
    }
    return task;
}

TEST(ODChainTask, OutcomeFollowsTheFirstStepThatDoesNotSucceed)
{
    struct Case {
        const char* name;
        std::vector<Outcome> steps;
        // How many producers the chain calls before it ends.
        int producersCalled;
        bool failed;
        bool cancelled;
        // The chain's result is the last step's result, and each step's result is its own name,
        // such as "step1".
        Value result;
        int errorCode;
    };
    // Traces: "first step fails" calls one producer and takes error code 1. "Second step
    // cancelled" calls two and never reaches the third. A producer that gives nothing ends the
    // chain with no failure and no result.
    const Case cases[] = {
        {"no producers", {}, 0, false, false, Value(), 0},
        {"one step", {Outcome::Succeed}, 1, false, false, Value("step0"), 0},
        {"two steps", {Outcome::Succeed, Outcome::Succeed}, 2, false, false, Value("step1"), 0},
        {"first step fails", {Outcome::Fail, Outcome::Succeed}, 1, true, false, Value(), 1},
        {"second step cancelled", {Outcome::Succeed, Outcome::Cancel, Outcome::Succeed}, 2, false, true, Value(), 0},
        {"first producer gives nothing", {Outcome::Nothing, Outcome::Succeed}, 1, false, false, Value(), 0},
        {"step already finished", {Outcome::AlreadyFinished, Outcome::Succeed}, 2, false, false, Value("step1"), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int called = 0;
        std::vector<Value> previous;
        std::vector<ODChainTask::Producer> producers;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            // The index and outcome are captured by value for each producer. `called` and
            // `previous` are shared by reference across all producers.
            producers.push_back([&, i, outcome = c.steps[i]](const ITaskRef& before) -> ITaskRef {
                ++called;
                // Notes which step the producer was handed: nil for the first producer, otherwise
                // the previous step's identifier.
                previous.push_back(before ? before->identifier() : Value());
                if (outcome == Outcome::Nothing)
                    return nullptr;
                return child("step" + std::to_string(i), outcome);
            });
        }
        auto chain = ODChainTask::taskWithIdentifier(Value("chain"), Value(), producers);
        chain->start();
        ASSERT_TRUE(waitFinished(chain));
        // Lets any work still queued on the main loop run before the chain's state is read.
        pumpEvents();
        EXPECT_EQ(called, c.producersCalled);
        EXPECT_EQ(chain->isFailed(), c.failed);
        EXPECT_EQ(chain->isCancelled(), c.cancelled);
        EXPECT_EQ(chain->result(), c.result);
        // A failed step stays current (it tells what failed); other ends leave no current step.
        EXPECT_EQ(chain->currentTask() != nullptr, c.failed);
        // An errorCode of 0 means the case expects no error, so nothing is checked.
        if (c.errorCode) {
            ASSERT_TRUE(chain->error());
            EXPECT_EQ(chain->error()->code(), c.errorCode);
        }
        // Each producer is given the previous step.
        for (std::size_t i = 0; i < previous.size(); ++i)
            EXPECT_EQ(previous[i], i == 0 ? Value() : Value("step" + std::to_string(i - 1)));
    }
}

TEST(ODChainTask, CancelReachesOnlyTheCurrentStep)
{
    std::shared_ptr<ODFacadeTask> running;
    // The only step stays running, and `running` keeps it so the test can inspect it after the
    // chain is cancelled.
    auto chain = ODChainTask::taskWithIdentifier(Value("chain"), Value(), {[&](const ITaskRef&) -> ITaskRef {
                                                     running = child("running", Outcome::StayRunning);
                                                     return running;
                                                 }});
    // Before the first step: nothing to cancel, nothing happens.
    chain->cancel();
    pumpEvents();
    // Cancelling before start finds no step, so the chain does not finish.
    EXPECT_FALSE(chain->isFinished());
    chain->start();
    ASSERT_TRUE(pumpUntil([&] { return running && running->isExecuting(); }));
    // Once the step is executing, cancelling the chain cancels that step, and the chain ends
    // cancelled.
    chain->cancel();
    ASSERT_TRUE(waitFinished(chain));
    EXPECT_TRUE(running->isCancelled());
    EXPECT_TRUE(chain->isCancelled());
}

TEST(ODCompoundTask, FinishesWhenAllSubtasksHaveAndFailsWithTheFirstFailedInOrder)
{
    struct Case {
        const char* name;
        std::vector<Outcome> outcomes; // reported in reverse order of the array
        bool failed;
        int errorCode;
    };
    // In "second and third fail", the third subtask (code 3) fails first in time, yet the compound
    // takes code 2: the first failure in array order.
    const Case cases[] = {
        {"all succeed", {Outcome::Succeed, Outcome::Succeed}, false, 0},
        {"second and third fail", {Outcome::Succeed, Outcome::Fail, Outcome::Fail}, true, 2},
        {"one cancelled", {Outcome::Cancel, Outcome::Succeed}, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::shared_ptr<ODFacadeTask>> subtasks;
        std::vector<ITaskRef> asTasks;
        for (std::size_t i = 0; i < c.outcomes.size(); ++i) {
            // All subtasks start out running. Their outcomes are reported one at a time in the
            // loop below.
            subtasks.push_back(child("sub" + std::to_string(i), Outcome::StayRunning));
            asTasks.push_back(subtasks.back());
        }
        auto compound = ODCompoundTask::taskWithIdentifier(Value("compound"), Value(), asTasks);
        compound->start(); // does nothing: it never executes
        // `i-- > 0` counts from the last index down to 0 without the unsigned index wrapping
        // around.
        for (std::size_t i = c.outcomes.size(); i-- > 0;) {
            pumpEvents();
            // Before each report the compound is still unfinished, because it waits for every
            // subtask.
            EXPECT_FALSE(compound->isFinished());
            auto& sub = subtasks[i];
            switch (c.outcomes[i]) {
            case Outcome::Fail:
                // The error code is the index plus 1, tying each failure to its subtask's
                // position.
                sub->setFailedWithError(attemptError(static_cast<int>(i) + 1));
                break;
            case Outcome::Cancel:
                // A cancelled subtask counts as finished, and the "one cancelled" case expects the
                // compound not to fail.
                sub->setCancelled();
                break;
            default:
                sub->setFinished();
            }
            ASSERT_TRUE(waitFinished(sub));
        }
        ASSERT_TRUE(waitFinished(compound));
        pumpEvents();
        EXPECT_FALSE(compound->isExecuting());
        EXPECT_EQ(compound->isFailed(), c.failed);
        if (c.failed) {
            ASSERT_TRUE(compound->error());
            EXPECT_EQ(compound->error()->code(), c.errorCode);
        }
    }
}

TEST(ODCompoundTask, SubtasksFinishedAtCreationFinishItOnce)
{
    LogCapture log;
    auto a = child("a", Outcome::AlreadyFinished);
    auto b = child("b", Outcome::AlreadyFinished);
    // Both subtasks had finished before the compound was created.
    auto compound = ODCompoundTask::taskWithIdentifier(Value("done already"), Value(), {a, b});
    ASSERT_TRUE(waitFinished(compound));
    pumpEvents();
    std::size_t compoundFinishes = 0;
    for (const auto& line : log.lines())
        compoundFinishes += line.rfind("Finished task: ", 0) == 0 && line.find("ID:done already") != std::string::npos;
    EXPECT_EQ(compoundFinishes, 1u);
    // The description lists the subtasks.
    EXPECT_NE(compound->description().find(" subtasks:("), std::string::npos);
}

TEST(ODCompoundTask, CancelCancelsRunningSubtasksAndAnEmptyCompoundNeverFinishes)
{
    auto running = child("running", Outcome::StayRunning);
    // Never started, so the compound's cancel must leave it unfinished.
    auto idle = ODFacadeTask::taskWithIdentifier(Value("idle"), Value());
    ASSERT_TRUE(pumpUntil([&] { return running->isExecuting(); }));
    auto compound = ODCompoundTask::taskWithIdentifier(Value("compound"), Value(), {running, idle});
    compound->cancel();
    ASSERT_TRUE(waitFinished(compound));
    ASSERT_TRUE(waitFinished(running));
    EXPECT_TRUE(compound->isCancelled());
    EXPECT_TRUE(running->isCancelled());
    pumpEvents();
    EXPECT_FALSE(idle->isFinished());

    // A compound with no subtasks never finishes, even after repeated pumping.
    auto empty = ODCompoundTask::taskWithIdentifier(Value("empty"), Value(), {});
    for (int i = 0; i < 10; ++i)
        pumpEvents();
    EXPECT_FALSE(empty->isFinished());
}

} // namespace
