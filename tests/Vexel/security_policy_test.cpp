// Trust decisions over chains made by the openssl command line: a test CA with a server
// certificate for 127.0.0.1 / localhost, and an unrelated self-signed certificate for the same names.

#include "HVFramework/HVFoundation/HVLogHandler.h"
#include "HVFramework/HVFoundation/HVLogRecord.h"
#include "HVFramework/HVFoundation/HVLogger.h"
#include "Vexel/VXSecurityPolicy.h"
#include "platform/network/server_trust.h"
#include "tests/support/peers.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

using platform::Bytes;
using platform::ServerTrust;

namespace {

class RecordingHandler : public HVLogHandler {
    PLATFORM_OBJECT(RecordingHandler, HVLogHandler)
public:
    static std::shared_ptr<RecordingHandler> make() { return platform::makeObject<RecordingHandler>(); }
    void handleLogRecord(const HVLogRecordRef& record) override { messages.push_back(record->message()); }
    std::vector<std::string> messages;

private:
    RecordingHandler() = default;
};

Bytes derOf(const std::filesystem::path& pem)
{
    std::ifstream in(pem);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return platform::certificateFromPEM(text).value_or(Bytes());
}

class VXSecurityPolicyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const auto d = dir_.path().string();
        const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
        const std::string quiet = " 2>/dev/null";
        ASSERT_EQ(std::system(("openssl req -x509" + ec + "-keyout " + d + "/ca.key -out " + d +
                               "/ca.pem -days 2 -subj /CN=Tessarine-Test-CA" + quiet).c_str()), 0);
        ASSERT_EQ(std::system(("openssl req" + ec + "-keyout " + d + "/server.key -out " + d +
                               "/server.csr -subj /CN=localhost" + quiet).c_str()), 0);
        std::ofstream(dir_.path() / "ext.cnf") << "subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n";
        ASSERT_EQ(std::system(("openssl x509 -req -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " + d +
                               "/ca.key -CAcreateserial -out " + d + "/server.pem -days 2 -extfile " + d + "/ext.cnf" + quiet).c_str()), 0);
        ASSERT_EQ(std::system(("openssl req -x509" + ec + "-keyout " + d + "/self.key -out " + d +
                               "/self.pem -days 2 -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1" + quiet).c_str()), 0);
        ca_ = derOf(dir_.path() / "ca.pem");
        server_ = derOf(dir_.path() / "server.pem");
        self_ = derOf(dir_.path() / "self.pem");
        ASSERT_FALSE(ca_.empty());
        ASSERT_FALSE(server_.empty());
        ASSERT_FALSE(self_.empty());
    }

    std::shared_ptr<VXSecurityPolicy> policy(VXSSLPinningMode mode, std::optional<std::vector<Bytes>> pins = std::nullopt)
    {
        auto p = VXSecurityPolicy::policyWithPinningMode(mode, std::move(pins));
        p->setTrustedRootsFile((dir_.path() / "ca.pem").string());
        return p;
    }

    testing_support::TempDir dir_;
    Bytes ca_, server_, self_;
};

} // namespace

