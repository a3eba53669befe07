#pragma once
// Digests as hexadecimal text, symmetric ciphers over data, hex decoding, a byte-wise XOR and the
// encrypted-Base64 form used to hide short texts in URLs. OpenSSL 3 beneath; DES, CAST and RC4
// come from OpenSSL's legacy provider, loaded into a library context of our own so that the rest
// of the process keeps OpenSSL's default set.
//
// Threads: stateless, any thread.

#include "platform/foundation/bytes.h"

#include <cstdint>
#include <optional>
#include <string>

class HVCrypto {
public:
    // Operation numbers of encryptOrDecrypt().
    static constexpr std::uint32_t kOperationEncrypt = 0;
    static constexpr std::uint32_t kOperationDecrypt = 1;
    // Algorithm numbers of encryptOrDecrypt(); stored ciphertexts were made with these numbers.
    static constexpr std::uint32_t kAlgorithmAES128 = 0; // AES; the key size picks 128, 192 or 256 bits
    static constexpr std::uint32_t kAlgorithmDES = 1;
    static constexpr std::uint32_t kAlgorithm3DES = 2;
    static constexpr std::uint32_t kAlgorithmCAST = 3;
    static constexpr std::uint32_t kAlgorithmRC4 = 4;

    // 32 upper-case hexadecimal digits; nothing for no text.
    static std::optional<std::string> MD5ForString(const std::optional<std::string>& text);
    static std::string MD5ForData(const platform::Bytes& data);
    // 40 lower-case hexadecimal digits; no text hashes no bytes.
    static std::string SHA1ForString(const std::optional<std::string>& text);

    // CBC with an all-zero initialisation vector and PKCS#7 padding (RC4: stream, no padding).
    // The key text's UTF-8 bytes are zero-padded (or cut) to the algorithm's key size; CAST and RC4
    // take the key's own length. Nothing when the cipher refuses (bad key size, bad padding, data
    // that is not whole blocks on decryption).
    static std::optional<platform::Bytes> encryptAES128(const platform::Bytes& data, const std::string& key);
    static std::optional<platform::Bytes> decryptAES128(const platform::Bytes& data, const std::string& key);
    static std::optional<platform::Bytes> encryptDES(const platform::Bytes& data, const std::string& key);
    static std::optional<platform::Bytes> decryptDES(const platform::Bytes& data, const std::string& key);
    static std::optional<platform::Bytes> encrypt3DES(const platform::Bytes& data, const std::string& key);
    static std::optional<platform::Bytes> decrypt3DES(const platform::Bytes& data, const std::string& key);
    static std::optional<platform::Bytes> encryptCAST(const platform::Bytes& data, const std::string& key);
    static std::optional<platform::Bytes> decryptCAST(const platform::Bytes& data, const std::string& key);
    static std::optional<platform::Bytes> encryptRC4(const platform::Bytes& data, const std::string& key);
    static std::optional<platform::Bytes> decryptRC4(const platform::Bytes& data, const std::string& key);
    static std::optional<platform::Bytes> encryptOrDecrypt(const platform::Bytes& data, const std::string& key,
                                                           std::uint32_t operation, std::uint32_t algorithm,
                                                           std::int64_t keySize);

    // Nothing for an odd length; characters that are not hexadecimal digits count as 0.
    static std::optional<platform::Bytes> deHex(const std::string& text);
    // '0'-'9', 'A'-'F', 'a'-'f' to 0-15; anything else to 0.
    static std::uint8_t hexTetradeToValue(char c);
    static platform::Bytes obfuscate(const platform::Bytes& data, std::uint8_t key);

    // RC4 under the key whose bytes, each XOR 255, are given in hexadecimal; then Base64 with "+",
    // "/" and "=" escaped for a URL. Nothing when either argument is missing, the key is odd-length
    // hex, or the restored key is not UTF-8 text.
    static std::optional<std::string> encryptedBase64StringFromString(const std::optional<std::string>& text,
                                                                      const std::optional<std::string>& key);
};
