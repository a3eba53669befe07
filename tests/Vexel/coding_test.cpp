// Archive round trips of the session managers and serializers through the keyed archive.

#include "Vexel/VXCoding.h"
#include "Vexel/VXHTTPSessionManager.h"

#include <gtest/gtest.h>

using platform::Value;

namespace {

// Through bytes, as a file would carry it.
ODCoder roundTrip(const ODCoder& coder)
{
    // Archives to bytes and decodes them again, so encoding and decoding are both tested, not just
    // an in-memory copy.
    const auto again = ODKeyedArchive::unarchive(ODKeyedArchive::archivedData(coder));
    EXPECT_TRUE(again);
    // A failed decode is recorded and an empty coder is returned, so the caller's own assertions
    // report what is missing.
    return again ? *again : ODCoder();
}

} // namespace

// Every configuration field set here and each serializer setting is compared after the round trip,
// including the order of the compound serializer's parts.
TEST(VXCoding, HTTPSessionManagerKeepsBaseURLConfigurationAndSerializers)
{
    platform::URLSessionConfiguration configuration;
    configuration.identifier = "com.tessarine.uploads";
    configuration.additionalHeaders = {{"X-Client", "desk"}};
    configuration.trust.caFile = "/etc/tessarine/ca.pem";
    configuration.timeoutIntervalForResource = 120;
    configuration.maximumInMemoryBodyBytes = 1 << 20;
    auto manager = VXHTTPSessionManager::create(std::string("https://api.example.test/v1"), configuration);
    auto request = VXJSONRequestSerializer::serializerWithWritingOptions(VXJSONWriting::PrettyPrinted);
    request->setValue(std::string("yes"), "X-Debug");
    manager->setRequestSerializer(request);
    auto json = VXJSONResponseSerializer::serializerWithReadingOptions(VXJSONReading::AllowFragments);
    json->setRemovesKeysWithNullValues(true);
    json->setAcceptableStatusCodes(std::set<int>{200, 204});
    // The JSON serializer comes first and the image serializer second; the checks below read them
    // back by those positions.
    manager->setResponseSerializer(
        VXCompoundResponseSerializer::compoundSerializerWithResponseSerializers({json, VXImageResponseSerializer::serializer()}));

    ODCoder coder;
    manager->encodeWithCoder(coder);
    auto decoded = VXHTTPSessionManager::managerWithCoder(roundTrip(coder));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->baseURL(), manager->baseURL());
    const auto& got = decoded->sessionConfiguration();
    EXPECT_EQ(got.identifier, "com.tessarine.uploads");
    EXPECT_EQ(got.additionalHeaders, configuration.additionalHeaders);
    EXPECT_EQ(got.trust.caFile, "/etc/tessarine/ca.pem");
    EXPECT_DOUBLE_EQ(got.timeoutIntervalForResource, 120);
    EXPECT_EQ(got.maximumInMemoryBodyBytes, 1 << 20);

    auto decodedRequest = std::dynamic_pointer_cast<VXJSONRequestSerializer>(decoded->requestSerializer());
    ASSERT_TRUE(decodedRequest);
    EXPECT_EQ(decodedRequest->writingOptions(), VXJSONWriting::PrettyPrinted);
    EXPECT_EQ(decodedRequest->valueForHTTPHeaderField("X-Debug"), std::optional<std::string>("yes"));
    // User-Agent is never set explicitly; whatever default the original carried must survive the
    // round trip.
    EXPECT_EQ(decodedRequest->valueForHTTPHeaderField("User-Agent"), request->valueForHTTPHeaderField("User-Agent"));

    auto compound = std::dynamic_pointer_cast<VXCompoundResponseSerializer>(decoded->responseSerializer());
    ASSERT_TRUE(compound);
    ASSERT_EQ(compound->responseSerializers().size(), 2u);
    auto decodedJSON = std::dynamic_pointer_cast<VXJSONResponseSerializer>(compound->responseSerializers()[0]);
    ASSERT_TRUE(decodedJSON);
    EXPECT_EQ(decodedJSON->readingOptions(), VXJSONReading::AllowFragments);
    EXPECT_TRUE(decodedJSON->removesKeysWithNullValues());
    EXPECT_EQ(decodedJSON->acceptableStatusCodes(), (std::optional<std::set<int>>{{200, 204}}));
    // The content types were never changed, so the decoded serializer must still have the
    // original's value.
    EXPECT_EQ(decodedJSON->acceptableContentTypes(), json->acceptableContentTypes());
    EXPECT_TRUE(std::dynamic_pointer_cast<VXImageResponseSerializer>(compound->responseSerializers()[1]));

    // The plain URL session manager carries its configuration alone.
    ODCoder base;
    // The base class is encoded and decoded through its own entry points, separate from the HTTP
    // subclass.
    VXURLSessionManager::create(configuration)->encodeWithCoder(base);
    EXPECT_EQ(VXURLSessionManager::managerWithCoder(roundTrip(base))->sessionConfiguration().identifier, "com.tessarine.uploads");
}

