#pragma once
// Server trust: what a TLS server showed us and how we decide whether to believe it. Verification
// is never switched off: the chain is always checked against the trusted roots (the system's, or
// the CA file a session names) and the host name; pins can only narrow what is accepted, and a
// custom evaluator sees the result of that check before it decides.

#include "platform/foundation/bytes.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace platform {

struct ServerTrust {
    std::string host;                   // the host name or address the request was sent to
    // DER, leaf first: the verified chain up to its root when valid, else as the server sent it.
    std::vector<Bytes> certificateChain;
    bool isValid = false;               // the chain verifies to a trusted root and names the host
    std::string validationError;        // OpenSSL's reason when not valid
};

enum class PinningMode { None, PublicKey, Certificate };

struct TrustPolicy {
    // PEM bundle of trusted roots in place of the system's; empty means the system store.
    std::string caFile;
    PinningMode pinningMode = PinningMode::None;
    std::vector<Bytes> pinnedCertificates; // DER certificates
    std::vector<Bytes> pinnedPublicKeys;   // DER SubjectPublicKeyInfo
    // Called on the network thread during the handshake, after the built-in checks above; returns
    // whether to go on. It sees the full trust so that a caller's own security policy can decide.
    std::function<bool(const ServerTrust&)> evaluator;
    // When set, decides alone in place of the built-in checks and the evaluator: the caller has
    // asked to answer server-trust challenges itself (and may accept a chain the roots do not, as
    // a test server's). It sees the verification result in the trust.
    std::function<bool(const ServerTrust&)> decider;

    bool needsHandshakeCheck() const { return pinningMode != PinningMode::None || bool(evaluator) || bool(decider); }
};

// The DER SubjectPublicKeyInfo of a DER certificate; nothing when it does not parse.
std::optional<Bytes> publicKeyOfCertificate(const Bytes& certificateDer);
// DER of the first certificate in a PEM text; nothing when there is none.
std::optional<Bytes> certificateFromPEM(const std::string& pem);

// Checks a chain (DER, leaf first; the rest may help to build the path) against trusted roots:
// the PEM bundle caFile (the system store when empty) plus the DER anchors, or only the anchors
// when anchorsOnly. With a host the leaf must be valid for TLS servers and name that host (or
// address); without one only the chain itself is checked. Fills reason when given and not valid.
bool verifyCertificateChain(const std::vector<Bytes>& chain, const std::optional<std::string>& host,
                            const std::string& caFile = {}, const std::vector<Bytes>& anchors = {},
                            bool anchorsOnly = false, std::string* reason = nullptr);

// The built-in decision: a valid trust, and, when pinning, at least one certificate of the chain
// (or its public key) among the pins.
bool evaluateTrust(const TrustPolicy& policy, const ServerTrust& trust);

} // namespace platform
