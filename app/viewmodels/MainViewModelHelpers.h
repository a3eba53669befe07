#pragma once
// What the main view model's own files share (only they include this): a text by its key, a
// dictionary of one analytics variable, the state of a broadcast model that may be missing, and
// taking a dialog away.

#include "app/model/BroadcastModel.h"
#include "app/ui/AppTexts.h"
#include "app/ui/ViewModel.h"
#include "platform/foundation/weak_callback.h"

#include <string>

namespace viewmodels {

inline platform::Value text(const std::string& key) { return platform::Value(localizedText(key)); }

inline platform::DictionaryRef variables(const char* key, platform::Value value)
{
    auto dictionary = platform::Dictionary::make();
    dictionary->set(platform::Value(key), std::move(value));
    return dictionary;
}

inline BroadcastModelState stateOf(const BroadcastModelRef& model) { return model ? model->state() : BroadcastModelState::Idle; }

// The dialog's own listeners take it away; the block is empty as every dismissal here.
inline void dismiss(ViewModel& model)
{
    model.requestDismissWithCompletionBlock([] {});
}

} // namespace viewmodels
