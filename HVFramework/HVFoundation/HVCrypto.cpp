/*
 * Hashes text and bytes to hex with MD5 and SHA-1, and runs symmetric ciphers over bytes through
 * OpenSSL 3. encryptOrDecrypt is the one path for every cipher: it maps an algorithm number and
 * key size to a cipher name, fetches that cipher from a process-wide private library context, and
 * runs a single update step and a final step. The wrappers for each algorithm either fix the key
 * size or take it from the key's length. encryptedBase64StringFromString chains the hex, XOR, RC4
 * and Base64 helpers.
 */
#include "HVFramework/HVFoundation/HVCrypto.h"

#include "HVFramework/HVFoundation/HVBase64.h"

#include <openssl/evp.h>
#include <openssl/provider.h>

#include <algorithm>
#include <memory>

namespace {

// DES, CAST5 and RC4 live in OpenSSL 3's legacy provider. Loading it into the default context
// would change what every other OpenSSL user of the process (TLS included) may negotiate, so the
// ciphers are fetched from a private context holding the legacy and default providers.
OSSL_LIB_CTX* cipherContext()
{
    // A function-local static: its initializer runs once, and concurrent first calls wait for it.
    // A null context makes every cipher call answer nothing.
    static OSSL_LIB_CTX* context = [] {
        OSSL_LIB_CTX* made = OSSL_LIB_CTX_new();
        if (made) {
            OSSL_PROVIDER_load(made, "default");
            OSSL_PROVIDER_load(made, "legacy");
        }
        return made;
    }();
    return context;
}

// One deleter type serves both OpenSSL handles through overloads, so each unique_ptr frees its
// handle with the matching call.
struct CipherDeleter {
    void operator()(EVP_CIPHER* cipher) const { EVP_CIPHER_free(cipher); }
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};

std::string hexOf(const unsigned char* bytes, unsigned int length, const char* digits)
{
    std::string out;
    out.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        // High nibble first: byte 0x3C becomes "3C" with the upper digits and "3c" with the lower.
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

std::string digestHex(const EVP_MD* md, const void* data, std::size_t length, const char* digits)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    // The digest length follows the algorithm, 16 bytes for MD5 and 20 for SHA-1, so the result is
    // 32 or 40 hex characters.
    EVP_Digest(data, length, digest, &digestLength, md, nullptr);
    return hexOf(digest, digestLength, digits);
}

constexpr const char* kUpperDigits = "0123456789ABCDEF";
constexpr const char* kLowerDigits = "0123456789abcdef";

// The OpenSSL name of the cipher for an algorithm number and key size, or nullptr when the pair
// is not one the algorithm takes (the key sizes each algorithm defines).
const char* cipherName(std::uint32_t algorithm, std::int64_t keySize)
{
    switch (algorithm) {
    case HVCrypto::kAlgorithmAES128:
        // The AES number covers three key sizes, but the AES wrappers here always pass 16.
        if (keySize == 16)
            return "AES-128-CBC";
        if (keySize == 24)
            return "AES-192-CBC";
        if (keySize == 32)
            return "AES-256-CBC";
        return nullptr;
    case HVCrypto::kAlgorithmDES:
        return keySize == 8 ? "DES-CBC" : nullptr;
    case HVCrypto::kAlgorithm3DES:
        return keySize == 24 ? "DES-EDE3-CBC" : nullptr;
    case HVCrypto::kAlgorithmCAST:
        return keySize >= 5 && keySize <= 16 ? "CAST5-CBC" : nullptr;
    case HVCrypto::kAlgorithmRC4:
        // CAST and RC4 accept a range of key sizes, so their wrappers pass the key's own length; a
        // length outside the range gives no cipher.
        return keySize >= 1 && keySize <= 512 ? "RC4" : nullptr;
    default:
        return nullptr;
    }
}

// Reads each lead byte for the count of continuation bytes and the first payload bits, then checks
// that the decoded code point is well formed.
bool isValidUtf8(const platform::Bytes& bytes)
{
    std::size_t i = 0;
    while (i < bytes.size()) {
        const std::uint8_t c = bytes[i];
        int follow;
        std::uint32_t codePoint;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            follow = 1;
            codePoint = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            follow = 2;
            codePoint = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            follow = 3;
            codePoint = c & 0x07;
        } else {
            return false;
        }
        // The last continuation byte must lie inside the data: a lone 0xE9 at the end fails here.
        if (i + follow >= bytes.size())
            return false;
        for (int k = 1; k <= follow; ++k) {
            if ((bytes[i + k] & 0xC0) != 0x80)
                return false;
            codePoint = (codePoint << 6) | (bytes[i + k] & 0x3F);
        }
        static constexpr std::uint32_t kMinimum[] = {0, 0x80, 0x800, 0x10000};
        // Rejects overlong forms (0xC0 0x80 decodes to 0, below 0x80), values past 0x10FFFF, and
        // surrogates (0xED 0xA0 0x80 is 0xD800).
        if (codePoint < kMinimum[follow] || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF))
            return false;
        i += follow + 1;
    }
    return true;
}

} // namespace

