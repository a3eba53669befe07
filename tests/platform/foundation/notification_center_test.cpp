/*
 * Exercises a notification center that calls observer callbacks for each post whose name and
 * sender match. An empty name or a null sender in a registration matches any name or sender, and
 * the tests expect matching callbacks to run in the order they were added. Observers can be
 * removed by the id that addObserver returns, by owner, or by owner with a name, including from
 * inside a callback while a post is running. An observer tied to a sender or owner that has been
 * destroyed never runs again, and each callback runs on the thread that called post.
 */
#include "platform/foundation/notification_center.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using platform::NotificationCenter;
using platform::NotificationRef;
using platform::Value;

namespace {

// Carries no behaviour of its own: the tests use its instances only as senders and owners, which
// are matched by identity.
class Sender : public platform::Object {
    PLATFORM_OBJECT(Sender, platform::Object)
};

} // namespace

TEST(NotificationCenter, MatchesByNameAndSenderInRegistrationOrder)
{
    NotificationCenter center;
    auto a = platform::makeObject<Sender>();
    auto b = platform::makeObject<Sender>();
    std::vector<std::string> log;
    // Makes a callback that logs "who:name", plus "+" and the text of key k when the notification
    // has user info. who is captured by value, so each callback keeps its own label, while all of
    // them append to the same log.
    auto record = [&](std::string who) {
        return [&log, who](const NotificationRef& n) {
            log.push_back(who + ":" + n->name() + (n->userInfo() ? "+" + n->userInfo()->get("k").description() : ""));
        };
    };
    // The tests expect the log entries for each post in the order these four registrations are
    // made.
    center.addObserver("Tick", nullptr, record("any sender"));
    center.addObserver("Tick", a, record("from a"));
    center.addObserver("", b, record("anything from b"));
    center.addObserver("", nullptr, record("everything"));

    auto info = platform::Dictionary::make();
    info->set("k", 1);
    // Tick from a with {k:1} matches "any sender", "from a" and "everything". "anything from b" is
    // skipped because its sender filter is b, so all three entries end in "+1".
    center.post("Tick", a, info);
    // Tock from b reaches only the two observers with an empty name. The Tick observers are
    // skipped by name.
    center.post("Tock", b);
    // A post with no sender does not match "from a", because a sender filter needs that exact
    // sender. With no user info the entries have no "+" suffix.
    center.post("Tick");
    EXPECT_EQ(log, (std::vector<std::string>{"any sender:Tick+1", "from a:Tick+1", "everything:Tick+1",
                                             "anything from b:Tock", "everything:Tock", "any sender:Tick",
                                             "everything:Tick"}));
}

TEST(NotificationCenter, RemovalByIdOwnerAndDuringAPost)
{
    NotificationCenter center;
    auto owner = platform::makeObject<Sender>();
    auto sender = platform::makeObject<Sender>();
    int owned = 0, ownedOther = 0, plain = 0, later = 0;
    // Passing owner first tags the observer, so it can later be removed by owner rather than by
    // id.
    center.addObserver(owner, "A", sender, [&](const NotificationRef&) { ++owned; });
    center.addObserver(owner, "B", nullptr, [&](const NotificationRef&) { ++ownedOther; });
    NotificationCenter::ObserverId laterId = 0;
    auto plainId = center.addObserver("A", nullptr, [&](const NotificationRef&) {
        ++plain;
        // laterId is captured by reference, so by the time the post runs it holds the id assigned
        // below.
        center.removeObserver(laterId); // removed during the post: not called for it
    });
    laterId = center.addObserver("A", nullptr, [&](const NotificationRef&) { ++later; });

    // owned matches on name A and sender. plain runs first and removes later, so later stays at 0
    // even though it was registered before the post.
    center.post("A", sender);
    EXPECT_EQ(owned, 1);
    EXPECT_EQ(plain, 1);
    EXPECT_EQ(later, 0);

    // A null sender in this removal still removes the owner's A observer that was filtered on
    // sender. The next post from sender leaves owned at 1.
    center.removeObserver(owner.get(), "A", nullptr);
    center.post("A", sender);
    center.post("B");
    EXPECT_EQ(owned, 1);
    EXPECT_EQ(ownedOther, 1);
    // Removing by owner alone drops the owner's remaining observer, the one for B.
    center.removeObserver(owner.get());
    center.removeObserver(plainId);
    center.post("B");
    center.post("A");
    EXPECT_EQ(ownedOther, 1);
    // plain was counted by the first post and by the second post of A. The last post of A comes
    // after its removal by id and adds nothing.
    EXPECT_EQ(plain, 2);
}

TEST(NotificationCenter, GoneSendersAndOwnersMatchNothing)
{
    NotificationCenter center;
    auto sender = platform::makeObject<Sender>();
    auto owner = platform::makeObject<Sender>();
    int forSender = 0, forOwner = 0;
    center.addObserver("N", sender, [&](const NotificationRef&) { ++forSender; });
    center.addObserver(owner, "N", nullptr, [&](const NotificationRef&) { ++forOwner; });
    sender.reset();
    owner.reset();
    auto newcomer = platform::makeObject<Sender>(); // may reuse the gone sender's address
    // Neither count moves. The sender-filtered observer ignores a new object even at a reused
    // address, and the owner's observer stops once its owner is gone, although its null sender
    // would match anything.
    center.post("N", newcomer);
    EXPECT_EQ(forSender, 0);
    EXPECT_EQ(forOwner, 0);
}

TEST(NotificationCenter, DeliversOnThePostingThread)
{
    // The default center is shared by the whole process. The test uses a name no other observer
    // uses and removes its observer before asserting.
    auto& center = NotificationCenter::defaultCenter();
    std::thread::id deliveredOn;
    auto id = center.addObserver("platform.test.thread", nullptr, [&](const NotificationRef& n) {
        deliveredOn = std::this_thread::get_id();
        EXPECT_EQ(Value(n).objectAs<platform::Notification>()->name(), "platform.test.thread");
    });
    std::thread::id poster;
    // join() finishes before deliveredOn is read, so the callback's write on the other thread is
    // visible here.
    std::thread([&] {
        poster = std::this_thread::get_id();
        center.post("platform.test.thread");
    }).join();
    // Removal comes first because the callback captures locals by reference and the shared center
    // outlives this test.
    center.removeObserver(id);
    EXPECT_EQ(deliveredOn, poster);
}
