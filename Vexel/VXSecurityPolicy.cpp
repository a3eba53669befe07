/*
 * Decides whether to accept a server's certificate chain, combining chain validation against a
 * roots file, an optional host-name check, and pinning to DER certificates or to their public
 * keys. Pinned certificates can be read from ".cer" files beside the program.
 * setPinnedCertificates removes duplicate certificates and derives the key list, so both lists
 * change together. evaluateServerTrust reads these fields and the mode, but never writes them.
 */
#include "Vexel/VXSecurityPolicy.h"

#include "HVFramework/HVFoundation/HVLogger.h"

#include <QCoreApplication>

#include <algorithm>
#include <fstream>
#include <iterator>

using platform::Bytes;

namespace {

// Linear search by byte equality; with n pins, deduplicating and matching cost O(n²) at worst.
bool contains(const std::vector<Bytes>& set, const Bytes& item)
{
    return std::find(set.begin(), set.end(), item) != set.end();
}

} // namespace

// The error_code overload makes a missing directory yield an empty list instead of throwing. The
// extension match is exact (".CER" is not taken), and sorting by path fixes the order. A file that
// fails to open adds an empty entry.
std::vector<Bytes> VXSecurityPolicy::certificatesInBundle(const std::filesystem::path& directory)
{
    std::vector<std::filesystem::path> files;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(directory, error))
        if (entry.is_regular_file() && entry.path().extension() == ".cer")
            files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    std::vector<Bytes> certificates;
    for (const auto& file : files) {
        std::ifstream in(file, std::ios::binary);
        certificates.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return certificates;
}

const std::vector<Bytes>& VXSecurityPolicy::defaultPinnedCertificates()
{
    // Computed on the first call only. If no QCoreApplication exists at that moment, the empty
    // result stays cached for the rest of the process.
    static const std::vector<Bytes> certificates = [] {
        const QString directory = QCoreApplication::instance() ? QCoreApplication::applicationDirPath() : QString();
        return directory.isEmpty() ? std::vector<Bytes>() : certificatesInBundle(directory.toStdString());
    }();
    return certificates;
}

std::shared_ptr<VXSecurityPolicy> VXSecurityPolicy::defaultPolicy()
{
    // The member defaults give mode None, no pins, invalid certificates refused and domain names
    // checked.
    return platform::makeObject<VXSecurityPolicy>();
}

std::shared_ptr<VXSecurityPolicy> VXSecurityPolicy::policyWithPinningMode(VXSSLPinningMode mode)
{
    // The vector is copied into an engaged optional, so an empty bundle gives empty pin lists, not
    // unset ones; evaluation treats both as having no pins.
    return policyWithPinningMode(mode, defaultPinnedCertificates());
}

std::shared_ptr<VXSecurityPolicy> VXSecurityPolicy::policyWithPinningMode(VXSSLPinningMode mode,
                                                                         std::optional<std::vector<Bytes>> certificates)
{
    auto policy = platform::makeObject<VXSecurityPolicy>();
    policy->setSSLPinningMode(mode);
    policy->setPinnedCertificates(std::move(certificates));
    return policy;
}

void VXSecurityPolicy::declareClass(platform::ClassDeclaration<VXSecurityPolicy>& d)
{
    d.property("pinnedPublicKeys", [](const VXSecurityPolicy& policy) {
        // Unset keys become a null value rather than an empty array, so observers can tell "never
        // set" from "set to none".
        if (!policy.pinnedPublicKeys_)
            return platform::Value();
        std::vector<platform::Value> keys(policy.pinnedPublicKeys_->begin(), policy.pinnedPublicKeys_->end());
        return platform::Value::makeArray(std::move(keys));
    });
}

void VXSecurityPolicy::setPinnedCertificates(std::optional<std::vector<Bytes>> certificates)
{
    std::optional<std::vector<Bytes>> unique;
    std::optional<std::vector<Bytes>> keys;
    // A null input clears both lists, while an empty input gives two empty lists.
    if (certificates) {
        unique.emplace();
        keys.emplace();
        for (auto& certificate : *certificates) {
            // The first of equal certificates is kept. Keys are not deduplicated, so two different
            // certificates with the same key add it twice. Example: [A, B, A] where B does not
            // parse gives certificates [A, B] and keys [keyA].
            if (contains(*unique, certificate))
                continue;
            // A certificate that does not parse gives no key and is skipped for key pinning only.
            if (auto key = platform::publicKeyOfCertificate(certificate))
                keys->push_back(std::move(*key));
            unique->push_back(std::move(certificate));
        }
    }
    pinnedCertificates_ = std::move(unique);
    // Only the key list is announced to observers; the certificate list is assigned outside the
    // will/did pair.
    willChangeValueForKey("pinnedPublicKeys");
    pinnedPublicKeys_ = std::move(keys);
    didChangeValueForKey("pinnedPublicKeys");
}

bool VXSecurityPolicy::evaluateServerTrust(const platform::ServerTrust& trust, const std::optional<std::string>& domain,
                                           const std::string& rootsFile) const
{
    // The policy's own roots file takes precedence; the argument is used only when
    // trustedRootsFile is empty.
    const std::string& roots = trustedRootsFile_.empty() ? rootsFile : trustedRootsFile_;
    const bool hasPins = pinnedCertificates_ && !pinnedCertificates_->empty();
    // Refuses at once when invalid certificates are allowed and the domain must be checked but no
    // pinning applies (mode None or no pins), since nothing would then vouch for the host. The
    // refusal is logged at level 2.
    if (domain && allowInvalidCertificates_ && validatesDomainName_ && (mode_ == VXSSLPinningMode::None || !hasPins)) {
        HVLog("HVFramework/HVNetworking", HVLogSource(staticClass()), 2,
              "In order to validate a domain name for self signed certificates, you MUST use pinning.");
        return false;
    }
    // The SSL server policy names the domain; without domain validation only the chain counts.
    const std::optional<std::string> host = validatesDomainName_ ? domain : std::nullopt;
    const auto isValid = [&](const std::vector<Bytes>& anchors, bool anchorsOnly) {
        return platform::verifyCertificateChain(trust.certificateChain, host, roots, anchors, anchorsOnly);
    };

    switch (mode_) {
    case VXSSLPinningMode::None:
        // Allowing invalid certificates in mode None accepts any chain without calling the
        // verifier.
        return allowInvalidCertificates_ || isValid({}, false);
    case VXSSLPinningMode::PublicKey: {
        if (!allowInvalidCertificates_ && !isValid({}, false))
            return false;
        // Once the chain has passed, or been exempted, at least one certificate in the presented
        // chain must carry a pinned key; unset keys refuse every chain.
        if (!pinnedPublicKeys_)
            return false;
        for (const Bytes& der : trust.certificateChain) {
            auto key = platform::publicKeyOfCertificate(der);
            if (key && contains(*pinnedPublicKeys_, *key))
                return true;
        }
        return false;
    }
    case VXSSLPinningMode::Certificate: {
        if (!allowInvalidCertificates_ && !isValid({}, false))
            return false;
        // Certificate pinning needs three things: the normal chain check (unless exempted), a
        // second check with the pins as the only anchors, and a byte-for-byte match between some
        // presented certificate and a pin. The host is still checked in the second pass.
        const std::vector<Bytes> pins = pinnedCertificates_.value_or(std::vector<Bytes>());
        // The pins become the only anchors.
        if (!isValid(pins, true))
            return false;
        return std::any_of(trust.certificateChain.begin(), trust.certificateChain.end(),
                           [&](const Bytes& der) { return contains(pins, der); });
    }
    }
    // Reached only for a mode value outside the enum.
    return false;
}
