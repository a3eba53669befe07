/*
 * Converts the library's request serializers, response serializers and session configurations to
 * and from keyed coders. Encoding writes the base class name and shared fields, then uses
 * dynamic_cast to find a known subclass, overwrites the class name and adds that subclass's
 * fields. Decoding switches on the stored class name, builds a fresh serializer of that class,
 * applies the subclass fields, then the shared ones. Compound response serializers recurse: each
 * member becomes its own coder value and is decoded back through nested(). Unknown class names
 * decode to null, and values of the wrong kind are skipped, so the fresh object's defaults stay.
 */
#include "Vexel/VXCoding.h"

using platform::Value;

namespace {

// Each pair becomes a string-to-string entry. Request headers and configuration headers both use
// this helper, so both are decoded from the same dictionary shape.
Value headersValue(const std::vector<std::pair<std::string, std::string>>& headers)
{
    auto dictionary = platform::Dictionary::make();
    for (const auto& [name, value] : headers)
        dictionary->set(Value(name), Value(value));
    return Value(dictionary);
}

// Any member that is not a dictionary is decoded from a default coder. The compound decoder keeps
// a member only when VXDecodeResponseSerializer returns non-null for it.
ODCoder nested(const Value& value)
{
    return value.isDictionary() ? ODCoder(value.dictionary()) : ODCoder();
}

// A set is written only when present. An absent set leaves its key missing, and decoding then
// keeps the fresh serializer's default.
template <class T>
void encodeAcceptableSets(ODCoder& coder, const T& serializer)
{
    if (const auto& codes = serializer.acceptableStatusCodes()) {
        std::vector<Value> list;
        for (int code : *codes)
            list.emplace_back(code);
        coder.encodeObject(Value::makeArray(std::move(list)), "acceptableStatusCodes");
    }
    if (const auto& types = serializer.acceptableContentTypes()) {
        std::vector<Value> list;
        for (const auto& type : *types)
            list.emplace_back(type);
        coder.encodeObject(Value::makeArray(std::move(list)), "acceptableContentTypes");
    }
}

// Status entries that are not numbers and type entries that are not strings are dropped. An empty
// array still calls the setter with an empty set. A missing key skips the setter, so the two cases
// decode differently.
void decodeAcceptableSets(const ODCoder& coder, VXHTTPResponseSerializer& serializer)
{
    const Value codes = coder.decodeObject("acceptableStatusCodes");
    if (codes.isArray()) {
        std::set<int> set;
        for (const Value& code : *codes.array())
            if (code.isNumber())
                set.insert(code.intValue());
        serializer.setAcceptableStatusCodes(set);
    }
    const Value types = coder.decodeObject("acceptableContentTypes");
    if (types.isArray()) {
        std::set<std::string> set;
        for (const Value& type : *types.array())
            if (type.isString())
                set.insert(type.string());
        serializer.setAcceptableContentTypes(set);
    }
}

} // namespace

// The class name is set to the base name first and overwritten only by a matching subclass branch.
// Example: a JSON serializer ends with class "VXJSONRequestSerializer" and keys
// mutableHTTPRequestHeaders, queryStringSerializationStyle and writingOptions.
ODCoder VXEncodeRequestSerializer(const VXHTTPRequestSerializer& serializer)
{
    ODCoder coder;
    coder.setClassName("VXHTTPRequestSerializer");
    coder.encodeObject(headersValue(serializer.HTTPRequestHeaders()), "mutableHTTPRequestHeaders");
    coder.encodeInteger(std::int64_t(serializer.queryStringSerializationStyle()), "queryStringSerializationStyle");
    // JSON is tested before property list, so a type deriving from both would be archived under
    // the JSON name.
    if (const auto* json = dynamic_cast<const VXJSONRequestSerializer*>(&serializer)) {
        coder.setClassName("VXJSONRequestSerializer");
        coder.encodeInteger(std::int64_t(json->writingOptions()), "writingOptions");
    } else if (const auto* list = dynamic_cast<const VXPropertyListRequestSerializer*>(&serializer)) {
        coder.setClassName("VXPropertyListRequestSerializer");
        coder.encodeInteger(std::int64_t(list->format()), "format");
        // writeOptions is stored as an object holding an integer, not through encodeInteger. Its
        // decoder reads it with decodeObject(...).integerValue(), so both sides must change
        // together.
        coder.encodeObject(Value(std::int64_t(list->writeOptions())), "writeOptions");
    }
    return coder;
}

