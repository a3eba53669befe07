#pragma once
// Whether a server's TLS trust is accepted: chain validation, optionally the host name, and
// optionally pinning to known certificates or their public keys.
//
// The trusted roots are the system's store, or the PEM bundle named by trustedRootsFile (tests and
// private deployments). Evaluation holds no state and may run on any thread (the URL loader calls
// it during the handshake); set the properties before requests are in flight.

#include "platform/foundation/bytes.h"
#include "platform/foundation/object.h"
#include "platform/network/server_trust.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

enum class VXSSLPinningMode : unsigned long {
    None = 0,
    PublicKey = 1,
    Certificate = 2,
};

class VXSecurityPolicy : public platform::Object {
    PLATFORM_OBJECT(VXSecurityPolicy, platform::Object)
public:
    // The contents of every ".cer" file of a directory, in name order.
    static std::vector<platform::Bytes> certificatesInBundle(const std::filesystem::path& directory);
    // certificatesInBundle of the program's own directory, read once.
    static const std::vector<platform::Bytes>& defaultPinnedCertificates();

    static std::shared_ptr<VXSecurityPolicy> defaultPolicy();
    static std::shared_ptr<VXSecurityPolicy> policyWithPinningMode(VXSSLPinningMode mode);
    static std::shared_ptr<VXSecurityPolicy> policyWithPinningMode(VXSSLPinningMode mode,
                                                                   std::optional<std::vector<platform::Bytes>> certificates);

    static void declareClass(platform::ClassDeclaration<VXSecurityPolicy>& declaration);

    VXSSLPinningMode SSLPinningMode() const { return mode_; }
    void setSSLPinningMode(VXSSLPinningMode mode) { mode_ = mode; }
    // DER certificates; nothing when none were set.
    const std::optional<std::vector<platform::Bytes>>& pinnedCertificates() const { return pinnedCertificates_; }
    // Keeps the first of equal certificates and derives the public keys (observable).
    void setPinnedCertificates(std::optional<std::vector<platform::Bytes>> certificates);
    // DER SubjectPublicKeyInfo of every pinned certificate that has one.
    const std::optional<std::vector<platform::Bytes>>& pinnedPublicKeys() const { return pinnedPublicKeys_; }
    bool allowInvalidCertificates() const { return allowInvalidCertificates_; }
    void setAllowInvalidCertificates(bool allow) { allowInvalidCertificates_ = allow; }
    bool validatesDomainName() const { return validatesDomainName_; }
    void setValidatesDomainName(bool validates) { validatesDomainName_ = validates; }
    const std::string& trustedRootsFile() const { return trustedRootsFile_; }
    void setTrustedRootsFile(std::string file) { trustedRootsFile_ = std::move(file); }

    bool evaluateServerTrust(const platform::ServerTrust& trust) const { return evaluateServerTrust(trust, std::nullopt); }
    bool evaluateServerTrust(const platform::ServerTrust& trust, const std::optional<std::string>& domain) const
    {
        return evaluateServerTrust(trust, domain, trustedRootsFile_);
    }
    // With rootsFile in place of trustedRootsFile when that is empty (a session's own CA file).
    bool evaluateServerTrust(const platform::ServerTrust& trust, const std::optional<std::string>& domain,
                             const std::string& rootsFile) const;

private:
    VXSecurityPolicy() = default;

    VXSSLPinningMode mode_ = VXSSLPinningMode::None;
    std::optional<std::vector<platform::Bytes>> pinnedCertificates_;
    std::optional<std::vector<platform::Bytes>> pinnedPublicKeys_;
    bool allowInvalidCertificates_ = false;
    bool validatesDomainName_ = true;
    std::string trustedRootsFile_;
};
