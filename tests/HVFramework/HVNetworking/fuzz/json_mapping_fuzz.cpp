// libFuzzer target: bytes from a server decoded as JSON (as the response serializers do), then
// mapped onto the service clients' models the way their answers are: every REST payload key,
// every gateway response hook, the gateway envelope check and the social-stream message filter.
// Nothing may crash, hang or leak whatever the bytes are.

#include "HVFramework/HVNetworking/HVGatewayClient.h"
#include "HVFramework/HVNetworking/HVGatewayResponseMapper.h"
#include "HVFramework/HVNetworking/HVRestClientResponseMapper.h"
#include "HVFramework/HVNetworking/HVSocialStreamClient.h"
#include "PXPropertyMapper/PXPropertyMapper.h"
#include "Vexel/VXJSON.h"
#include "Vexel/VXURLResponseSerialization.h"

#include <cstddef>
#include <cstdint>

using platform::Value;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const bool quiet = [] {
        // The mapper logs every value it skips; a fuzzer makes millions.
        PXPropertyMapper::setLogSink([](const std::string&) {});
        return true;
    }();
    (void)quiet;

    const platform::Bytes bytes(data, data + size);
    platform::ErrorRef error;
    const Value decoded = VXJSONObjectWithData(bytes, true, &error);

    for (const char* key : {"channel", "channels", "video", "videos", "event", "events", "items", "other_channels"})
        HVRestClientResponseMapper::mappedResult(decoded, key);
    static const char* const methods[] = {
        "Broadcaster.getServer", "Broadcaster.loginMobile", "User.loginMobileByEmail", "User.getUserBenefits",
        "User.sendStatusUpdate", "Halvane.createChannel", "Halvane.getShowProfile", "Halvane.getVideoInfo",
        "Halvane.getEventProfile", "User.getChannelsBySessionId", "User.getUserChannels", "Purchase.getProductList",
        "User.listFollowedChannels", "Halvane.searchBroadcast", "Halvane.searchMedia", "Halvane.searchRecorded",
        "User.getUserVideos", "User.listFavoriteVideos", "Video.getAllByUser", "Halvane.searchUpcoming",
        "Halvane.getUpcomingFeatured", "User.listFollowedUpcoming", "Halvane.getEvents", "Halvane.unmapped"};
    for (const char* method : methods) {
        HVGatewayResponseMapper::mappedResponse(decoded, method);
        platform::ErrorRef envelopeError;
        HVGatewayResponseSerializer::validateResponseObject(decoded, method, &envelopeError);
    }

    // The same bytes as whole answers of the social-stream and gateway serializers.
    platform::URLResponse response;
    response.url = "https://gw.test/json.php/Halvane.searchMedia";
    response.statusCode = 200;
    response.mimeType = "application/json";
    HVSocialStreamResponseSerializer().responseObjectForResponse(&response, &bytes, &error);
    HVGatewayResponseSerializer().responseObjectForResponse(&response, &bytes, &error);
    return 0;
}
