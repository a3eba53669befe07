#!/usr/bin/env python3
"""The streaming service's fake, for tests: see README.md next to this file."""

import argparse
import ctypes
import json
import os
import signal
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from fakeservice import script as scripts  # noqa: E402
from fakeservice.certs import make_certificates  # noqa: E402
from fakeservice.control import ControlServer  # noqa: E402
from fakeservice.eventlog import EventLog  # noqa: E402
from fakeservice.http_server import HttpSide  # noqa: E402
from fakeservice.irc_server import IrcServer  # noqa: E402
from fakeservice.rtmp_server import RtmpServer  # noqa: E402

LOOPBACK_PREFIX = "127."


def has_way_out():
    """Whether this network namespace has a default route (IPv4 or IPv6): a way to other machines."""
    for table, default in (("/proc/self/net/route", "00000000"), ("/proc/self/net/ipv6_route", "0" * 32)):
        try:
            with open(table, encoding="ascii") as handle:
                lines = handle.read().splitlines()
        except OSError:
            return True
        for line in lines:
            fields = line.split()
            if table.endswith("/route") and len(fields) > 7 and fields[1] == default and fields[7] == "00000000":
                return True
            if table.endswith("ipv6_route") and len(fields) > 9 and fields[0] == default and fields[1] == "00" \
                    and fields[9] != "lo":
                return True
    return False


def parse_address(text, default_port):
    host, _, port = text.rpartition(":")
    if not host:
        host, port = text, default_port
    return host, int(port)


def check_addresses(options, parser):
    """Loopback only, unless the test says the fake runs in a network namespace of its own and that
    namespace indeed has no way out: then the namespace's addresses reach nobody but the test."""
    for flag in ("rtmp", "https", "http", "irc", "control"):
        address = getattr(options, flag)
        if not address or address[0].startswith(LOOPBACK_PREFIX):
            continue
        if not options.private_network:
            parser.error("argument --%s: the fake binds loopback addresses only (127.0.0.0/8), not %s" % (flag, address[0]))
        if has_way_out():
            parser.error("argument --%s: --private-network, but this network namespace has a default route" % flag)


def die_with_parent():
    """Asks the kernel to send SIGTERM when the parent goes away (a crashed test leaves no fake)."""
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        PR_SET_PDEATHSIG = 1
        libc.prctl(PR_SET_PDEATHSIG, signal.SIGTERM, 0, 0, 0)
    except (OSError, AttributeError):
        pass


def write_ready_file(path, content):
    temporary = path + ".tmp"
    with open(temporary, "w", encoding="utf-8") as handle:
        json.dump(content, handle)
    os.replace(temporary, path)


