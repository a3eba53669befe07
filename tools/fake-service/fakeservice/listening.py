"""Listening on the fixed loopback addresses the tests name.

A test run in another build tree on the same machine may hold the address for a while. A fake
that gave up at once would leave its test talking to the other run's fake (or peer), so the fake
waits until the address is free: that other run is the only one waiting on it, and the test's own
start time-out bounds the wait."""

import errno
import socket
import sys
import time


def when_free(make, stop_event=None, pause=0.05):
    """Returns make(), called again while it fails because the address is in use."""
    told = False
    while True:
        try:
            return make()
        except OSError as error:
            if error.errno != errno.EADDRINUSE or (stop_event is not None and stop_event.is_set()):
                raise
            if not told:
                print("fake: %s is in use by another process; waiting for it" % (error,), file=sys.stderr, flush=True)
                told = True
            time.sleep(pause)


def listener(host, port, backlog, stop_event=None):
    """A TCP socket listening on host:port, once that address is free."""
    def make():
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            sock.bind((host, port))
            sock.listen(backlog)
        except OSError:
            sock.close()
            raise
        return sock
    return when_free(make, stop_event)
