/*
 * Sends non-fatal errors to a replaceable recorder kept in a mutex-guarded static, falling back to
 * the crash reporter when none is set.
 */
#include "app/model/AppErrors.h"

#include "Faultline/Controller/Faultline.h"

#include <mutex>

namespace {

std::mutex recorderLock;
AppErrorRecorder& recorder()
{
    static AppErrorRecorder instance;
    return instance;
}

} // namespace

void recordAppError(const platform::ErrorRef& error, const platform::DictionaryRef& additionalUserInfo)
{
    AppErrorRecorder current;
    {
        std::lock_guard lock(recorderLock);
        // The recorder is copied under the lock and called outside it, so a recorder that records
        // or replaces itself does not deadlock on the non-recursive mutex.
        current = recorder();
    }
    // With no recorder set, a null error is dropped.
    if (current)
        current(error, additionalUserInfo);
    else if (error)
        Faultline::sharedInstance()->recordError(error, additionalUserInfo);
}

void setAppErrorRecorder(AppErrorRecorder newRecorder)
{
    std::lock_guard lock(recorderLock);
    recorder() = std::move(newRecorder);
}
