#pragma once
// Where the service lives: its hosts and the CA file that their certificates are checked against.
// Every client that talks to the service takes its host from here, so a test (or a staging
// install) points the whole program elsewhere by writing its own values.
//
// Each value is looked up, in order, in the standard user defaults (the arguments, then the stored
// defaults), then in the main bundle's Info.plist, under the same key; then the built-in value.
//
// | key                   | what                                                      | built in                 |
// |-----------------------|-----------------------------------------------------------|--------------------------|
// | "ServiceAPIHost"      | the REST API and the gateway                              | api.halvane.tv           |
// | "ServiceWebHost"      | web pages and the sign-in page                            | www.halvane.tv           |
// | "ServiceEventLogHost" | the event-tracking log                                    | eventlog.halvane.tv      |
// | "ServiceContentHost"  | the update feed and the sign-in page's style sheet        | cdn.halvane.tv           |
// | "ServiceSupportHost"  | the support centre                                        | support.halvane.tv       |
// | "ServiceRedirectHost" | the sign-in redirect registered for the application       | broadcaster.halvane.tv   |
// | "ServiceCAFile"       | PEM roots for these hosts in place of the system's         | none (the system store)  |
//
// A host is a name or address with an optional port ("127.0.0.1:8443", "[::1]:8443"): anything
// else (a scheme, a path, blanks) is logged and skipped, so a damaged value cannot turn a request
// into another URL. The CA file must be an absolute path.
//
// Threads: any thread; values are read on each call (a changed user default takes effect for
// clients made afterwards).

#include "platform/foundation/value.h"

#include <memory>
#include <string>
#include <string_view>

namespace platform {
class UserDefaults;
}

struct HVServiceConfiguration {
    static constexpr std::string_view kAPIHostKey = "ServiceAPIHost";
    static constexpr std::string_view kWebHostKey = "ServiceWebHost";
    static constexpr std::string_view kEventLogHostKey = "ServiceEventLogHost";
    static constexpr std::string_view kContentHostKey = "ServiceContentHost";
    static constexpr std::string_view kSupportHostKey = "ServiceSupportHost";
    static constexpr std::string_view kRedirectHostKey = "ServiceRedirectHost";
    static constexpr std::string_view kCAFileKey = "ServiceCAFile";

    std::string apiHost = "api.halvane.tv";
    std::string webHost = "www.halvane.tv";
    std::string eventLogHost = "eventlog.halvane.tv";
    std::string contentHost = "cdn.halvane.tv";
    std::string supportHost = "support.halvane.tv";
    std::string redirectHost = "broadcaster.halvane.tv";
    std::string caFile; // empty: the system's roots

    // The program's configuration: standard user defaults over the main bundle's Info.plist.
    static HVServiceConfiguration current();
    // The same from given sources (either may be null).
    static HVServiceConfiguration fromSources(const std::shared_ptr<platform::UserDefaults>& defaults,
                                              const platform::DictionaryRef& infoDictionary);

    // "https://<host>" (no trailing slash).
    static std::string httpsURL(const std::string& host) { return "https://" + host; }
    std::string apiBaseURL() const { return httpsURL(apiHost); }
    std::string webBaseURL() const { return httpsURL(webHost); }
    std::string contentBaseURL() const { return httpsURL(contentHost); }
    // The sign-in redirect is a plain-HTTP address: scheme and host, no path.
    std::string redirectURI() const { return "http://" + redirectHost; }

    static bool isValidHost(std::string_view host);
};
