/*
 * Builds a caller holding its argument; assigning a non-empty block runs it at once with that
 * argument.
 */
#include "HVFramework/HVFoundation/FCaller.h"

std::shared_ptr<FCaller> FCaller::create(platform::Value arg)
{
    auto caller = platform::makeObject<FCaller>();
    caller->arg_ = std::move(arg);
    return caller;
}

void FCaller::setFunc(Func func)
{
    func_ = std::move(func);
    if (func_)
        func_(arg_);
}
