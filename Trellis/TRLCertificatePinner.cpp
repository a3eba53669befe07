/*
 * Turns PEM text into DER pins, loads the bundled pin file once per process, and decides
 * server-trust challenges against those pins. handleChallenge calls evaluateTrust and maps its
 * result to a disposition, while trustPolicy gives the same certificates to the handshake, so both
 * checks use one list.
 */
#include "Trellis/TRLCertificatePinner.h"

#include "platform/dispatch/dispatch_queue.h"
#include "platform/foundation/bundle.h"

#include <fstream>
#include <iterator>

// Each slice runs from one BEGIN marker to the next or to the end, and text before the first
// marker is ignored. A slice that certificateFromPEM rejects is dropped, so three certificates
// with one damaged give two entries, and empty text gives none.
std::vector<platform::Bytes> TRLCertificatesFromPEM(const std::string& pem)
{
    static const std::string begin = "-----BEGIN CERTIFICATE-----";
    std::vector<platform::Bytes> certificates;
    std::size_t at = pem.find(begin);
    while (at != std::string::npos) {
        std::size_t next = pem.find(begin, at + begin.size());
        auto der = platform::certificateFromPEM(pem.substr(at, next == std::string::npos ? std::string::npos : next - at));
        if (der)
            certificates.push_back(std::move(*der));
        at = next;
    }
    return certificates;
}

std::vector<platform::Bytes> TRLPinnedCertificates()
{
    static platform::OnceToken token;
    static std::vector<platform::Bytes> pins;
    // A missing resource or an unreadable file leaves the list empty, and a pinner made from it
    // accepts no server.
    platform::once(token, [] {
        auto path = platform::Bundle::mainBundle()->pathForResource("TrellisPinnedCertificates", "pem");
        if (!path)
            return;
        std::ifstream file(*path, std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        pins = TRLCertificatesFromPEM(text);
    });
    return pins;
}

TRLCertificatePinner::TRLCertificatePinner(std::vector<platform::Bytes> certificates)
    : certificates_(std::move(certificates))
{
}

// Copies the bytes and keeps them only when a public key can be read from them. Null or
// zero-length input gives nullopt at once.
std::optional<platform::Bytes> TRLCertificatePinner::createCertificationWithData(const std::uint8_t* bytes, std::size_t length)
{
    if (!bytes || length == 0)
        return std::nullopt;
    platform::Bytes der(bytes, bytes + length);
    if (!platform::publicKeyOfCertificate(der))
        return std::nullopt;
    return der;
}

int TRLCertificatePinner::evaluateTrust(const platform::ServerTrust& trust, int* result) const
{
    if (certificates_.empty()) {
        *result = TRLTrustResult::invalid;
        return 0;
    }
    // Only the pins are anchors: a chain that a system root would accept is not enough.
    bool verified = platform::verifyCertificateChain(trust.certificateChain, trust.host, {}, certificates_, true);
    *result = verified ? TRLTrustResult::proceed : TRLTrustResult::recoverableTrustFailure;
    return 0;
}

FLTAuthChallengeDisposition TRLCertificatePinner::handleChallenge(const platform::ServerTrust& trust) const
{
    int result = TRLTrustResult::invalid;
    int status = evaluateTrust(trust, &result);
    // The result starts as invalid. Unspecified is accepted as well as proceed; any other result,
    // or a non-zero status, cancels.
    if (status == 0 && (result == TRLTrustResult::proceed || result == TRLTrustResult::unspecified))
        return FLTAuthChallengeDisposition::UseCredential;
    return FLTAuthChallengeDisposition::CancelAuthenticationChallenge;
}

platform::TrustPolicy TRLCertificatePinner::trustPolicy() const
{
    platform::TrustPolicy policy;
    policy.pinningMode = platform::PinningMode::Certificate;
    policy.pinnedCertificates = certificates_;
    return policy;
}
