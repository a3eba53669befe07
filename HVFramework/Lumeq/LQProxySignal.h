#pragma once
// Signals that follow one source: LQProxySignal passes the source's values through; LQMapSignal
// offers map(value); LQFilterSignal offers the values the filter accepts; LQSkippableProxySignal
// drops the first skipCount values (the replayed current value counts as the first).
//
// A proxy owns its source and subscribes to it weakly. When the source closes, the proxy drops it
// and closes in turn. The block or count is stored before the source, so the source's replayed
// current value is already mapped, filtered or counted when the constructor returns.
// repetitive() is the source's answer (false without a source).
//
// Threads: the source's delivering thread.

#include "HVFramework/Lumeq/LQSignal.h"

class LQProxySignal : public LQSignal {
    PLATFORM_OBJECT(LQProxySignal, LQSignal)
public:
    static std::shared_ptr<LQProxySignal> signalWithSignal(LQSignalRef source);

    const LQSignalRef& sourceSignal() const { return sourceSignal_; }
    // Ends the subscription to the previous source and follows the new one (null: none).
    void setSourceSignal(LQSignalRef source);
    bool repetitive() const override { return LQ::isRepetitive(sourceSignal_); }

protected:
    LQProxySignal() = default;
    // What the proxy does with each source value.
    virtual void valueReceived(const Value& value) { setValue(value); }
    void willDealloc() override;

private:
    LQSignalRef sourceSignal_;
    IDisposableRef signalHandler_;
};

class LQMapSignal : public LQProxySignal {
    PLATFORM_OBJECT(LQMapSignal, LQProxySignal)
public:
    using MapBlock = std::function<Value(const Value& value)>;
    static std::shared_ptr<LQMapSignal> signalWithSignal(LQSignalRef source, MapBlock map);
    std::string description() const override;

protected:
    void valueReceived(const Value& value) override;

private:
    explicit LQMapSignal(MapBlock map) : map_(std::move(map)) {}
    MapBlock map_;
};

class LQFilterSignal : public LQProxySignal {
    PLATFORM_OBJECT(LQFilterSignal, LQProxySignal)
public:
    using FilterBlock = std::function<bool(const Value& value)>;
    static std::shared_ptr<LQFilterSignal> signalWithSignal(LQSignalRef source, FilterBlock filter);

protected:
    void valueReceived(const Value& value) override;

private:
    explicit LQFilterSignal(FilterBlock filter) : filter_(std::move(filter)) {}
    FilterBlock filter_;
};

class LQSkippableProxySignal : public LQProxySignal {
    PLATFORM_OBJECT(LQSkippableProxySignal, LQProxySignal)
public:
    static std::shared_ptr<LQSkippableProxySignal> signalWithSignal(LQSignalRef source, std::uint64_t skipCount);
    std::uint64_t skipCount() const { return skipCount_; }

protected:
    void valueReceived(const Value& value) override;

private:
    explicit LQSkippableProxySignal(std::uint64_t skipCount) : skipCount_(skipCount) {}
    std::uint64_t skipCount_;
};
