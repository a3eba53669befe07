#include "platform/network/server_trust.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <memory>

namespace platform {

namespace {

struct X509Deleter {
    void operator()(X509* certificate) const { X509_free(certificate); }
    void operator()(BIO* bio) const { BIO_free(bio); }
};

std::unique_ptr<X509, X509Deleter> parseDer(const Bytes& der)
{
    const unsigned char* cursor = der.data();
    return std::unique_ptr<X509, X509Deleter>(d2i_X509(nullptr, &cursor, long(der.size())));
}

bool contains(const std::vector<Bytes>& set, const Bytes& item)
{
    return std::find(set.begin(), set.end(), item) != set.end();
}

} // namespace

std::optional<Bytes> publicKeyOfCertificate(const Bytes& certificateDer)
{
    auto certificate = parseDer(certificateDer);
    if (!certificate)
        return std::nullopt;
    EVP_PKEY* key = X509_get0_pubkey(certificate.get());
    if (!key)
        return std::nullopt;
    unsigned char* out = nullptr;
    const int length = i2d_PUBKEY(key, &out);
    if (length <= 0)
        return std::nullopt;
    Bytes spki(out, out + length);
    OPENSSL_free(out);
    return spki;
}

std::optional<Bytes> certificateFromPEM(const std::string& pem)
{
    std::unique_ptr<BIO, X509Deleter> bio(BIO_new_mem_buf(pem.data(), int(pem.size())));
    if (!bio)
        return std::nullopt;
    std::unique_ptr<X509, X509Deleter> certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!certificate)
        return std::nullopt;
    unsigned char* out = nullptr;
    const int length = i2d_X509(certificate.get(), &out);
    if (length <= 0)
        return std::nullopt;
    Bytes der(out, out + length);
    OPENSSL_free(out);
    return der;
}

bool evaluateTrust(const TrustPolicy& policy, const ServerTrust& trust)
{
    if (!trust.isValid)
        return false;
    switch (policy.pinningMode) {
    case PinningMode::None:
        return true;
    case PinningMode::Certificate:
        return std::any_of(trust.certificateChain.begin(), trust.certificateChain.end(),
                           [&](const Bytes& der) { return contains(policy.pinnedCertificates, der); });
    case PinningMode::PublicKey:
        return std::any_of(trust.certificateChain.begin(), trust.certificateChain.end(), [&](const Bytes& der) {
            auto key = publicKeyOfCertificate(der);
            return key && contains(policy.pinnedPublicKeys, *key);
        });
    }
    return false;
}

} // namespace platform
