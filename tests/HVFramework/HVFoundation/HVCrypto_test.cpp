// Digests against the published vectors (RFC 1321, FIPS 180), Base64 against RFC 4648, and every
// cipher against what the `openssl enc` command line makes of the same key and text.

#include "HVFramework/HVFoundation/HVBase64.h"
#include "HVFramework/HVFoundation/HVCrypto.h"
#include "tests/support/peers.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>

using platform::Bytes;
using platform::bytesFromString;

namespace {

// Lower-case hex of each byte, high nibble first (0xAB becomes "ab"), so mismatched ciphertexts
// print readably.
std::string hex(const Bytes& bytes)
{
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (auto b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

Bytes readFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    // Reads the whole file as raw bytes; if the file cannot be opened, the stream fails at once
    // and the result is empty.
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// What `openssl enc` makes of the plain bytes with the key given in hexadecimal (the command line
// pads a short hex key with zero bytes to the cipher's key length) and an all-zero IV.
std::optional<Bytes> opensslEncrypt(const std::string& cipher, const std::string& keyHex, bool hasIV, const Bytes& plain)
{
    // Text goes through files because the command line reads and writes them, which keeps binary
    // bytes out of the shell command.
    testing_support::TempDir dir;
    const auto in = dir.path() / "plain";
    const auto out = dir.path() / "cipher";
    std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(plain.data()), std::streamsize(plain.size()));
    // With -nosalt and a raw -K key, no password derivation runs, so the output depends only on
    // the key, IV and text.
    std::string command = "openssl enc -e -" + cipher + " -nosalt -K " + keyHex;
    if (hasIV)
        command += " -iv 00000000000000000000000000000000";
    // Both providers are loaded so that ciphers kept in the legacy provider are available; stderr
    // is discarded, and a nonzero exit becomes nullopt.
    command += " -provider legacy -provider default -in " + in.string() + " -out " + out.string() + " 2>/dev/null";
    if (std::system(command.c_str()) != 0)
        return std::nullopt;
    return readFile(out);
}

// Converts the key text to hex as -K expects, e.g. "ab" becomes "6162".
std::string keyHexOf(const std::string& key) { return hex(bytesFromString(key)); }

} // namespace

TEST(HVCryptoDigest, MD5MatchesRfc1321InUpperCase)
{
    const std::pair<std::string, std::string> vectors[] = {
        {"", "D41D8CD98F00B204E9800998ECF8427E"},
        {"a", "0CC175B9C0F1B6A831C399E269772661"},
        {"abc", "900150983CD24FB0D6963F7D28E17F72"},
        {"message digest", "F96B697D7CB7938D525A2F31AAF161D0"},
        {"abcdefghijklmnopqrstuvwxyz", "C3FCD3D76192E4007DFB496CCA67E13B"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "D174AB98D277D9F5A5611C2C9F419D9F"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57EDF4A22BE3C955AC49DA2E2107B67A"},
    };
    // Both entry points must give the same upper-case digest for each vector.
    for (const auto& [text, digest] : vectors) {
        EXPECT_EQ(HVCrypto::MD5ForString(text), digest) << text;
        EXPECT_EQ(HVCrypto::MD5ForData(bytesFromString(text)), digest) << text;
    }
    // A missing string yields no digest at all, rather than the digest of empty text.
    EXPECT_EQ(HVCrypto::MD5ForString(std::nullopt), std::nullopt);
    // All the UTF-8 bytes are hashed, not the characters.
    EXPECT_EQ(HVCrypto::MD5ForString("\xC3\xA9"), HVCrypto::MD5ForData(Bytes {0xC3, 0xA9}));
    // Embedded zero bytes are data, not the end of the text.
    EXPECT_NE(HVCrypto::MD5ForString(std::string("a\0b", 3)), HVCrypto::MD5ForString("a"));
}

TEST(HVCryptoDigest, SHA1MatchesFips180InLowerCase)
{
    const std::pair<std::string, std::string> vectors[] = {
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {std::string(1'000'000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    };
    for (const auto& [text, digest] : vectors)
        EXPECT_EQ(HVCrypto::SHA1ForString(text), digest) << text.substr(0, 20);
    // Unlike MD5ForString, a missing string hashes as empty text: the expected value equals the
    // empty-string vector above.
    EXPECT_EQ(HVCrypto::SHA1ForString(std::nullopt), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

// Describes one cipher under test: its two wrapper functions, the key text given to both them and
// openssl, the openssl cipher name, and whether that cipher takes an IV (RC4 does not).
struct CipherCase {
    const char* name;
    std::optional<Bytes> (*encrypt)(const Bytes&, const std::string&);
    std::optional<Bytes> (*decrypt)(const Bytes&, const std::string&);
    std::string key;
    std::string opensslCipher;
    bool hasIV;
};

TEST(HVCryptoCipher, MatchesOpensslCommandLineAndRoundTrips)
{
    // The short keys "short" and "tiny" check that the wrappers zero-pad as openssl pads a short
    // -K, since both receive the same text; the 5-byte RC4 key is matched with rc4-40.
    const CipherCase cases[] = {
        {"AES-128", HVCrypto::encryptAES128, HVCrypto::decryptAES128, "0123456789abcdef", "aes-128-cbc", true},
        {"AES-128 short key, zero padded", HVCrypto::encryptAES128, HVCrypto::decryptAES128, "short", "aes-128-cbc", true},
        {"DES", HVCrypto::encryptDES, HVCrypto::decryptDES, "8bytekey", "des-cbc", true},
        {"3DES", HVCrypto::encrypt3DES, HVCrypto::decrypt3DES, "0123456789abcdefghijklmn", "des-ede3-cbc", true},
        {"3DES short key, zero padded", HVCrypto::encrypt3DES, HVCrypto::decrypt3DES, "tiny", "des-ede3-cbc", true},
        {"CAST 16-byte key", HVCrypto::encryptCAST, HVCrypto::decryptCAST, "sixteen byte key", "cast5-cbc", true},
        {"CAST 12-byte key", HVCrypto::encryptCAST, HVCrypto::decryptCAST, "twelve bytes", "cast5-cbc", true},
        {"RC4 16-byte key", HVCrypto::encryptRC4, HVCrypto::decryptRC4, "sixteen byte key", "rc4", false},
        {"RC4 5-byte key", HVCrypto::encryptRC4, HVCrypto::decryptRC4, "fiver", "rc4-40", false},
    };
    // Lengths 0, 1, 15, 16 and 33 cover empty input, a partial block, one byte short of a block,
    // an exact block (which gains a whole padding block) and more than two blocks.
    const Bytes plains[] = {
        {},
        bytesFromString("x"),
        bytesFromString("fifteen bytes.."),
        bytesFromString("exactly sixteen!"),
        bytesFromString("thirty-three bytes of plain text!"),
    };
    for (const auto& c : cases) {
        for (const auto& plain : plains) {
            SCOPED_TRACE(std::string(c.name) + " over " + std::to_string(plain.size()) + " bytes");
            // The expected ciphertext is produced fresh on each run, so this test needs the
            // openssl executable on PATH.
            auto expected = opensslEncrypt(c.opensslCipher, keyHexOf(c.key), c.hasIV, plain);
            ASSERT_TRUE(expected.has_value()) << "openssl enc refused " << c.opensslCipher;
            auto encrypted = c.encrypt(plain, c.key);
            ASSERT_TRUE(encrypted.has_value());
            EXPECT_EQ(hex(*encrypted), hex(*expected));
            // Decryption must give back the original bytes, including the empty input.
            EXPECT_EQ(c.decrypt(*encrypted, c.key), plain);
        }
    }
}

TEST(HVCryptoCipher, ShortCastKeyRoundTripsAndDiffersFromItsPaddedForm)
{
    // CAST keys of 80 bits or less run fewer rounds: a 5-byte key is not the same key zero-padded.
    const Bytes plain = bytesFromString("some plain text");
    auto encrypted = HVCrypto::encryptCAST(plain, "fiver");
    ASSERT_TRUE(encrypted.has_value());
    EXPECT_EQ(HVCrypto::decryptCAST(*encrypted, "fiver"), plain);
    // Appending 11 zeros makes a 16-byte key, which takes the full-round path, so the two
    // ciphertexts must differ.
    EXPECT_NE(encrypted, HVCrypto::encryptCAST(plain, std::string("fiver") + std::string(11, '\0')));
}

TEST(HVCryptoCipher, RefusalsYieldNothing)
{
    const Bytes block = bytesFromString("sixteen byte blk");
    struct Case {
        const char* what;
        std::optional<Bytes> result;
    };
    // Each result is computed while the array is built. For encryptOrDecrypt, operation 0 encrypts
    // (as the use below shows), and the last argument is the key size in bytes.
    const Case cases[] = {
        {"ciphertext not whole blocks", HVCrypto::decryptAES128(Bytes(15, 1), "0123456789abcdef")},
        {"DES of a wrong key size", HVCrypto::encryptOrDecrypt(block, "key", 0, HVCrypto::kAlgorithmDES, 7)},
        {"AES of a wrong key size", HVCrypto::encryptOrDecrypt(block, "key", 0, HVCrypto::kAlgorithmAES128, 17)},
        {"unknown algorithm", HVCrypto::encryptOrDecrypt(block, "key", 0, 99, 16)},
        {"unknown operation", HVCrypto::encryptOrDecrypt(block, "0123456789abcdef", 2, HVCrypto::kAlgorithmAES128, 16)},
        {"negative key size", HVCrypto::encryptOrDecrypt(block, "key", 0, HVCrypto::kAlgorithmRC4, -1)},
        {"CAST key under 5 bytes", HVCrypto::encryptCAST(block, "four")},
        {"CAST key over 16 bytes", HVCrypto::encryptCAST(block, "seventeen bytes!!")},
        {"RC4 with an empty key", HVCrypto::encryptRC4(block, "")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.result, std::nullopt) << c.what;

    // The one ciphertext with bad padding: the last block decrypts to ...0x00, never valid PKCS#7.
    auto encrypted = HVCrypto::encryptOrDecrypt(Bytes(16, 0), "0123456789abcdef", 0, HVCrypto::kAlgorithmAES128, 16);
    ASSERT_TRUE(encrypted.has_value());
    encrypted->resize(16);
    EXPECT_EQ(HVCrypto::decryptAES128(*encrypted, "0123456789abcdef"), std::nullopt);
}

TEST(HVCryptoCipher, KeyLongerThanTheKeySizeUsesItsFirstBytes)
{
    const Bytes plain = bytesFromString("plain");
    // Only the first 16 (AES-128) or 8 (DES) key bytes are used, so the extra bytes change
    // nothing.
    EXPECT_EQ(HVCrypto::encryptAES128(plain, "0123456789abcdefEXTRA"), HVCrypto::encryptAES128(plain, "0123456789abcdef"));
    EXPECT_EQ(HVCrypto::encryptDES(plain, "8bytekeyEXTRA"), HVCrypto::encryptDES(plain, "8bytekey"));
}

TEST(HVCryptoHex, DecodesPairsAndCountsInvalidDigitsAsZero)
{
    // Digits are read in pairs, and any odd length is refused, while a non-hex character counts as
    // 0: "4g" gives 0x40 and "zz" gives 0x00.
    const std::pair<std::string, std::optional<Bytes>> cases[] = {
        {"", Bytes {}},
        {"00ff7F", Bytes {0x00, 0xFF, 0x7F}},
        {"aBcD", Bytes {0xAB, 0xCD}},
        {"4g", Bytes {0x40}},
        {"zz", Bytes {0x00}},
        {"abc", std::nullopt},
        {"a", std::nullopt},
    };
    for (const auto& [text, bytes] : cases)
        EXPECT_EQ(HVCrypto::deHex(text), bytes) << text;

    // '\xff' checks a byte outside ASCII, which must also map to 0.
    const std::pair<char, int> tetrades[] = {{'0', 0}, {'9', 9}, {'A', 10}, {'F', 15}, {'a', 10}, {'f', 15},
                                             {'G', 0}, {'g', 0}, {' ', 0}, {'\xff', 0}};
    for (const auto& [c, value] : tetrades)
        EXPECT_EQ(HVCrypto::hexTetradeToValue(c), value) << int(c);

    // Each byte is XORed with the mask: 0x00^0xFF=0xFF, 0x0F^0xFF=0xF0, 0xFF^0xFF=0x00. Empty
    // input stays empty.
    EXPECT_EQ(HVCrypto::obfuscate(Bytes {0x00, 0x0F, 0xFF}, 0xFF), (Bytes {0xFF, 0xF0, 0x00}));
    EXPECT_EQ(HVCrypto::obfuscate(Bytes {}, 0x55), Bytes {});
}

namespace {

// Reverses the percent escapes applied to the Base64 characters "+", "/" and "=" so the text can
// be decoded again. The search resumes one past each replacement, so a replaced character is never
// rescanned.
std::string unescape(std::string text)
{
    const std::pair<std::string, std::string> escapes[] = {{"%2B", "+"}, {"%2F", "/"}, {"%3D", "="}};
    for (const auto& [from, to] : escapes)
        for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + 1))
            text.replace(at, from.size(), to);
    return text;
}

// The key argument is the hexadecimal form of the key text's bytes, each XOR 255.
std::string keyArgumentFor(const std::string& key) { return hex(HVCrypto::obfuscate(bytesFromString(key), 0xFF)); }

} // namespace

TEST(HVCryptoEncryptedBase64, DecryptsBackWithTheRestoredKeyAndIsEscaped)
{
    // The texts cover empty input, URL punctuation, 200 bytes that are not UTF-8, and UTF-8
    // accents; the keys include a one-character key and a multibyte one.
    const std::string texts[] = {"", "hello", "user@example.com?x=1&y=2", std::string(200, '\xfe'), "\xC3\xA9t\xC3\xA9"};
    const std::string keys[] = {"secret", "a", "k\xC3\xA9y with spaces"};
    for (const auto& key : keys) {
        for (const auto& text : texts) {
            // The key is passed in masked hex form, and the helper must unmask it before using it
            // as the RC4 key, which the decryptRC4 check with the plain key confirms.
            auto escaped = HVCrypto::encryptedBase64StringFromString(text, keyArgumentFor(key));
            ASSERT_TRUE(escaped.has_value()) << key;
            // No raw "+", "/" or "=" may remain after escaping.
            EXPECT_EQ(escaped->find_first_of("+/="), std::string::npos) << *escaped;
            auto encrypted = HVBase64::dataWithBase64EncodedString(unescape(*escaped));
            ASSERT_TRUE(encrypted.has_value());
            EXPECT_EQ(HVCrypto::decryptRC4(*encrypted, key), bytesFromString(text));
        }
    }
    // Reference made with: printf "sixteen byte key" | openssl enc -rc4 -nosalt -K <key hex> | base64,
    // then escaped; a change of byte order, key handling or escaping shows here.
    EXPECT_EQ(HVCrypto::encryptedBase64StringFromString("sixteen byte key", keyArgumentFor("sixteen byte key")),
              "%2FbvL%2FtJlIIOpN8Cz9MyQPg%3D%3D");
}

TEST(HVCryptoEncryptedBase64, MissingOrUnusableKeyYieldsNothing)
{
    // "9a" would be a usable key argument, so only the missing text causes this refusal.
    EXPECT_EQ(HVCrypto::encryptedBase64StringFromString(std::nullopt, "9a"), std::nullopt);
    EXPECT_EQ(HVCrypto::encryptedBase64StringFromString("text", std::nullopt), std::nullopt);
    EXPECT_EQ(HVCrypto::encryptedBase64StringFromString("text", "9a9"), std::nullopt) << "odd-length hex";
    EXPECT_EQ(HVCrypto::encryptedBase64StringFromString("text", ""), std::nullopt) << "empty key";
    EXPECT_EQ(HVCrypto::encryptedBase64StringFromString("text", "00"), std::nullopt) << "restores 0xFF, not UTF-8";
}

TEST(HVBase64, EncodesRfc4648Vectors)
{
    const std::pair<std::string, std::string> vectors[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, encoded] : vectors) {
        EXPECT_EQ(HVBase64::base64Encoding(bytesFromString(plain)), encoded);
        EXPECT_EQ(HVBase64::dataWithBase64EncodedString(encoded), bytesFromString(plain));
    }
    // Every byte value and the last two alphabet characters.
    Bytes all(256);
    // Fills the buffer with byte values 0 to 255 in order.
    for (int i = 0; i < 256; ++i)
        all[i] = std::uint8_t(i);
    const auto encoded = HVBase64::base64Encoding(all);
    // 256 bytes make 86 groups of three (the last one partial), which encode to 344 characters.
    EXPECT_EQ(encoded.size(), (256 + 2) / 3 * 4);
    EXPECT_EQ(encoded.substr(encoded.size() - 8), "/P3+/w=="); // as Python's base64 module writes it
    EXPECT_EQ(HVBase64::dataWithBase64EncodedString(encoded), all);
    // Two bytes chosen so that the output uses both "+" and "/", plus one "=" for the two-byte
    // tail.
    EXPECT_EQ(HVBase64::base64Encoding(Bytes {0xFB, 0xFF}), "+/8=");
}

TEST(HVBase64, DecoderIsLenientAboutLayoutAndStrictAboutCharacters)
{
    // Whitespace, line breaks and "=" are skipped wherever they appear, and missing final padding
    // is accepted. A last group of one character, any character outside the standard alphabet
    // (including non-ASCII bytes), or a missing input yields nullopt.
    const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
        {std::nullopt, std::nullopt},
        {"", ""},
        {"Zm9v\r\nYmFy", "foobar"},
        {"  Zm 9v\tYg == ", "foob"},
        {"Zm9vYg", "foob"},
        {"Zm9vYmE", "fooba"},
        {"Zg==Zg==", "f\x06`"},     // "=" in the middle is skipped, not an end: decodes as "ZgZg"
        {"====", ""},
        {"Zm9vY", std::nullopt},    // last group of one character
        {"Zm9v!", std::nullopt},
        {"Zm-9", std::nullopt},     // the URL-safe alphabet is not this one
        {"Zm9v\xC3\xA9", std::nullopt},
    };
    for (const auto& [text, plain] : cases) {
        auto decoded = HVBase64::dataWithBase64EncodedString(text);
        // A missing expectation means decoding must fail; otherwise the input is present and is
        // compared byte for byte.
        if (!plain) {
            EXPECT_EQ(decoded, std::nullopt) << text.value_or("(nothing)");
        } else {
            EXPECT_EQ(decoded, bytesFromString(*plain)) << *text;
        }
    }
}
