/*
 * Implements the filters. The base accepts every record, AND and OR combine two filters with
 * short-circuit evaluation, and the rest test a block, a part of the message or the record's
 * source.
 */
#include "HVFramework/HVFoundation/HVLogFilter.h"

#include <QString>

bool HVLogFilter::filterLog(const HVLogRecord&) const
{
    return true;
}

std::shared_ptr<HVLogFilterAND> HVLogFilterAND::create(HVLogFilterRef filter0, HVLogFilterRef filter1)
{
    auto filter = platform::makeObject<HVLogFilterAND>();
    filter->filter0_ = std::move(filter0);
    filter->filter1_ = std::move(filter1);
    return filter;
}

bool HVLogFilterAND::filterLog(const HVLogRecord& record) const
{
    // Each pointer is checked before its call, so a missing or refusing filter0 answers false
    // without filter1 being asked.
    return filter0_ && filter0_->filterLog(record) && filter1_ && filter1_->filterLog(record);
}

std::shared_ptr<HVLogFilterOR> HVLogFilterOR::create(HVLogFilterRef filter0, HVLogFilterRef filter1)
{
    auto filter = platform::makeObject<HVLogFilterOR>();
    filter->filter0_ = std::move(filter0);
    filter->filter1_ = std::move(filter1);
    return filter;
}

bool HVLogFilterOR::filterLog(const HVLogRecord& record) const
{
    // A missing filter0 counts as a refusal, and filter1 alone then decides.
    return (filter0_ && filter0_->filterLog(record)) || (filter1_ && filter1_->filterLog(record));
}

std::shared_ptr<HVLogFilterByBlock> HVLogFilterByBlock::filterWithBlock(Block block)
{
    auto filter = platform::makeObject<HVLogFilterByBlock>();
    filter->block_ = std::move(block);
    return filter;
}

bool HVLogFilterByBlock::filterLog(const HVLogRecord& record) const
{
    // The block is copied under the lock and called after the lock is released, so a block that
    // calls setBlock, or runs long, does not hold up other threads. An empty block refuses.
    Block current = block();
    return current && current(record);
}

HVLogFilterByBlock::Block HVLogFilterByBlock::block() const
{
    std::lock_guard lock(mutex_);
    return block_;
}

void HVLogFilterByBlock::setBlock(Block block)
{
    std::lock_guard lock(mutex_);
    block_ = std::move(block);
}

std::shared_ptr<HVLogFilterByMessage> HVLogFilterByMessage::create(std::string partOfMessage)
{
    auto filter = platform::makeObject<HVLogFilterByMessage>();
    filter->partOfMessage_ = std::move(partOfMessage);
    return filter;
}

bool HVLogFilterByMessage::filterLog(const HVLogRecord& record) const
{
    // Needed because an empty search string is contained in every string, so without this check
    // every record would match.
    if (partOfMessage_.empty())
        return false;
    // Full Unicode case folding, so "ÉCHEC" matches "échec" as well as ASCII words match.
    return QString::fromUtf8(record.message()).contains(QString::fromUtf8(partOfMessage_), Qt::CaseInsensitive);
}

std::shared_ptr<HVLogFilterBySource> HVLogFilterBySource::create(HVLogSource source)
{
    auto filter = platform::makeObject<HVLogFilterBySource>();
    filter->source_ = std::move(source);
    return filter;
}

bool HVLogFilterBySource::filterLog(const HVLogRecord& record) const
{
    return record.source().isEqual(source_);
}
