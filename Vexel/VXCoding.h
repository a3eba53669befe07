#pragma once
// Archiving of the HTTP library's managers and serializers through the framework's keyed archive
// (HVFramework/Ordano/ODKeyedArchive.h): each object is a coder of its keyed values with its class
// name under "$class"; nested serializers are nested coders.
//
//   ODCoder coder;
//   manager->encodeWithCoder(coder);
//   platform::Bytes bytes = ODKeyedArchive::archivedData(coder);
//   auto again = VXHTTPSessionManager::managerWithCoder(*ODKeyedArchive::unarchive(bytes));
//
// Keys are the properties' names ("mutableHTTPRequestHeaders", "acceptableContentTypes", ...).
// What a coder cannot carry is not archived: query-string blocks, callbacks, trust evaluators.
// Decoding an unknown class gives nothing. Threads: plain values; the caller's thread.

#include "HVFramework/Ordano/ODKeyedArchive.h"
#include "Vexel/VXURLRequestSerialization.h"
#include "Vexel/VXURLResponseSerialization.h"
#include "platform/network/url_session.h"

#include <memory>
#include <optional>

ODCoder VXEncodeRequestSerializer(const VXHTTPRequestSerializer& serializer);
std::shared_ptr<VXHTTPRequestSerializer> VXDecodeRequestSerializer(const ODCoder& coder);

ODCoder VXEncodeResponseSerializer(const VXURLResponseSerialization& serializer);
VXURLResponseSerializationRef VXDecodeResponseSerializer(const ODCoder& coder);

// The configuration's plain values (headers, limits, time-outs, roots file, identifier).
platform::Value VXEncodeSessionConfiguration(const platform::URLSessionConfiguration& configuration);
std::optional<platform::URLSessionConfiguration> VXDecodeSessionConfiguration(const platform::Value& value);
