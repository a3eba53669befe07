// libFuzzer target: bytes from the service decoded as JSON, then read the way the sign-in reads
// its answers: the channel list (map from id to entry), the user's details, a streaming-key answer
// and a token's items. Nothing may crash, hang or leak whatever the bytes are.

#include "app/model/Tokens.h"
#include "app/model/User.h"
#include "platform/foundation/json.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

using platform::Value;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const Value answer = platform::jsonValue(std::string_view(reinterpret_cast<const char*>(data), size));
    ChannelList list = channelListFromAnswer(answer);
    for (const auto& channel : list.sorted)
        (void)channel->description();
    auto user = User::create(answer);
    (void)user->description();
    if (answer.isDictionary()) {
        (void)BearerToken::create(answer.dictionary())->hasExpired();
        (void)MacToken::create(answer.dictionary())->hasExpired();
        if (answer.dictionary()->get(Value("channels")).isDictionary())
            for (const auto& [key, entry] : *answer.dictionary()->get(Value("channels")).dictionary())
                if (entry.isDictionary())
                    (void)Channel::create(entry.dictionary(), key)->rtmpUrl();
    }
    return 0;
}
