/*
 * Tests ViewModel's presentation count, its isPresented key, and the requests it forwards to
 * listeners registered through LQ. willPresentBy and willDismissBy raise and lower the count,
 * which may go negative. isPresented is read both directly and by key, and key-value observers
 * hear it on every count change. Listener records the present and dismiss requests it receives and
 * runs each dismiss block itself. Bystander implements neither listener interface and must be
 * passed over without error. The last test checks the fields that dialog view models take at
 * creation and the Dialog view name they share.
 */
#include "app/ui/ViewModel.h"

#include "HVFramework/Lumeq/LQListenable.h"

#include <gtest/gtest.h>

using platform::Value;

namespace {

// Made through platform::makeObject, so it lives in a shared pointer, which is what
// LQ::addListener is given below.
class Listener : public platform::Object, public IViewModelListener {
    PLATFORM_OBJECT(Listener, platform::Object)
public:
    static std::shared_ptr<Listener> create() { return platform::makeObject<Listener>(); }
    void viewModelRequestDataPresentation(ViewModel& vm, const Value& data, const Value& sender) override
    {
        // The raw pointer is kept only so it can be compared with vm.get().
        presented.push_back({&vm, data, sender});
    }
    void viewModelRequestDismiss(ViewModel&, const std::function<void()>& block) override
    {
        ++dismissals;
        // An empty block is skipped; running a non-empty one here is what lets the tests count one
        // run per listener.
        if (block)
            block();
    }
    struct Presentation {
        ViewModel* viewModel;
        Value data;
        Value sender;
    };
    std::vector<Presentation> presented;
    int dismissals = 0;

private:
    // The private constructor leaves create as the only way to make one.
    Listener() = default;
};

// A listener that implements neither message: it is skipped without error.
class Bystander : public platform::Object {
    PLATFORM_OBJECT(Bystander, platform::Object)
public:
    static std::shared_ptr<Bystander> create() { return platform::makeObject<Bystander>(); }

private:
    Bystander() = default;
};

} // namespace

TEST(ViewModel, PresentationCountsAndIsPresentedFollowPresentAndDismiss)
{
    struct Step {
        int presents;
        int dismisses;
        std::int64_t count;
        bool presented;
    };
    // Each row gives presents, then dismisses, applied in that order to a fresh model. isPresented
    // holds only for a positive count: for example, 0 presents and 1 dismiss leaves -1 and false,
    // and 1 present and 2 dismisses also gives -1.
    const Step table[] = {
        {0, 0, 0, false}, {1, 0, 1, true}, {2, 0, 2, true}, {2, 1, 1, true}, {0, 1, -1, false}, {1, 2, -1, false}, {2, 1, 1, true},
    };
    for (const auto& step : table) {
        auto vm = ViewModel::create();
        for (int i = 0; i < step.presents; ++i)
            vm->willPresentBy(Value());
        for (int i = 0; i < step.dismisses; ++i)
            vm->willDismissBy(Value());
        EXPECT_EQ(vm->presentationCount(), step.count) << step.presents << " presents, " << step.dismisses << " dismisses";
        EXPECT_EQ(vm->isPresented(), step.presented) << step.presents << " presents, " << step.dismisses << " dismisses";
        // The same value is also expected through key-value lookup under the name isPresented.
        EXPECT_EQ(vm->valueForKey("isPresented").boolValue(), step.presented);
    }
}

TEST(ViewModel, ObserversOfIsPresentedHearEveryChangeOfTheCount)
{
    auto vm = ViewModel::create();
    std::vector<bool> seen;
    // With the New option, each change carries the value after it.
    auto observation = vm->addObserver("isPresented", platform::KeyValueObservingOptions::New,
                                       [&](const std::string&, platform::Object&, const platform::KeyValueChange& change) {
                                           seen.push_back(change.newValue.boolValue());
                                       });
    vm->willPresentBy(Value());
    vm->willPresentBy(Value());
    vm->willDismissBy(Value());
    // Setting the count directly notifies as well. Four changes give four entries, including true
    // for 1 to 2 and for 2 to 1, where isPresented itself stays true.
    vm->setPresentationCount(0);
    EXPECT_EQ(seen, (std::vector<bool> {true, true, true, false}));
}

TEST(ViewModel, RequestsReachEveryListenerThatImplementsThem)
{
    auto vm = ViewModel::create();
    auto first = Listener::create();
    auto second = Listener::create();
    auto bystander = Bystander::create();
    LQ::addListener(*vm, first);
    // The bystander is registered between the two listeners, and the second listener is still
    // reached after it.
    LQ::addListener(*vm, bystander);
    LQ::addListener(*vm, second);

    auto data = ViewModel::create();
    vm->requestDataPresentation(Value(data), Value("sender"));
    ASSERT_EQ(first->presented.size(), 1u);
    EXPECT_EQ(first->presented[0].viewModel, vm.get());
    EXPECT_EQ(first->presented[0].data.object(), data);
    EXPECT_EQ(first->presented[0].sender.string(), "sender");
    EXPECT_EQ(second->presented.size(), 1u);

    // Each listener gets the same block and runs it itself.
    int runs = 0;
    // One block goes to both listeners and each runs it, so runs reaches 2.
    vm->requestDismissWithCompletionBlock([&] { ++runs; });
    EXPECT_EQ(first->dismissals, 1);
    EXPECT_EQ(second->dismissals, 1);
    EXPECT_EQ(runs, 2);
}

TEST(ViewModel, ARequestWithoutListenersNeverRunsTheBlock)
{
    auto vm = ViewModel::create();
    bool ran = false;
    // With no listeners, the block is dropped without running.
    vm->requestDismissWithCompletionBlock([&] { ran = true; });
    {
        auto gone = Listener::create();
        // The listener is destroyed at the closing brace. The block is expected not to run
        // afterwards, so the registration does not keep the listener alive.
        LQ::addListener(*vm, gone);
    }
    vm->requestDismissWithCompletionBlock([&] { ran = true; });
    EXPECT_FALSE(ran);
}

TEST(DialogViewModel, InitialisationSetsTheFieldsAndTheViewName)
{
    // The third argument is the type, read back as the unsigned value 3.
    auto single = SingleButtonDialogViewModel::create(Value("Stopped"), Value("The broadcast stopped."), 3);
    EXPECT_EQ(single->title().string(), "Stopped");
    EXPECT_EQ(single->descriptionString().string(), "The broadcast stopped.");
    EXPECT_EQ(single->type(), 3u);
    EXPECT_EQ(single->viewName().string(), "Dialog");
    EXPECT_EQ(single->valueForKey("viewName").string(), "Dialog");

    // Nil title and description are accepted and read back as nil.
    auto twin = DoubleButtonDialogViewModel::create(Value(), Value(), 0, DoubleButtonDialogViewModel::EscapeButton::Right);
    EXPECT_EQ(twin->escapeButton(), DoubleButtonDialogViewModel::EscapeButton::Right);
    EXPECT_TRUE(twin->title().isNil());
    EXPECT_EQ(twin->viewName().string(), "Dialog");
    // The double-button dialog is also a DialogViewModel by class, not only by view name.
    EXPECT_TRUE(twin->isKindOfClass(DialogViewModel::staticClass()));
}
