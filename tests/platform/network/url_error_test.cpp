// The mapping from libcurl's failures to URL error codes, which callers compare by number.

#include "platform/network/url_error.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <openssl/x509_vfy.h>

#include <cerrno>
#include <cstring>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace platform;

namespace {

// A failure and the URL error code it must map to.
struct MappingCase {
    // Streamed after any failed expectation, so the failing row can be told apart from the others
    // with the same libcurl result.
    const char* what;
    // Brace-initialised in order: the libcurl result, an errno value, an OpenSSL verification
    // result, then flags. The first flag is set only in the cancel rows. The second flag is what
    // separates a reply that is not HTTP (badServerResponse) from an unsupported scheme
    // (unsupportedURL). A sixth value appears only in the broken-framing row.
    TransferFailure failure;
    // Held as a plain int, so URLErrorCode values are compared by number with what urlErrorCodeFor
    // returns.
    int code;
};

} // namespace

// Several libcurl results map to more than one code depending on the other fields.
// CURLE_WRITE_ERROR gives cancelled when the cancel flag is set, and cannotWriteToFile otherwise.
// CURLE_RECV_ERROR gives networkConnectionLost with ECONNRESET, and badServerResponse with the
// sixth flag. CURLE_ABORTED_BY_CALLBACK without the cancel flag gives unknown.
TEST(URLErrorMapping, CurlFailuresMapToTheirURLErrorCodes)
{
    // The array is built when the test runs, so hasNoRouteOut() is asked then, and the
    // unknown-host row expects the answer that fits the machine.
    const MappingCase cases[] = {
        {"explicit cancel wins over the abort it caused", {CURLE_ABORTED_BY_CALLBACK, 0, 0, true, false}, URLErrorCode::cancelled},
        {"explicit cancel during a write", {CURLE_WRITE_ERROR, 0, 0, true, true}, URLErrorCode::cancelled},
        {"an abort nobody asked for is not a cancel", {CURLE_ABORTED_BY_CALLBACK, 0, 0, false, false}, URLErrorCode::unknown},
        {"time-out", {CURLE_OPERATION_TIMEDOUT, 0, 0, false, true}, URLErrorCode::timedOut},
        // On a machine with no route out a failed lookup is being offline (the test below).
        {"unknown host", {CURLE_COULDNT_RESOLVE_HOST, 0, 0, false, false},
         int(hasNoRouteOut() ? URLErrorCode::notConnectedToInternet : URLErrorCode::cannotFindHost)},
        {"refused", {CURLE_COULDNT_CONNECT, ECONNREFUSED, 0, false, false}, URLErrorCode::cannotConnectToHost},
        {"no route to any network", {CURLE_COULDNT_CONNECT, ENETUNREACH, 0, false, false}, URLErrorCode::notConnectedToInternet},
        {"network down", {CURLE_COULDNT_CONNECT, ENETDOWN, 0, false, false}, URLErrorCode::notConnectedToInternet},
        {"reset while receiving", {CURLE_RECV_ERROR, ECONNRESET, 0, false, true}, URLErrorCode::networkConnectionLost},
        {"broken framing while receiving", {CURLE_RECV_ERROR, 0, 0, false, true, true}, URLErrorCode::badServerResponse},
        {"reset while sending", {CURLE_SEND_ERROR, EPIPE, 0, false, false}, URLErrorCode::networkConnectionLost},
        {"closed without a reply", {CURLE_GOT_NOTHING, 0, 0, false, false}, URLErrorCode::networkConnectionLost},
        {"body cut short", {CURLE_PARTIAL_FILE, 0, 0, false, true}, URLErrorCode::networkConnectionLost},
        {"garbage for a status line", {CURLE_WEIRD_SERVER_REPLY, 0, 0, false, false}, URLErrorCode::badServerResponse},
        {"a reply that is not HTTP", {CURLE_UNSUPPORTED_PROTOCOL, 0, 0, false, true}, URLErrorCode::badServerResponse},
        {"unsupported scheme", {CURLE_UNSUPPORTED_PROTOCOL, 0, 0, false, false}, URLErrorCode::unsupportedURL},
        {"malformed URL", {CURLE_URL_MALFORMAT, 0, 0, false, false}, URLErrorCode::badURL},
        {"unknown issuer", {CURLE_PEER_FAILED_VERIFICATION, 0, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, false, false},
         URLErrorCode::serverCertificateUntrusted},
        {"self-signed", {CURLE_PEER_FAILED_VERIFICATION, 0, X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT, false, false},
         URLErrorCode::serverCertificateUntrusted},
        {"host name mismatch", {CURLE_PEER_FAILED_VERIFICATION, 0, X509_V_ERR_HOSTNAME_MISMATCH, false, false},
         URLErrorCode::serverCertificateUntrusted},
        {"expired", {CURLE_PEER_FAILED_VERIFICATION, 0, X509_V_ERR_CERT_HAS_EXPIRED, false, false},
         URLErrorCode::serverCertificateHasBadDate},
        {"not yet valid", {CURLE_PEER_FAILED_VERIFICATION, 0, X509_V_ERR_CERT_NOT_YET_VALID, false, false},
         URLErrorCode::serverCertificateNotYetValid},
        {"pinned key mismatch", {CURLE_SSL_PINNEDPUBKEYNOTMATCH, 0, 0, false, false}, URLErrorCode::serverCertificateUntrusted},
        {"handshake failure", {CURLE_SSL_CONNECT_ERROR, 0, 0, false, false}, URLErrorCode::secureConnectionFailed},
        {"unreadable CA file", {CURLE_SSL_CACERT_BADFILE, 0, 0, false, false}, URLErrorCode::secureConnectionFailed},
        {"too many redirects", {CURLE_TOO_MANY_REDIRECTS, 0, 0, false, true}, URLErrorCode::httpTooManyRedirects},
        {"download file write failed", {CURLE_WRITE_ERROR, 0, 0, false, true}, URLErrorCode::cannotWriteToFile},
        {"body stream read failed", {CURLE_READ_ERROR, 0, 0, false, false}, URLErrorCode::requestBodyStreamExhausted},
        {"bad content encoding", {CURLE_BAD_CONTENT_ENCODING, 0, 0, false, true}, URLErrorCode::cannotDecodeContentData},
        {"anything else", {CURLE_OUT_OF_MEMORY, 0, 0, false, false}, URLErrorCode::unknown},
    };
    // EXPECT rather than ASSERT, so every row is checked and each mismatch is reported with its
    // label.
    for (const auto& c : cases)
        EXPECT_EQ(urlErrorCodeFor(c.failure), c.code) << c.what;
}