def main(argv=None):
    parser = argparse.ArgumentParser(description="The streaming service's fake (loopback only).")
    parser.add_argument("--rtmp", metavar="HOST[:PORT]", type=lambda text: parse_address(text, 1935), help="serve the RTMP ingest here (port 0 = any free port)")
    parser.add_argument("--https", metavar="HOST[:PORT]", type=lambda text: parse_address(text, 443),
                        help="serve the HTTPS endpoints here, with a test CA made at start-up")
    parser.add_argument("--http", metavar="HOST[:PORT]", type=lambda text: parse_address(text, 80),
                        help="serve the same endpoints over plain HTTP here")
    parser.add_argument("--irc", metavar="HOST[:PORT]", type=lambda text: parse_address(text, 6667),
                        help="serve the chat (IRC in the service's dialect) here")
    parser.add_argument("--control", metavar="HOST[:PORT]", type=lambda text: parse_address(text, 0),
                        default=("127.0.0.1", 0), help="control port for tests (default: any free loopback port)")
    parser.add_argument("--script", metavar="FILE", help="behaviour script (JSON)")
    parser.add_argument("--script-json", metavar="TEXT", help="behaviour script given inline, merged over --script")
    parser.add_argument("--log", metavar="FILE", required=True, help="received-events log (JSON lines)")
    parser.add_argument("--ready-file", metavar="FILE", help="written (atomically) once every side listens")
    parser.add_argument("--run-dir", metavar="DIR", help="folder for generated files (certificates, ...)")
    parser.add_argument("--flv", metavar="FILE",
                        help="write published media here (relative to the run folder); {conn} = connection number")
    parser.add_argument("--max-seconds", type=float, default=300, help="lifetime before stopping by itself")
    parser.add_argument("--private-network", action="store_true",
                        help="the fake runs in a network namespace of the test's own, without a default route: "
                             "it may bind that namespace's addresses")
    options = parser.parse_args(argv)
    check_addresses(options, parser)

    die_with_parent()
    parent = os.getppid()
    stop = threading.Event()
    # A signal only marks itself: its handler runs on the main thread between two steps of
    # whatever that thread does, and the main thread spends its time inside stop.wait(), holding
    # the event's own lock now and then. stop.set() from the handler would wait for that lock for
    # ever (the fake then outlived its test, holding the test runner's output pipe). The loop below
    # sets the event.
    signalled = []
    signal.signal(signal.SIGTERM, lambda *_: signalled.append(True))
    signal.signal(signal.SIGINT, lambda *_: signalled.append(True))

    script = scripts.load(options.script, options.script_json)
    log = EventLog(options.log)
    run_dir = options.run_dir or os.path.dirname(os.path.abspath(options.log))
    os.makedirs(run_dir, exist_ok=True)
    ready = {"pid": os.getpid(), "run_dir": run_dir}
    servers = []
    control = ControlServer(options.control[0], options.control[1], log, stop)
    servers.append(control)
    ready["control"] = {"host": control.address[0], "port": control.address[1]}

    if options.rtmp:
        host, port = options.rtmp
        flv = options.flv or (script.get("rtmp") or {}).get("flv")
        flv_path = os.path.join(run_dir, flv) if flv else None
        rtmp = RtmpServer(host, port, script, log, flv_path=flv_path, stop_event=stop)
        rtmp.start()
        servers.append(rtmp)
        control.add_side("rtmp", rtmp)
        ready["rtmp"] = {"host": rtmp.address[0], "port": rtmp.address[1]}

    if options.irc:
        host, port = options.irc
        irc = IrcServer(host, port, script, log, stop)
        irc.start()
        servers.append(irc)
        control.add_side("irc", irc)
        ready["irc"] = {"host": irc.address[0], "port": irc.address[1]}

    for flag, tls in (("https", True), ("http", False)):
        address = getattr(options, flag)
        if not address:
            continue
        host, port = address
        tls_files = None
        if tls:
            names = (script.get("https") or {}).get("names") or []
            tls_files = make_certificates(os.path.join(run_dir, "tls"), sorted({host, "127.0.0.1"}), names)
        side = HttpSide(host, port, script, log, stop, tls_files=tls_files, side_name=flag)
        side.start()
        servers.append(side)
        control.add_side(flag, side)
        ready[flag] = {"host": side.address[0], "port": side.address[1],
                       "url": "%s://%s:%d" % (flag, side.address[0], side.address[1])}
        if tls:
            ready[flag]["ca"] = tls_files["ca.pem"]

    control.start()
    log.write("fake", "ready", **{k: v for k, v in ready.items() if k != "pid"})
    if options.ready_file:
        write_ready_file(options.ready_file, ready)

    deadline = time.monotonic() + options.max_seconds
    reason = "signal"
    while not stop.wait(0.2):
        if signalled:
            break
        if time.monotonic() >= deadline:
            reason = "lifetime over"
            break
        if os.getppid() != parent:
            reason = "parent gone"
            break
    stop.set()
    for server in servers:
        server.close()
    log.write("fake", "stopped", reason=reason)
    log.close()
    # Connection threads may sit in blocking reads; the process ends without waiting for them.
    os._exit(0)


if __name__ == "__main__":
    main()
