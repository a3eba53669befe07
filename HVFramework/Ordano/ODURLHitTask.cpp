#include "HVFramework/Ordano/ODURLHitTask.h"

#include "HVFramework/Ordano/ODURLHitRequest.h"

std::shared_ptr<ODURLHitTask> ODURLHitTask::taskWithIdentifier(platform::Value identifier, platform::Value title, std::string url)
{
    auto task = platform::makeObject<ODURLHitTask>();
    task->initWithIdentifier(std::move(identifier), std::move(title));
    task->url_ = std::move(url);
    return task;
}

void ODURLHitTask::task() { ODURLHitPerformGet(url_); }

void ODURLHitTask::encodeWithCoder(ODCoder& coder) const
{
    ODOperationTask::encodeWithCoder(coder);
    coder.encodeObject(platform::Value(url_), "url");
}

void ODURLHitTask::initWithCoder(const ODCoder& coder)
{
    ODOperationTask::initWithCoder(coder);
    url_ = coder.decodeObject("url").string();
}

std::string ODURLHitTask::description() const { return ODOperationTask::description() + " url=" + url_; }
