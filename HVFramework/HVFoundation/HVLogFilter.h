#pragma once
// Filters that decide, after the level, whether a handler takes a record.
//
// Threads: a filter is asked on the logging thread; configure it before registering its handler.

#include "HVFramework/HVFoundation/HVLogRecord.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>

// Takes everything.
class HVLogFilter : public platform::Object {
    PLATFORM_OBJECT(HVLogFilter, platform::Object)
public:
    static std::shared_ptr<HVLogFilter> create() { return platform::makeObject<HVLogFilter>(); }
    virtual bool filterLog(const HVLogRecord& record) const;

protected:
    HVLogFilter() = default;
};

using HVLogFilterRef = std::shared_ptr<HVLogFilter>;

// filter0 and then filter1; filter1 is not asked when filter0 refuses; a missing filter refuses.
class HVLogFilterAND : public HVLogFilter {
    PLATFORM_OBJECT(HVLogFilterAND, HVLogFilter)
public:
    static std::shared_ptr<HVLogFilterAND> create(HVLogFilterRef filter0 = nullptr, HVLogFilterRef filter1 = nullptr);
    bool filterLog(const HVLogRecord& record) const override;
    const HVLogFilterRef& filter0() const { return filter0_; }
    const HVLogFilterRef& filter1() const { return filter1_; }
    void setFilter0(HVLogFilterRef filter) { filter0_ = std::move(filter); }
    void setFilter1(HVLogFilterRef filter) { filter1_ = std::move(filter); }

protected:
    HVLogFilterAND() = default;

private:
    HVLogFilterRef filter0_;
    HVLogFilterRef filter1_;
};

// filter0, or else filter1; a missing filter refuses.
class HVLogFilterOR : public HVLogFilter {
    PLATFORM_OBJECT(HVLogFilterOR, HVLogFilter)
public:
    static std::shared_ptr<HVLogFilterOR> create(HVLogFilterRef filter0 = nullptr, HVLogFilterRef filter1 = nullptr);
    bool filterLog(const HVLogRecord& record) const override;
    const HVLogFilterRef& filter0() const { return filter0_; }
    const HVLogFilterRef& filter1() const { return filter1_; }
    void setFilter0(HVLogFilterRef filter) { filter0_ = std::move(filter); }
    void setFilter1(HVLogFilterRef filter) { filter1_ = std::move(filter); }

protected:
    HVLogFilterOR() = default;

private:
    HVLogFilterRef filter0_;
    HVLogFilterRef filter1_;
};

// What the block answers. The block is read and replaced under a lock, so it may be swapped
// while other threads log.
class HVLogFilterByBlock : public HVLogFilter {
    PLATFORM_OBJECT(HVLogFilterByBlock, HVLogFilter)
public:
    using Block = std::function<bool(const HVLogRecord& record)>;
    static std::shared_ptr<HVLogFilterByBlock> filterWithBlock(Block block);
    bool filterLog(const HVLogRecord& record) const override;
    Block block() const;
    void setBlock(Block block);

protected:
    HVLogFilterByBlock() = default;

private:
    mutable std::mutex mutex_;
    Block block_;
};

// The message contains the part, ignoring case. An empty part matches nothing.
class HVLogFilterByMessage : public HVLogFilter {
    PLATFORM_OBJECT(HVLogFilterByMessage, HVLogFilter)
public:
    static std::shared_ptr<HVLogFilterByMessage> create(std::string partOfMessage);
    bool filterLog(const HVLogRecord& record) const override;
    const std::string& partOfMessage() const { return partOfMessage_; }
    void setPartOfMessage(std::string part) { partOfMessage_ = std::move(part); }

protected:
    HVLogFilterByMessage() = default;

private:
    std::string partOfMessage_;
};

// The record's source is the same as, or equal to, the filter's.
class HVLogFilterBySource : public HVLogFilter {
    PLATFORM_OBJECT(HVLogFilterBySource, HVLogFilter)
public:
    static std::shared_ptr<HVLogFilterBySource> create(HVLogSource source);
    bool filterLog(const HVLogRecord& record) const override;
    const HVLogSource& source() const { return source_; }
    void setSource(HVLogSource source) { source_ = std::move(source); }

protected:
    HVLogFilterBySource() = default;

private:
    HVLogSource source_;
};
