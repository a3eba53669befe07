/*
 * Makes the one shared binder as a function-local static on its first call.
 */
#include "HVFramework/Lumeq/LQSignalBinder.h"

LQSignalBinder& LQSignalBinder::sharedInstance()
{
    static LQSignalBinder binder;
    return binder;
}
