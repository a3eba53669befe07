#include "platform/network/url_error.h"

#include "platform/systemconfiguration/network_reachability.h"

#include <netinet/in.h>

#include <curl/curl.h>
#include <openssl/x509_vfy.h>

#include <cerrno>

namespace platform {

std::string urlErrorDescription(int code)
{
    switch (code) {
    case URLErrorCode::cancelled: return "cancelled";
    case URLErrorCode::badURL: return "The URL is not valid.";
    case URLErrorCode::timedOut: return "The request timed out.";
    case URLErrorCode::unsupportedURL: return "The URL is not supported.";
    case URLErrorCode::cannotFindHost: return "A server with the specified hostname could not be found.";
    case URLErrorCode::cannotConnectToHost: return "Could not connect to the server.";
    case URLErrorCode::networkConnectionLost: return "The network connection was lost.";
    case URLErrorCode::httpTooManyRedirects: return "Too many HTTP redirects.";
    case URLErrorCode::notConnectedToInternet: return "The Internet connection appears to be offline.";
    case URLErrorCode::badServerResponse: return "The server returned a bad response.";
    case URLErrorCode::cannotDecodeContentData: return "The response content could not be decoded.";
    case URLErrorCode::requestBodyStreamExhausted: return "The request body could not be read.";
    case URLErrorCode::fileDoesNotExist: return "The requested file does not exist.";
    case URLErrorCode::dataLengthExceedsMaximum: return "The resource exceeds the maximum size.";
    case URLErrorCode::secureConnectionRequired:
        return "The resource could not be loaded because a secure connection is required.";
    case URLErrorCode::secureConnectionFailed:
        return "An SSL error has occurred and a secure connection to the server cannot be made.";
    case URLErrorCode::serverCertificateHasBadDate: return "The certificate for this server has expired.";
    case URLErrorCode::serverCertificateUntrusted: return "The certificate for this server is invalid.";
    case URLErrorCode::serverCertificateNotYetValid: return "The certificate for this server is not yet valid.";
    case URLErrorCode::cannotCreateFile: return "The downloaded file could not be created.";
    case URLErrorCode::cannotWriteToFile: return "The downloaded file could not be written.";
    default: return "An unknown error occurred.";
    }
}

namespace {

int certificateErrorCode(long verifyResult)
{
    switch (verifyResult) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
        return URLErrorCode::serverCertificateHasBadDate;
    case X509_V_ERR_CERT_NOT_YET_VALID:
        return URLErrorCode::serverCertificateNotYetValid;
    default:
        // Unknown issuer, self-signed, wrong host name, failed pin: the server is not the one
        // we were promised.
        return URLErrorCode::serverCertificateUntrusted;
    }
}

} // namespace

bool hasNoRouteOut()
{
    // The kernel's answer for the wildcard address: is there any route that does not stay on
    // this machine? A route lookup only; nothing is sent.
    sockaddr_in wildcard{};
    wildcard.sin_family = AF_INET;
    return reachabilityFlagsForAddress(reinterpret_cast<const sockaddr*>(&wildcard), sizeof wildcard) == 0;
}

int urlErrorCodeFor(const TransferFailure& failure)
{
    // Only an explicit cancel reads as cancelled; aborts we make ourselves (a failed file write,
    // an unreadable body stream) are reported as what they are.
    if (failure.wasCancelled)
        return URLErrorCode::cancelled;
    switch (failure.curlCode) {
    case CURLE_UNSUPPORTED_PROTOCOL:
        // Once connected, this is curl's answer to a reply that is not HTTP at all.
        return failure.reachedServer ? URLErrorCode::badServerResponse : URLErrorCode::unsupportedURL;
    case CURLE_URL_MALFORMAT:
        return URLErrorCode::badURL;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
        // A machine whose network is down fails its name lookup first: that is being offline,
        // not a missing host.
        return hasNoRouteOut() ? URLErrorCode::notConnectedToInternet : URLErrorCode::cannotFindHost;
    case CURLE_COULDNT_CONNECT:
        // No route at all means no network; anything else (refused, reset while connecting) means
        // this server. A refusal is a host's own answer: on a machine with no route out it can
        // only come from this machine (a service on loopback that is not running), which says
        // nothing about the network.
        if (failure.osErrno == ENETUNREACH || failure.osErrno == ENETDOWN)
            return URLErrorCode::notConnectedToInternet;
        if (failure.osErrno != ECONNREFUSED && hasNoRouteOut())
            return URLErrorCode::notConnectedToInternet;
        return URLErrorCode::cannotConnectToHost;
    case CURLE_WEIRD_SERVER_REPLY:
        return URLErrorCode::badServerResponse;
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
        return URLErrorCode::networkConnectionLost;
    case CURLE_RECV_ERROR:
        return failure.malformedResponse ? URLErrorCode::badServerResponse : URLErrorCode::networkConnectionLost;
    case CURLE_WRITE_ERROR:
        return URLErrorCode::cannotWriteToFile;
    case CURLE_READ_ERROR:
        return URLErrorCode::requestBodyStreamExhausted;
    case CURLE_OPERATION_TIMEDOUT:
        return URLErrorCode::timedOut;
    case CURLE_TOO_MANY_REDIRECTS:
        return URLErrorCode::httpTooManyRedirects;
    case CURLE_PEER_FAILED_VERIFICATION:
        return certificateErrorCode(failure.sslVerifyResult);
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
        return URLErrorCode::serverCertificateUntrusted;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_CLIENTCERT:
        return URLErrorCode::secureConnectionFailed;
    case CURLE_BAD_CONTENT_ENCODING:
        return URLErrorCode::cannotDecodeContentData;
    case CURLE_FILESIZE_EXCEEDED:
        return URLErrorCode::dataLengthExceedsMaximum;
    case CURLE_FILE_COULDNT_READ_FILE:
    case CURLE_REMOTE_FILE_NOT_FOUND:
        return URLErrorCode::fileDoesNotExist;
    default:
        return URLErrorCode::unknown;
    }
}

bool curlMessageIsMalformedResponse(const std::string& message)
{
    // "Illegal or missing hexadecimal sequence in chunked-encoding", "Malformed encoding found in
    // chunked-encoding", "Too large response headers", "Header without colon", ...
    for (const char* sign : {"chunk", "header", "Header"})
        if (message.find(sign) != std::string::npos)
            return true;
    return false;
}

} // namespace platform