// The concrete class comes from the stored name. An unknown name returns null before any field is
// read. Subclass fields are applied first, then the headers and query style shared by every class.
std::shared_ptr<VXHTTPRequestSerializer> VXDecodeRequestSerializer(const ODCoder& coder)
{
    std::shared_ptr<VXHTTPRequestSerializer> serializer;
    const std::string name = coder.className();
    if (name == "VXHTTPRequestSerializer") {
        serializer = VXHTTPRequestSerializer::serializer();
    } else if (name == "VXJSONRequestSerializer") {
        auto json = VXJSONRequestSerializer::serializer();
        json->setWritingOptions((unsigned long)coder.decodeInteger("writingOptions"));
        serializer = json;
    } else if (name == "VXPropertyListRequestSerializer") {
        auto list = VXPropertyListRequestSerializer::serializer();
        list->setFormat((unsigned long)coder.decodeInteger("format"));
        list->setWriteOptions((unsigned long)coder.decodeObject("writeOptions").integerValue());
        serializer = list;
    } else {
        return nullptr;
    }
    // Headers are replaced only when the key holds a dictionary. Entries whose key or value is not
    // a string are skipped.
    const Value headers = coder.decodeObject("mutableHTTPRequestHeaders");
    if (headers.isDictionary()) {
        std::vector<std::pair<std::string, std::string>> list;
        for (const auto& [key, value] : *headers.dictionary())
            if (key.isString() && value.isString())
                list.emplace_back(key.string(), value.string());
        serializer->setHTTPRequestHeaders(std::move(list));
    }
    // The query style is set on every decoded serializer, even when its key is absent, using
    // whatever decodeInteger returns for that key.
    serializer->setQueryStringSerializationWithStyle(
        VXHTTPRequestQueryStringSerializationStyle(coder.decodeInteger("queryStringSerializationStyle")));
    return serializer;
}

// A serializer that is not a VXHTTPResponseSerializer yields an empty coder with no class name
// set.
ODCoder VXEncodeResponseSerializer(const VXURLResponseSerialization& serializer)
{
    ODCoder coder;
    const auto* base = dynamic_cast<const VXHTTPResponseSerializer*>(&serializer);
    if (!base)
        return coder;
    coder.setClassName("VXHTTPResponseSerializer");
    // The acceptable sets are written for every HTTP response serializer before the subclass
    // branch runs.
    encodeAcceptableSets(coder, *base);
    // The first matching cast wins, so the order of this chain decides the stored class name for
    // types deriving from more than one of these.
    if (const auto* json = dynamic_cast<const VXJSONResponseSerializer*>(base)) {
        coder.setClassName("VXJSONResponseSerializer");
        // readingOptions is stored as an object, and its decoder reads it with
        // decodeObject(...).integerValue().
        coder.encodeObject(Value(std::int64_t(json->readingOptions())), "readingOptions");
        coder.encodeBool(json->removesKeysWithNullValues(), "removesKeysWithNullValues");
    } else if (const auto* document = dynamic_cast<const VXXMLDocumentResponseSerializer*>(base)) {
        coder.setClassName("VXXMLDocumentResponseSerializer");
        coder.encodeInteger(std::int64_t(document->options()), "options");
    } else if (const auto* list = dynamic_cast<const VXPropertyListResponseSerializer*>(base)) {
        coder.setClassName("VXPropertyListResponseSerializer");
        coder.encodeInteger(std::int64_t(list->format()), "format");
        coder.encodeInteger(std::int64_t(list->readOptions()), "readOptions");
    } else if (dynamic_cast<const VXImageResponseSerializer*>(base)) {
        coder.setClassName("VXImageResponseSerializer");
    } else if (dynamic_cast<const VXXMLParserResponseSerializer*>(base)) {
        coder.setClassName("VXXMLParserResponseSerializer");
    } else if (const auto* compound = dynamic_cast<const VXCompoundResponseSerializer*>(base)) {
        coder.setClassName("VXCompoundResponseSerializer");
        std::vector<Value> members;
        for (const auto& member : compound->responseSerializers())
            if (member)
                members.push_back(VXEncodeResponseSerializer(*member).value());
        coder.encodeObject(Value::makeArray(std::move(members)), "responseSerializers");
    }
    return coder;
}

