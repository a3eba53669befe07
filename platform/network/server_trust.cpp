/*
 * Implements the trust helpers with OpenSSL. Certificates travel as DER bytes and are parsed into
 * X509 objects only for one call, owned by unique_ptrs with custom deleters. The two extractors
 * encode back to DER, so pins and chains compare as plain byte vectors. verifyCertificateChain
 * gives a validity verdict by building a path from the leaf through the other certificates to the
 * store's roots, and evaluateTrust adds pinning on top of such a verdict.
 */
#include "platform/network/server_trust.h"

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <memory>

namespace platform {

namespace {

// One deleter type serves both X509 and BIO through overloads; unique_ptr picks the matching free
// function from the pointer type.
struct X509Deleter {
    void operator()(X509* certificate) const { X509_free(certificate); }
    void operator()(BIO* bio) const { BIO_free(bio); }
};

// Only the first certificate in the buffer is parsed. An empty or malformed buffer gives an empty
// pointer.
std::unique_ptr<X509, X509Deleter> parseDer(const Bytes& der)
{
    const unsigned char* cursor = der.data();
    return std::unique_ptr<X509, X509Deleter>(d2i_X509(nullptr, &cursor, long(der.size())));
}

// A linear scan that compares whole byte vectors exactly.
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
    // With out null, i2d_PUBKEY allocates the buffer itself; it is copied into Bytes and then
    // freed with OPENSSL_free.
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
    // Only the first CERTIFICATE block is read; later ones in the text are ignored.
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
    // An invalid trust is rejected before any pin is looked at, so pinning can only narrow
    // acceptance.
    if (!trust.isValid)
        return false;
    switch (policy.pinningMode) {
    case PinningMode::None:
        return true;
    case PinningMode::Certificate:
        // One match anywhere in the chain is enough: pinning only an intermediate accepts every
        // leaf it issued.
        return std::any_of(trust.certificateChain.begin(), trust.certificateChain.end(),
                           [&](const Bytes& der) { return contains(policy.pinnedCertificates, der); });
    case PinningMode::PublicKey:
        return std::any_of(trust.certificateChain.begin(), trust.certificateChain.end(), [&](const Bytes& der) {
            // A certificate whose key cannot be extracted just does not match; it does not fail
            // the whole evaluation.
            auto key = publicKeyOfCertificate(der);
            return key && contains(policy.pinnedPublicKeys, *key);
        });
    }
    // Reached only for a pinningMode outside the enumerators.
    return false;
}

bool verifyCertificateChain(const std::vector<Bytes>& chain, const std::optional<std::string>& host,
                            const std::string& caFile, const std::vector<Bytes>& anchors, bool anchorsOnly,
                            std::string* reason)
{
    // Stores the reason only when the caller gave a pointer and always answers false, so each
    // check ends with return fail(...).
    auto fail = [&](std::string why) {
        if (reason)
            *reason = std::move(why);
        return false;
    };
    if (chain.empty())
        return fail("no certificate");
    auto leaf = parseDer(chain.front());
    if (!leaf)
        return fail("the leaf certificate does not parse");
    std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
    // With anchorsOnly the store starts empty and only the anchors below act as roots. Otherwise a
    // failure to load the roots stops the check before any chain work.
    if (!anchorsOnly) {
        const int loaded = caFile.empty() ? X509_STORE_set_default_paths(store.get())
                                          : X509_STORE_load_file(store.get(), caFile.c_str());
        if (loaded != 1)
            return fail("the trusted roots could not be loaded");
    }
    // Anchors that do not parse are skipped silently. The store keeps its own reference, so the
    // parsed anchor may be freed at the end of the loop body.
    for (const Bytes& der : anchors)
        if (auto anchor = parseDer(der))
            X509_STORE_add_cert(store.get(), anchor.get());
    std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> untrusted(
        sk_X509_new_null(), [](STACK_OF(X509)* stack) { sk_X509_pop_free(stack, X509_free); });
    // From index 1 on, certificates only help to build the path. Ones that do not parse are
    // dropped, and the stack frees the released ones.
    for (std::size_t i = 1; i < chain.size(); ++i)
        if (auto certificate = parseDer(chain[i]))
            sk_X509_push(untrusted.get(), certificate.release());
    std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> context(X509_STORE_CTX_new(), X509_STORE_CTX_free);
    if (X509_STORE_CTX_init(context.get(), store.get(), leaf.get(), untrusted.get()) != 1)
        return fail("the check could not be set up");
    // Without a host no purpose or name is set, so only the chain itself is checked.
    if (host) {
        X509_STORE_CTX_set_purpose(context.get(), X509_PURPOSE_SSL_SERVER);
        X509_VERIFY_PARAM* parameters = X509_STORE_CTX_get0_param(context.get());
        // An address is matched against the certificate's IP entries, a name against its DNS ones.
        if (X509_VERIFY_PARAM_set1_ip_asc(parameters, host->c_str()) != 1)
            X509_VERIFY_PARAM_set1_host(parameters, host->c_str(), host->size());
    }
    // On success reason is left untouched.
    if (X509_verify_cert(context.get()) == 1)
        return true;
    return fail(X509_verify_cert_error_string(X509_STORE_CTX_get_error(context.get())));
}

} // namespace platform
