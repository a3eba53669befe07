#include "HVFramework/Lumeq/AutoDisposable.h"

std::shared_ptr<AutoDisposable> AutoDisposable::disposableWithDisposable(IDisposableRef disposable)
{
    return platform::makeObject<AutoDisposable>(std::move(disposable));
}

void AutoDisposable::dispose()
{
    // Held locally: disposing may run code that replaces or drops this holder's reference.
    if (IDisposableRef held = disposable_)
        held->dispose();
}

void AutoDisposable::willDealloc()
{
    dispose();
    Object::willDealloc();
}
