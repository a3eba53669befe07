// Costs on the hot paths of the signal library: value equality (every offered value is compared
// with the last one), key-path observation delivery, and making and dropping objects.

#include "platform/foundation/object.h"

#include <benchmark/benchmark.h>

namespace {

// Node is an object with two declared properties, an int count and a shared child Node, whose
// setters pass the new value and the property's name through setAndNotify. Four benchmarks share
// it or the Value type: equality of an int and a double, equality of two 32-entry dictionaries,
// delivery of a three-level key-path observation, and making and dropping one Node.
class Node : public platform::Object {
    PLATFORM_OBJECT(Node, platform::Object)
public:
    static void declareClass(platform::ClassDeclaration<Node>& d)
    {
        d.property("count", &Node::count, &Node::setCount);
        d.property("child", &Node::child, &Node::setChild);
    }
    int count() const { return count_; }
    void setCount(int count) { setAndNotify(count_, count, "count"); }
    std::shared_ptr<Node> child() const { return child_; }
    void setChild(std::shared_ptr<Node> child) { setAndNotify(child_, std::move(child), "child"); }

private:
    Node() = default;
    int count_ = 0;
    std::shared_ptr<Node> child_;
};

void ValueEqualityOfNumbers(benchmark::State& state)
{
    // The int 42 against the double 42.0, so the comparison crosses numeric kinds.
    platform::Value a(42), b(42.0);
    for (auto _ : state)
        benchmark::DoNotOptimize(a.isEqual(b));
}
BENCHMARK(ValueEqualityOfNumbers);

void ValueEqualityOfDictionaries(benchmark::State& state)
{
    auto make = [] {
        auto dictionary = platform::Dictionary::make();
        for (int i = 0; i < 32; ++i)
            dictionary->set(platform::Value("key" + std::to_string(i)), platform::Value(i));
        return platform::Value(dictionary);
    };
    // Two dictionaries built apart with the same 32 entries, so a and b are distinct objects of
    // equal content.
    platform::Value a = make(), b = make();
    for (auto _ : state)
        benchmark::DoNotOptimize(a.isEqual(b));
}
BENCHMARK(ValueEqualityOfDictionaries);

void KeyPathChangeDelivery(benchmark::State& state)
{
    auto root = platform::makeObject<Node>();
    auto middle = platform::makeObject<Node>();
    auto leaf = platform::makeObject<Node>();
    root->setChild(middle);
    middle->setChild(leaf);
    int delivered = 0;
    // The path runs root to middle to leaf, so a change of leaf's count is observed from root,
    // asking for both the new and the old value.
    auto observation = root->addObserver("child.child.count",
                                         platform::KeyValueObservingOptions::New | platform::KeyValueObservingOptions::Old,
                                         [&](auto&, auto&, auto&) { ++delivered; });
    int n = 0;
    for (auto _ : state)
        leaf->setCount(++n);
    // Reading delivered after the loop keeps the counting lambda's work from being dropped.
    benchmark::DoNotOptimize(delivered);
}
BENCHMARK(KeyPathChangeDelivery);

void MakeAndDropObject(benchmark::State& state)
{
    for (auto _ : state) {
        auto node = platform::makeObject<Node>();
        benchmark::DoNotOptimize(node.get());
    }
}
BENCHMARK(MakeAndDropObject);

} // namespace

BENCHMARK_MAIN();
