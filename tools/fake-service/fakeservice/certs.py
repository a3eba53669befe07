"""A test certificate authority and a server certificate for the fake's HTTPS side, made at start-up
with the openssl command line into the run folder. Tests trust the CA file the ready file names;
nothing disables verification."""

import os
import subprocess


def _openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def make_certificates(folder, hosts, names=()):
    """Writes ca.pem, ca.key, server.pem and server.key into folder; returns their paths.

    hosts are IP addresses and names DNS names the server certificate is valid for.
    """
    os.makedirs(folder, exist_ok=True)
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    _openssl("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "3",
             "-subj", "/CN=Tessarine fake service test CA",
             "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=folder)
    _openssl("req", *ec, "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=%s" % (hosts[0] if hosts else "localhost"),
             cwd=folder)
    alt = ["IP:%s" % host for host in hosts] + ["DNS:%s" % name for name in ("localhost", *names)]
    with open(os.path.join(folder, "server.ext"), "w", encoding="utf-8") as handle:
        handle.write("basicConstraints=CA:FALSE\n"
                     "keyUsage=critical,digitalSignature,keyEncipherment\n"
                     "extendedKeyUsage=serverAuth\n"
                     "subjectAltName=%s\n" % ",".join(alt))
    _openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
             "-out", "server.pem", "-days", "3", "-extfile", "server.ext", cwd=folder)
    return {name: os.path.join(folder, name) for name in ("ca.pem", "ca.key", "server.pem", "server.key")}