TEST_F(VXSecurityPolicyTest, Decisions)
{
    const ServerTrust signedChain{"localhost", {server_, ca_}, true, {}};
    const ServerTrust selfChain{"localhost", {self_}, false, {}};
    struct Case {
        const char* name;
        VXSSLPinningMode mode;
        std::optional<std::vector<Bytes>> pins;
        bool allowInvalid;
        bool validatesDomain;
        const ServerTrust& trust;
        std::optional<std::string> domain;
        bool accepted;
    };
    const Case cases[] = {
        {"default, right host", VXSSLPinningMode::None, {}, false, true, signedChain, "localhost", true},
        {"default, address", VXSSLPinningMode::None, {}, false, true, signedChain, "127.0.0.1", true},
        {"default, wrong host", VXSSLPinningMode::None, {}, false, true, signedChain, "example.org", false},
        {"default, wrong host not checked", VXSSLPinningMode::None, {}, false, false, signedChain, "example.org", true},
        {"default, no domain", VXSSLPinningMode::None, {}, false, true, signedChain, std::nullopt, true},
        {"default, self-signed", VXSSLPinningMode::None, {}, false, true, selfChain, "localhost", false},
        {"allow invalid, no domain", VXSSLPinningMode::None, {}, true, true, selfChain, std::nullopt, true},
        {"allow invalid, domain without pins", VXSSLPinningMode::None, {}, true, true, selfChain, "localhost", false},
        {"certificate pin on self-signed, allow invalid", VXSSLPinningMode::Certificate, std::vector<Bytes>{self_}, true, true,
         selfChain, "localhost", true},
        {"certificate pin on self-signed, strict", VXSSLPinningMode::Certificate, std::vector<Bytes>{self_}, false, true,
         selfChain, "localhost", false},
        {"certificate pin shares nothing", VXSSLPinningMode::Certificate, std::vector<Bytes>{self_}, true, false, signedChain,
         std::nullopt, false},
        {"certificate pin on the CA", VXSSLPinningMode::Certificate, std::vector<Bytes>{ca_}, false, true, signedChain,
         "localhost", true},
        {"certificate pin with wrong host", VXSSLPinningMode::Certificate, std::vector<Bytes>{ca_}, false, true, signedChain,
         "example.org", false},
        {"key pin on the CA", VXSSLPinningMode::PublicKey, std::vector<Bytes>{ca_}, false, true, signedChain, "localhost", true},
        {"key pin on another key", VXSSLPinningMode::PublicKey, std::vector<Bytes>{self_}, false, true, signedChain,
         "localhost", false},
        {"key pin on self-signed, allow invalid", VXSSLPinningMode::PublicKey, std::vector<Bytes>{self_}, true, false,
         selfChain, std::nullopt, true},
        {"key pin without pins", VXSSLPinningMode::PublicKey, std::nullopt, false, true, signedChain, "localhost", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = policy(c.mode, c.pins);
        p->setAllowInvalidCertificates(c.allowInvalid);
        p->setValidatesDomainName(c.validatesDomain);
        EXPECT_EQ(p->evaluateServerTrust(c.trust, c.domain), c.accepted);
    }
}

TEST_F(VXSecurityPolicyTest, SystemRootsDoNotKnowTheTestCA)
{
    auto p = VXSecurityPolicy::defaultPolicy();
    EXPECT_FALSE(p->evaluateServerTrust(ServerTrust{"localhost", {server_, ca_}, true, {}}, std::string("localhost")));
}

TEST_F(VXSecurityPolicyTest, PinsAreKeptOnceAndTheirKeysDerived)
{
    auto p = policy(VXSSLPinningMode::PublicKey);
    int notices = 0;
    auto observation = p->addObserver("pinnedPublicKeys", platform::KeyValueObservingOptions::New,
                                      [&](const std::string&, platform::Object&, const platform::KeyValueChange&) { ++notices; });
    p->setPinnedCertificates(std::vector{self_, ca_, self_, Bytes{1, 2, 3}});
    ASSERT_TRUE(p->pinnedCertificates());
    EXPECT_EQ(*p->pinnedCertificates(), (std::vector{self_, ca_, Bytes{1, 2, 3}}));
    ASSERT_TRUE(p->pinnedPublicKeys());
    EXPECT_EQ(*p->pinnedPublicKeys(), (std::vector{*platform::publicKeyOfCertificate(self_),
                                                   *platform::publicKeyOfCertificate(ca_)}));
    EXPECT_EQ(notices, 1);
    p->setPinnedCertificates(std::nullopt);
    EXPECT_FALSE(p->pinnedPublicKeys());
}

TEST_F(VXSecurityPolicyTest, CertificatesOfADirectoryInNameOrder)
{
    std::ofstream(dir_.path() / "b.cer", std::ios::binary).write(reinterpret_cast<const char*>(ca_.data()), ca_.size());
    std::ofstream(dir_.path() / "a.cer", std::ios::binary).write(reinterpret_cast<const char*>(self_.data()), self_.size());
    EXPECT_EQ(VXSecurityPolicy::certificatesInBundle(dir_.path()), (std::vector{self_, ca_}));
}

TEST_F(VXSecurityPolicyTest, DomainCheckOfSelfSignedServersWithoutPinsIsRefusedAndLogged)
{
    auto handler = RecordingHandler::make();
    HVLogger::defaultLogger()->registerHandler(handler);
    auto p = policy(VXSSLPinningMode::None);
    p->setAllowInvalidCertificates(true);
    EXPECT_FALSE(p->evaluateServerTrust(ServerTrust{"localhost", {self_}, false, {}}, std::string("localhost")));
    // Without a domain nothing is said.
    EXPECT_TRUE(p->evaluateServerTrust(ServerTrust{"localhost", {self_}, false, {}}));
    HVLogger::defaultLogger()->deregistreHandler(handler);
    EXPECT_EQ(handler->messages,
              std::vector<std::string>{"In order to validate a domain name for self signed certificates, you MUST use pinning."});
}
