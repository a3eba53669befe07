/*
 * Starts the Python peer script as a child process on a free loopback port, then waits up to 20
 * seconds for that port to accept connections. Given a directory, it first makes a test CA and
 * server certificate with the openssl command line, passes the server's certificate and key to the
 * script, and switches the scheme to https. url() builds addresses from the port and scheme that
 * start() set, so it only holds after start().
 */
#pragma once
// The loopback HTTP(S) peer of the HTTP library's tests (vexel_peer.py), started per fixture.

#include "tests/support/peers.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

class VexelPeer {
public:
    // With a directory, serves HTTPS with a test CA made there by the openssl command line
    // (ca.pem, and a server certificate for 127.0.0.1 and localhost).
    bool start(const std::filesystem::path& tlsDirectory = {})
    {
        port_ = testing_support::freeLoopbackPort();
        std::vector<std::string> argv = {testing_support::python(), VEXEL_PEER_SCRIPT, "--port", std::to_string(port_)};
        if (!tlsDirectory.empty()) {
            // If any openssl step fails, start returns before launching the process, and the
            // scheme stays "http".
            if (!makeCertificates(tlsDirectory))
                return false;
            argv.insert(argv.end(), {"--cert", (tlsDirectory / "server.pem").string(), "--key",
                                     (tlsDirectory / "server.key").string()});
            scheme_ = "https";
        }
        if (!process_.start(argv, testing_support::binaryDir() / "vexel_peer.log"))
            return false;
        // Gives false when nothing listens on the port within 20 seconds, even though the process
        // was launched.
        return testing_support::waitForPort("127.0.0.1", port_, std::chrono::seconds(20));
    }

    std::string url(const std::string& path) const { return scheme_ + "://127.0.0.1:" + std::to_string(port_) + path; }
    int port() const { return port_; }

    static bool makeCertificates(const std::filesystem::path& dir)
    {
        const auto d = dir.string();
        const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
        const std::string quiet = " 2>/dev/null";
        std::ofstream(dir / "ext.cnf") << "subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n";
        // The three commands are chained with &&, so the first nonzero exit stops the rest: a
        // self-signed CA, then a server key and request, then the request signed by the CA with
        // ext.cnf's names, each valid for two days.
        return std::system(("openssl req -x509" + ec + "-keyout " + d + "/ca.key -out " + d +
                            "/ca.pem -days 2 -subj /CN=Tessarine-Test-CA" + quiet).c_str()) == 0 &&
               std::system(("openssl req" + ec + "-keyout " + d + "/server.key -out " + d + "/server.csr -subj /CN=localhost" +
                            quiet).c_str()) == 0 &&
               std::system(("openssl x509 -req -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " + d +
                            "/ca.key -CAcreateserial -out " + d + "/server.pem -days 2 -extfile " + d + "/ext.cnf" + quiet)
                               .c_str()) == 0;
    }

private:
    testing_support::ChildProcess process_;
    int port_ = 0;
    std::string scheme_ = "http";
};
