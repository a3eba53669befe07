/*
 * Decodes text bodies into strings. The HTTP base serializer checks the response and yields the
 * raw data, and the text is then decoded with the response's charset or with the configured
 * encoding. copy() carries over the encoding and the acceptable sets.
 */
#include "HVFramework/HVNetworking/HVTextResponseSerializer.h"

using platform::Value;

HVTextResponseSerializer::HVTextResponseSerializer()
{
    setAcceptableContentTypes(std::set<std::string>{"text/html", "text/json", "text/javascript"});
}

std::shared_ptr<HVTextResponseSerializer> HVTextResponseSerializer::serializer()
{
    return std::make_shared<HVTextResponseSerializer>();
}

Value HVTextResponseSerializer::responseObjectForResponse(const platform::URLResponse* response, const platform::Bytes* data,
                                                         platform::ErrorRef* error) const
{
    const Value body = VXHTTPResponseSerializer::responseObjectForResponse(response, data, error);
    // Anything but data gives nil, including a response the base class rejected, in which case it
    // has already set the error.
    if (!body.isData())
        return Value();
    std::optional<std::string> text;
    // The response's charset is used only when it is non-empty and recognised; otherwise
    // stringEncoding() is used. Text that cannot be decoded gives nil.
    if (response && !response->textEncodingName.empty() && VXEncodingForIANACharsetName(response->textEncodingName))
        text = VXDecodeText(body.data(), response->textEncodingName);
    else
        text = VXDecodeText(body.data(), stringEncoding());
    return text ? Value(*text) : Value();
}

VXURLResponseSerializationRef HVTextResponseSerializer::copy() const
{
    auto other = serializer();
    other->setStringEncoding(stringEncoding());
    copyAcceptableSetsTo(*other);
    return other;
}