// Coders are built by hand with only some keys to check how decoding fills the gaps, and that
// unknown input is rejected.
TEST(VXCoding, ArchivesMadeElsewhere)
{
    // Only an identifier: an ordinary configuration that carries it.
    ODCoder identifierOnly;
    identifierOnly.setClassName("VXHTTPSessionManager");
    identifierOnly.encodeObject(Value("https://api.example.test/"), "baseURL");
    identifierOnly.encodeObject(Value("com.elsewhere.background"), "identifier");
    auto manager = VXHTTPSessionManager::managerWithCoder(roundTrip(identifierOnly));
    EXPECT_EQ(manager->sessionConfiguration().identifier, "com.elsewhere.background");
    // No serializers in the archive: the defaults stay.
    EXPECT_TRUE(manager->requestSerializer());
    EXPECT_TRUE(std::dynamic_pointer_cast<VXJSONResponseSerializer>(manager->responseSerializer()));

    ODCoder unknown;
    unknown.setClassName("SomethingElse");
    // An unknown class name makes both decoders return null rather than a default serializer.
    EXPECT_FALSE(VXDecodeRequestSerializer(unknown));
    EXPECT_FALSE(VXDecodeResponseSerializer(unknown));
    // Bytes that are not an archive decode to nothing.
    EXPECT_FALSE(ODKeyedArchive::unarchive(platform::bytesFromString("not an archive")));
}

TEST(VXCoding, EachSerializerKeepsItsOwnKeys)
{
    // The format and write options are given uncommon values so the check shows they come from the
    // archive.
    auto list = VXPropertyListRequestSerializer::serializerWithFormat(VXPropertyListFormat::Binary, 3);
    auto decodedList = std::dynamic_pointer_cast<VXPropertyListRequestSerializer>(
        VXDecodeRequestSerializer(roundTrip(VXEncodeRequestSerializer(*list))));
    ASSERT_TRUE(decodedList);
    EXPECT_EQ(decodedList->format(), VXPropertyListFormat::Binary);
    EXPECT_EQ(decodedList->writeOptions(), 3u);
    // A plain HTTP request serializer, which has no keys of its own, still decodes to a
    // serializer.
    EXPECT_TRUE(VXDecodeRequestSerializer(roundTrip(VXEncodeRequestSerializer(*VXHTTPRequestSerializer::serializer()))));

    auto document = VXXMLDocumentResponseSerializer::serializerWithXMLDocumentOptions(5);
    auto decodedDocument = std::dynamic_pointer_cast<VXXMLDocumentResponseSerializer>(
        VXDecodeResponseSerializer(roundTrip(VXEncodeResponseSerializer(*document))));
    ASSERT_TRUE(decodedDocument);
    EXPECT_EQ(decodedDocument->options(), 5u);

    auto plist = VXPropertyListResponseSerializer::serializerWithFormat(VXPropertyListFormat::OpenStep, 2);
    auto decodedPlist = std::dynamic_pointer_cast<VXPropertyListResponseSerializer>(
        VXDecodeResponseSerializer(roundTrip(VXEncodeResponseSerializer(*plist))));
    ASSERT_TRUE(decodedPlist);
    EXPECT_EQ(decodedPlist->format(), VXPropertyListFormat::OpenStep);
    EXPECT_EQ(decodedPlist->readOptions(), 2u);

    // These two serializers have no settings of their own, so the class name alone must bring back
    // the same dynamic type.
    for (const VXURLResponseSerializationRef& plain :
         std::vector<VXURLResponseSerializationRef>{VXHTTPResponseSerializer::serializer(), VXXMLParserResponseSerializer::serializer()}) {
        auto decoded = VXDecodeResponseSerializer(roundTrip(VXEncodeResponseSerializer(*plain)));
        ASSERT_TRUE(decoded);
        EXPECT_EQ(typeid(*decoded), typeid(*plain));
    }
}
