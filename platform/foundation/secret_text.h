#pragma once
// Secrets in log lines: a streaming key, a bearer or refresh token, a password, an authorization
// code, the stream-key part of a publish URL. Where a line is written the secret goes in masked
// (maskedSecret); what reaches a log or a crash report passes maskSecretsInText once more, which
// masks the shapes such secrets take in text that was written without care (a URL's query, a
// JSON body, an Authorization header, an RTMP URL: its key, and every value of its query, where
// ingest servers take a user and password or a token).
//
//   APP_LOG(platform::format("Streaming key for channel %@ is updated: %@", {title, Value(maskedSecret(key))}));
//
// Threads: any.

#include <string>
#include <string_view>

namespace platform {

// The first few characters, enough to tell two keys apart, and "***"; never the whole secret
// (at most a third of it shows). Empty stays empty.
std::string maskedSecret(std::string_view secret);

// `url` with the stream key of an RTMP publish URL ("rtmp://host/application/KEY") masked; other
// URLs as they are.
std::string maskedPublishURL(std::string_view url);

// The text with every secret of a known shape masked; text without one comes back unchanged,
// after a scan for a handful of markers (cheap enough for every log line).
std::string maskSecretsInText(std::string text);

} // namespace platform