std::optional<std::string> HVCrypto::MD5ForString(const std::optional<std::string>& text)
{
    if (!text)
        return std::nullopt;
    return digestHex(EVP_md5(), text->data(), text->size(), kUpperDigits);
}

std::string HVCrypto::MD5ForData(const platform::Bytes& data)
{
    return digestHex(EVP_md5(), data.data(), data.size(), kUpperDigits);
}

std::string HVCrypto::SHA1ForString(const std::optional<std::string>& text)
{
    // Unlike MD5ForString, a missing text is hashed as the empty text instead of giving nothing.
    const std::string empty;
    const std::string& bytes = text ? *text : empty;
    return digestHex(EVP_sha1(), bytes.data(), bytes.size(), kLowerDigits);
}

std::optional<platform::Bytes> HVCrypto::encryptOrDecrypt(const platform::Bytes& data, const std::string& key,
                                                          std::uint32_t operation, std::uint32_t algorithm,
                                                          std::int64_t keySize)
{
    // Only the two known operation numbers pass; anything else gives nothing before OpenSSL is
    // called.
    if (operation != kOperationEncrypt && operation != kOperationDecrypt)
        return std::nullopt;
    const char* name = cipherName(algorithm, keySize);
    if (!name || !cipherContext())
        return std::nullopt;
    // The fetch fails, and the call gives nothing, when the providers loaded into the private
    // context lack the named cipher.
    std::unique_ptr<EVP_CIPHER, CipherDeleter> cipher(EVP_CIPHER_fetch(cipherContext(), name, nullptr));
    std::unique_ptr<EVP_CIPHER_CTX, CipherDeleter> context(EVP_CIPHER_CTX_new());
    if (!cipher || !context)
        return std::nullopt;

    // Zero-padded to the key size; a longer key is cut rather than overrunning the buffer.
    platform::Bytes keyBytes(std::size_t(keySize), 0);
    // For example, key "abc" for DES becomes a, b and c followed by five zero bytes.
    std::copy_n(key.begin(), std::min<std::size_t>(key.size(), keyBytes.size()), keyBytes.begin());
    // Both directions use an all-zero IV, so output from here decrypts only with a zero IV; RC4
    // takes no IV.
    unsigned char iv[EVP_MAX_IV_LENGTH] = {};

    const int encrypt = operation == kOperationEncrypt ? 1 : 0;
    // The first init gives the cipher alone, so the key length can be set before the key is
    // supplied; CAST and RC4 keys vary in size.
    if (EVP_CipherInit_ex2(context.get(), cipher.get(), nullptr, nullptr, encrypt, nullptr) != 1)
        return std::nullopt;
    if (EVP_CIPHER_CTX_get_key_length(context.get()) != int(keySize)
        && EVP_CIPHER_CTX_set_key_length(context.get(), int(keySize)) != 1)
        return std::nullopt;
    if (EVP_CipherInit_ex2(context.get(), nullptr, keyBytes.data(), iv, encrypt, nullptr) != 1)
        return std::nullopt;
    // Standard block padding: encrypting 20 bytes with AES gives 32, and exactly 16 bytes also
    // give 32. Decrypting checks the padding and strips it.
    EVP_CIPHER_CTX_set_padding(context.get(), 1);

    // Leaves room for the data plus one extra block, the most that padding adds; RC4's block size
    // of 1 adds nothing.
    platform::Bytes out(data.size() + std::size_t(EVP_CIPHER_CTX_get_block_size(context.get())) + 1);
    int written = 0;
    int finalWritten = 0;
    if (EVP_CipherUpdate(context.get(), out.data(), &written, data.data(), int(data.size())) != 1)
        return std::nullopt;
    // Decrypting with a wrong key usually fails here on the padding check, and the call gives
    // nothing.
    if (EVP_CipherFinal_ex(context.get(), out.data() + written, &finalWritten) != 1)
        return std::nullopt;
    out.resize(std::size_t(written + finalWritten));
    return out;
}

namespace {
std::int64_t keyLength(const std::string& key) { return std::int64_t(key.size()); }
} // namespace

