#pragma once
// Ingest addresses: "rtmp://" host [":" port] "/" application. The host is an IPv6 address in
// brackets (given back without them), an IPv4 address in its dotted form when it is only digits and
// dots, else a name of letters, digits, ".", "-" and "_" that the resolver judges (names from
// /etc/hosts or a private DNS may hold "_"); the port is decimal, 1 to 65535, and 1935 when absent.
// The URL comes from the user or from the service's server lookup, so nothing else is accepted.
// ./tools/run.sh checks its --ingest by the same rule: tests/data/ingest_urls.tsv is the table of
// cases both are tested on. No dependencies beyond the C++ library and
// platform/foundation/log_text.cpp (the fuzz target builds the two alone).

#include <optional>
#include <string>

struct BCRtmpAddress {
    std::string host;
    int port = 1935;
    std::string application;
};

// Nothing when the URL is not of that form; then why (when given) says what is wrong, in words
// ("not a URL: no \"rtmp://\" at its start", "the port \"99999\" is not a number from 1 to 65535");
// the parts of the URL it quotes go in as platform::printableText gives them, cut at 80 characters.
// A user part ("user:password@") is never quoted.
std::optional<BCRtmpAddress> BCParseRtmpUrl(const std::string& url, std::string* why = nullptr);