// This mirrors the encoder. A compound is rebuilt from whichever members decode to non-null, so
// members of unknown class silently vanish.
VXURLResponseSerializationRef VXDecodeResponseSerializer(const ODCoder& coder)
{
    const std::string name = coder.className();
    std::shared_ptr<VXHTTPResponseSerializer> serializer;
    if (name == "VXHTTPResponseSerializer") {
        serializer = VXHTTPResponseSerializer::serializer();
    } else if (name == "VXJSONResponseSerializer") {
        auto json = VXJSONResponseSerializer::serializer();
        json->setReadingOptions((unsigned long)coder.decodeObject("readingOptions").integerValue());
        json->setRemovesKeysWithNullValues(coder.decodeBool("removesKeysWithNullValues"));
        serializer = json;
    } else if (name == "VXXMLDocumentResponseSerializer") {
        auto document = VXXMLDocumentResponseSerializer::serializer();
        document->setOptions((unsigned long)coder.decodeInteger("options"));
        serializer = document;
    } else if (name == "VXPropertyListResponseSerializer") {
        auto list = VXPropertyListResponseSerializer::serializer();
        list->setFormat((unsigned long)coder.decodeInteger("format"));
        list->setReadOptions((unsigned long)coder.decodeInteger("readOptions"));
        serializer = list;
    } else if (name == "VXImageResponseSerializer") {
        serializer = VXImageResponseSerializer::serializer();
    } else if (name == "VXXMLParserResponseSerializer") {
        serializer = VXXMLParserResponseSerializer::serializer();
    } else if (name == "VXCompoundResponseSerializer") {
        std::vector<VXURLResponseSerializationRef> members;
        const Value list = coder.decodeObject("responseSerializers");
        if (list.isArray())
            for (const Value& member : *list.array())
                if (auto decoded = VXDecodeResponseSerializer(nested(member)))
                    members.push_back(decoded);
        serializer = VXCompoundResponseSerializer::compoundSerializerWithResponseSerializers(std::move(members));
    } else {
        return nullptr;
    }
    // The acceptable sets are applied after construction, so decoded sets replace whatever the
    // factory set. This applies to every class, compound included.
    decodeAcceptableSets(coder, *serializer);
    return serializer;
}

// Only the listed plain fields are written, and every other configuration field is not archived.
// The result is the coder's value, which is the form VXDecodeSessionConfiguration accepts.
Value VXEncodeSessionConfiguration(const platform::URLSessionConfiguration& configuration)
{
    ODCoder coder;
    coder.setClassName("URLSessionConfiguration");
    coder.encodeObject(Value(configuration.identifier), "identifier");
    coder.encodeObject(headersValue(configuration.additionalHeaders), "HTTPAdditionalHeaders");
    coder.encodeObject(Value(configuration.trust.caFile), "caFile");
    coder.encodeInteger(configuration.maximumRedirects, "maximumRedirects");
    // The download directory is stored as its string form and assigned back from a string on
    // decode.
    coder.encodeObject(Value(configuration.downloadDirectory.string()), "downloadDirectory");
    coder.encodeDouble(configuration.timeoutIntervalForResource, "timeoutIntervalForResource");
    coder.encodeInteger(configuration.maximumInMemoryBodyBytes, "maximumInMemoryBodyBytes");
    coder.encodeInteger(configuration.maximumDownloadBytes, "maximumDownloadBytes");
    return coder.value();
}

// A value that is not a dictionary gives nullopt. Otherwise decoding starts from a default
// configuration and overrides only fields that are present with the right kind. Numeric fields are
// guarded by containsValueForKey, so an absent key keeps the default rather than taking
// decodeInteger's result.
std::optional<platform::URLSessionConfiguration> VXDecodeSessionConfiguration(const Value& value)
{
    if (!value.isDictionary())
        return std::nullopt;
    const ODCoder coder(value.dictionary());
    platform::URLSessionConfiguration configuration;
    const Value identifier = coder.decodeObject("identifier");
    if (identifier.isString())
        configuration.identifier = identifier.string();
    const Value headers = coder.decodeObject("HTTPAdditionalHeaders");
    // Decoded headers are appended to whatever the default configuration's additionalHeaders
    // already holds.
    if (headers.isDictionary())
        for (const auto& [key, header] : *headers.dictionary())
            if (key.isString() && header.isString())
                configuration.additionalHeaders.emplace_back(key.string(), header.string());
    const Value caFile = coder.decodeObject("caFile");
    if (caFile.isString())
        configuration.trust.caFile = caFile.string();
    if (coder.containsValueForKey("maximumRedirects"))
        configuration.maximumRedirects = int(coder.decodeInteger("maximumRedirects"));
    const Value directory = coder.decodeObject("downloadDirectory");
    if (directory.isString())
        configuration.downloadDirectory = directory.string();
    if (coder.containsValueForKey("timeoutIntervalForResource"))
        configuration.timeoutIntervalForResource = coder.decodeDouble("timeoutIntervalForResource");
    if (coder.containsValueForKey("maximumInMemoryBodyBytes"))
        configuration.maximumInMemoryBodyBytes = coder.decodeInteger("maximumInMemoryBodyBytes");
    if (coder.containsValueForKey("maximumDownloadBytes"))
        configuration.maximumDownloadBytes = coder.decodeInteger("maximumDownloadBytes");
    return configuration;
}