std::optional<platform::Bytes> HVCrypto::encryptAES128(const platform::Bytes& data, const std::string& key)
{
    return encryptOrDecrypt(data, key, kOperationEncrypt, kAlgorithmAES128, 16);
}
std::optional<platform::Bytes> HVCrypto::decryptAES128(const platform::Bytes& data, const std::string& key)
{
    return encryptOrDecrypt(data, key, kOperationDecrypt, kAlgorithmAES128, 16);
}
std::optional<platform::Bytes> HVCrypto::encryptDES(const platform::Bytes& data, const std::string& key)
{
    return encryptOrDecrypt(data, key, kOperationEncrypt, kAlgorithmDES, 8);
}
std::optional<platform::Bytes> HVCrypto::decryptDES(const platform::Bytes& data, const std::string& key)
{
    return encryptOrDecrypt(data, key, kOperationDecrypt, kAlgorithmDES, 8);
}
std::optional<platform::Bytes> HVCrypto::encrypt3DES(const platform::Bytes& data, const std::string& key)
{
    return encryptOrDecrypt(data, key, kOperationEncrypt, kAlgorithm3DES, 24);
}
std::optional<platform::Bytes> HVCrypto::decrypt3DES(const platform::Bytes& data, const std::string& key)
{
    return encryptOrDecrypt(data, key, kOperationDecrypt, kAlgorithm3DES, 24);
}
std::optional<platform::Bytes> HVCrypto::encryptCAST(const platform::Bytes& data, const std::string& key)
{
    return encryptOrDecrypt(data, key, kOperationEncrypt, kAlgorithmCAST, keyLength(key));
}
std::optional<platform::Bytes> HVCrypto::decryptCAST(const platform::Bytes& data, const std::string& key)
{
    return encryptOrDecrypt(data, key, kOperationDecrypt, kAlgorithmCAST, keyLength(key));
}
std::optional<platform::Bytes> HVCrypto::encryptRC4(const platform::Bytes& data, const std::string& key)
{
    return encryptOrDecrypt(data, key, kOperationEncrypt, kAlgorithmRC4, keyLength(key));
}
std::optional<platform::Bytes> HVCrypto::decryptRC4(const platform::Bytes& data, const std::string& key)
{
    return encryptOrDecrypt(data, key, kOperationDecrypt, kAlgorithmRC4, keyLength(key));
}

std::uint8_t HVCrypto::hexTetradeToValue(char c)
{
    if (c >= '0' && c <= '9')
        return std::uint8_t(c - '0');
    if (c >= 'A' && c <= 'F')
        return std::uint8_t(c - 'A' + 10);
    if (c >= 'a' && c <= 'f')
        return std::uint8_t(c - 'a' + 10);
    // Any character outside 0-9, A-F and a-f reads as 0, so "G1" gives 0x01 instead of failing.
    return 0;
}

std::optional<platform::Bytes> HVCrypto::deHex(const std::string& text)
{
    if (text.size() % 2 != 0)
        return std::nullopt;
    platform::Bytes out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2)
        out.push_back(std::uint8_t((hexTetradeToValue(text[i]) << 4) | hexTetradeToValue(text[i + 1])));
    return out;
}

platform::Bytes HVCrypto::obfuscate(const platform::Bytes& data, std::uint8_t key)
{
    platform::Bytes out(data);
    // XOR with the same key twice restores the data; with 0xFF every bit flips, so 0x0A becomes
    // 0xF5.
    for (auto& byte : out)
        byte ^= key;
    return out;
}

std::optional<std::string> HVCrypto::encryptedBase64StringFromString(const std::optional<std::string>& text,
                                                                     const std::optional<std::string>& key)
{
    if (!text || !key)
        return std::nullopt;
    auto keyBytes = deHex(*key);
    if (!keyBytes)
        return std::nullopt;
    // The hex key is turned into bytes and then every bit is flipped; the result is the RC4 key.
    keyBytes = obfuscate(*keyBytes, 0xFF);
    // The key travels as text; bytes that are not UTF-8 have no text form, so there is no key.
    if (!isValidUtf8(*keyBytes))
        return std::nullopt;
    // The key's byte count is its RC4 key size, so there must be between 1 and 512 flipped bytes.
    auto encrypted = encryptRC4(platform::bytesFromString(*text), platform::stringFromBytes(*keyBytes));
    if (!encrypted)
        return std::nullopt;
    std::string escaped;
    // Percent-escapes the three Base64 characters that carry meaning in URLs: "a+/=" becomes
    // "a%2B%2F%3D".
    for (char c : HVBase64::base64Encoding(*encrypted)) {
        if (c == '+')
            escaped += "%2B";
        else if (c == '/')
            escaped += "%2F";
        else if (c == '=')
            escaped += "%3D";
        else
            escaped += c;
    }
    return escaped;
}