// The failures whose meaning depends on the machine's network, judged where it has none: a
// network namespace of its own holds only a loopback interface (down), so no route leads out.
// The child answers by its exit status: 0 when every case maps as expected, else the failing
// case's number.
TEST(URLErrorMapping, WithoutAnyNetworkOnlyAnswersThatNeedItReadAsOffline)
{
    // A refused connection still reads as cannotConnectToHost here. A connect failure with errno
    // 0, or a failed lookup, reads as notConnectedToInternet, and a time-out is unaffected.
    const MappingCase cases[] = {
        {"a refusal comes from a host on this machine", {CURLE_COULDNT_CONNECT, ECONNREFUSED, 0, false, false},
         URLErrorCode::cannotConnectToHost},
        {"no route to the host", {CURLE_COULDNT_CONNECT, ENETUNREACH, 0, false, false}, URLErrorCode::notConnectedToInternet},
        {"a connect that failed without a reason", {CURLE_COULDNT_CONNECT, 0, 0, false, false}, URLErrorCode::notConnectedToInternet},
        {"a name that cannot be looked up", {CURLE_COULDNT_RESOLVE_HOST, 0, 0, false, false}, URLErrorCode::notConnectedToInternet},
        {"a time-out stays a time-out", {CURLE_OPERATION_TIMEDOUT, 0, 0, false, false}, URLErrorCode::timedOut},
    };
    // Only the forked child leaves the network. The test process keeps its own namespace, so the
    // other tests still reach their loopback servers.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0) << std::strerror(errno);
    // The child ends with _exit, which skips atexit handlers and stdio flushing, so the forked
    // copy of the test runner reports nothing of its own.
    if (child == 0) {
        // unshare fails without the needed privilege. Exit status 100 marks that case, and it lies
        // above the case numbers 1 to 5, so the two cannot be confused.
        if (::unshare(CLONE_NEWNET) != 0)
            ::_exit(100);
        // A failing case exits with its index plus one, so 0 stays "all passed". For example, the
        // lookup case at index 3 exits with 4.
        for (std::size_t i = 0; i < std::size(cases); ++i)
            if (urlErrorCodeFor(cases[i].failure) != cases[i].code)
                ::_exit(int(i) + 1);
        ::_exit(0);
    }
    int status = 0;
    // Waits for exactly this child, and fails if the wait returns anything else.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child killed by a signal has no exit status to read, so that case fails here before
    // WEXITSTATUS is used.
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 100)
        GTEST_SKIP() << "making a network namespace needs CAP_SYS_ADMIN (root)";
    const int failed = WEXITSTATUS(status);
    // The status is checked to lie in 1 to the case count before it indexes the array. For
    // example, status 4 names cases[3], and any other value prints "unknown".
    EXPECT_EQ(failed, 0) << (failed > 0 && failed <= int(std::size(cases)) ? cases[failed - 1].what : "unknown");
}

TEST(URLErrorMapping, EveryCodeHasADescriptionAndTheDomainIsThePlatformText)
{
    URLError error;
    // A default-constructed URLError already carries the domain, without any code being set.
    EXPECT_EQ(error.domain, "NSURLErrorDomain");
    EXPECT_EQ(urlErrorDescription(URLErrorCode::cancelled), "cancelled");
    EXPECT_EQ(urlErrorDescription(URLErrorCode::timedOut), "The request timed out.");
    const int codes[] = {URLErrorCode::badURL, URLErrorCode::cannotFindHost, URLErrorCode::cannotConnectToHost,
                         URLErrorCode::networkConnectionLost, URLErrorCode::notConnectedToInternet,
                         URLErrorCode::badServerResponse, URLErrorCode::serverCertificateUntrusted};
    // Every listed code must have a description different from the unknown code's, so none of them
    // silently falls back to that text.
    for (int code : codes)
        EXPECT_NE(urlErrorDescription(code), urlErrorDescription(URLErrorCode::unknown)) << code;
}
