#pragma once
// Accepts only servers whose chain ends at one of the pinned certificates (the kit hosts' roots),
// with the host name checked. A pinner with no certificates accepts nothing.
//
// The built-in pins are the certificates of "TrellisPinnedCertificates.pem" in the main bundle's
// resources; the hosts are the project's own, so the roots are chosen with them.
//
// Threads: any thread; no state beyond the certificates it was made with.

#include "Trellis/FLTURLSession.h"

#include "platform/foundation/bytes.h"
#include "platform/network/server_trust.h"

#include <optional>
#include <string>
#include <vector>

// Trust-evaluation results the kit acts on.
namespace TRLTrustResult {
inline constexpr int invalid = 0;
inline constexpr int proceed = 1;
inline constexpr int unspecified = 4;
inline constexpr int recoverableTrustFailure = 5;
inline constexpr int fatalTrustFailure = 6;
} // namespace TRLTrustResult

// Every certificate of a PEM text, as DER.
std::vector<platform::Bytes> TRLCertificatesFromPEM(const std::string& pem);
// The built-in pins, read once per process.
std::vector<platform::Bytes> TRLPinnedCertificates();

class TRLCertificatePinner {
public:
    explicit TRLCertificatePinner(std::vector<platform::Bytes> certificates);
    const std::vector<platform::Bytes>& certificates() const { return certificates_; }

    // The DER certificate when the bytes hold one, else nullopt.
    static std::optional<platform::Bytes> createCertificationWithData(const std::uint8_t* bytes, std::size_t length);

    // Status 0 on a completed evaluation (result in *result), non-zero when it could not run.
    int evaluateTrust(const platform::ServerTrust& trust, int* result) const;
    // UseCredential when the chain ends at a pin, else CancelAuthenticationChallenge.
    FLTAuthChallengeDisposition handleChallenge(const platform::ServerTrust& trust) const;
    // What the handshake must accept before handleChallenge decides: chains to the pins.
    platform::TrustPolicy trustPolicy() const;

private:
    std::vector<platform::Bytes> certificates_;
};
