"""Relays what a client publishes on the fake's ingest to another RTMP server, as a publisher of
its own there: the service's ingest both answers its own commands (the recorder's among them) and
hands the broadcast on to where viewers play it. tools/run.sh has its channel "Live" relayed so to
nginx, which no recording command reaches.

The relay speaks the plain handshake, connect, createStream and publish under the name the client
published, then the client's audio, video and data messages with their own timestamps, in order.
Media that comes before the far side has accepted the publish waits in a bounded queue; once the
queue is full, or the far side refused or went away, the relay drops what comes and logs it once:
the client's own connection goes on as before, as the service's does when a viewer's edge fails.

Threads: the session's thread calls forward() and close(); one thread per relay ("rtmp-relay-N")
connects, publishes and writes; one more ("rtmp-relay-read-N") reads what the far side sends
(acknowledged at its window; its chunk size honoured).
"""

import os
import queue
import socket
import struct
import threading
import urllib.parse

from . import amf0
from .rtmp_wire import (ACKNOWLEDGEMENT, COMMAND_AMF0, DATA_AMF0, HANDSHAKE_SIZE, SET_CHUNK_SIZE, WINDOW_ACK_SIZE,
                        ChunkReader, ChunkWriter, Link, PeerClosed, ProtocolError, control_payload)

# Chunk streams as publishers commonly use them: protocol control, commands, data, audio, video.
CONTROL_CSID, COMMAND_CSID, DATA_CSID, AUDIO_CSID, VIDEO_CSID = 2, 3, 5, 4, 6
CHUNK_SIZE = 4096
# Ten seconds of a broadcast at a few Mbit/s: the far side's start on a loaded machine fits.
MAX_QUEUED_BYTES = 16 * 1024 * 1024
CONNECT_TIMEOUT = 10.0


def parse_target(url):
    """(host, port, application, tcUrl) of an rtmp:// URL with a host and an application."""
    parts = urllib.parse.urlsplit(url)
    if parts.scheme != "rtmp" or not parts.hostname:
        raise ValueError("not an rtmp:// URL with a host: %r" % url)
    application = url.split("://", 1)[1].split("/", 1)[1] if "/" in url.split("://", 1)[1] else ""
    if not application:
        raise ValueError("no application in %r" % url)
    return parts.hostname, parts.port or 1935, application, url


class RtmpRelay:
    def __init__(self, url, name, log, index):
        self.host, self.port, self.application, self.tc_url = parse_target(url)
        self.name = name
        self.log = log  # log(event, **fields), the session's
        self.index = index
        self.queue = queue.Queue()
        self.queued_bytes = 0
        self.queued_lock = threading.Lock()
        self.failed = threading.Event()
        self.dropping_logged = False
        self.closed = threading.Event()
        self.link = None
        self.writer = None
        self.published = threading.Event()
        self.stream_id = None
        self.forwarded = 0
        self.thread = threading.Thread(target=self._run, name="rtmp-relay-%d" % index, daemon=True)
        self.thread.start()

    # --- the session's side --------------------------------------------------------------

    def forward(self, message):
        """Queues one audio, video or data message of the client's for the far side."""
        if self.failed.is_set() or self.closed.is_set():
            return
        with self.queued_lock:
            if self.queued_bytes + len(message.payload) > MAX_QUEUED_BYTES:
                if not self.dropping_logged:
                    self.dropping_logged = True
                    self.log("relay_dropping", target=self.target(), queued_bytes=self.queued_bytes)
                return
            self.queued_bytes += len(message.payload)
        self.queue.put((message.type, message.timestamp, message.payload))

    def close(self):
        """Ends the relayed publication (the client stopped or went): what is queued is still sent."""
        if not self.closed.is_set():
            self.closed.set()
            self.queue.put(None)

    def target(self):
        return "rtmp://%s:%d/%s" % (self.host, self.port, self.application)

    # --- the relay's own threads -----------------------------------------------------------

    def _run(self):
        try:
            self._connect_and_publish()
            self.published.set()
            self.log("relay_publishing", target=self.target(), name=self.name, stream_id=self.stream_id)
            while True:
                item = self.queue.get()
                if item is None:
                    break
                kind, timestamp, payload = item
                with self.queued_lock:
                    self.queued_bytes -= len(payload)
                csid = {DATA_AMF0: DATA_CSID, 8: AUDIO_CSID, 9: VIDEO_CSID}.get(kind, DATA_CSID)
                self.writer.write(csid, kind, self.stream_id, timestamp, payload)
                self.forwarded += 1
            self._send_command("FCUnpublish", 0, None, [self.name])
            self._send_command("deleteStream", 0, None, [self.stream_id])
            self.log("relay_closed", target=self.target(), forwarded=self.forwarded)
        except (OSError, PeerClosed, ProtocolError, RelayRefused, ValueError) as error:
            if self.failed.is_set():
                return  # the reading thread has said why
            self.failed.set()
            self.log("relay_failed", target=self.target(), error="%s: %s" % (type(error).__name__, error),
                     forwarded=self.forwarded)
        finally:
            if self.link is not None:
                self.link.close()

    def _connect_and_publish(self):
        sock = socket.create_connection((self.host, self.port), timeout=CONNECT_TIMEOUT)
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.link = Link(sock)
        c1 = bytes(8) + os.urandom(HANDSHAKE_SIZE - 8)
        self.link.send(b"\x03" + c1)
        self.link.recv_exact(1)
        s1 = self.link.recv_exact(HANDSHAKE_SIZE)
        self.link.recv_exact(HANDSHAKE_SIZE)
        self.link.send(s1)
        # From here on the reading thread waits for whatever the far side sends, for as long as the
        # publication lasts: a time-out there would end the relay at the first quiet spell. The
        # answers below are waited for with a time-out of their own (_expect).
        self.link.sock.settimeout(None)
        self.writer = ChunkWriter(self.link)
        self.writer.write(CONTROL_CSID, SET_CHUNK_SIZE, 0, 0, control_payload(SET_CHUNK_SIZE, CHUNK_SIZE),
                          new_chunk_size=CHUNK_SIZE)
        self.answers = queue.Queue()
        reader = threading.Thread(target=self._read, name="rtmp-relay-read-%d" % self.index, daemon=True)
        reader.start()
        self._send_command("connect", 1, {"app": self.application, "type": "nonprivate",
                                          "flashVer": "FMLE/3.0 (compatible; fake service relay)",
                                          "tcUrl": self.tc_url}, [])
        self._expect("_result", 1, "connect")
        self._send_command("releaseStream", 2, None, [self.name])
        self._send_command("FCPublish", 3, None, [self.name])
        self._send_command("createStream", 4, None, [])
        values = self._expect("_result", 4, "createStream")
        if len(values) < 4 or not isinstance(values[3], (int, float)):
            raise RelayRefused("createStream answered without a stream id: %r" % (values,))
        self.stream_id = int(values[3])
        self._send_command("publish", 5, None, [self.name, "live"], stream_id=self.stream_id)
        values = self._expect("onStatus", None, "publish")
        info = values[3] if len(values) > 3 and isinstance(values[3], dict) else {}
        if info.get("code") != "NetStream.Publish.Start":
            raise RelayRefused("publish answered %r" % (info.get("code"),))

    def _expect(self, name, txn, what):
        """The next command answer of that name (and transaction) from the far side; an _error to
        the same transaction refuses."""
        while True:
            try:
                values = self.answers.get(timeout=CONNECT_TIMEOUT)
            except queue.Empty:
                raise RelayRefused("no answer to %s within %d s" % (what, CONNECT_TIMEOUT)) from None
            if values is None:
                raise PeerClosed("the far side closed before it answered %s" % what)
            if values[0] == "_error" and (txn is None or values[1] == txn):
                raise RelayRefused("%s refused: %r" % (what, amf0.plain(values[3:])))
            if values[0] == name and (txn is None or values[1] == txn):
                return values

    def _read(self):
        reader = ChunkReader(self.link)
        window = None
        acknowledged = 0
        try:
            while True:
                message = reader.read_message()
                if message.type == SET_CHUNK_SIZE and len(message.payload) >= 4:
                    reader.chunk_size = struct.unpack(">I", message.payload[:4])[0] & 0x7FFFFFFF or reader.chunk_size
                elif message.type == WINDOW_ACK_SIZE and len(message.payload) >= 4:
                    window = struct.unpack(">I", message.payload[:4])[0]
                elif message.type == COMMAND_AMF0:
                    values, _, error = amf0.decode_all(message.payload)
                    if not error and values and isinstance(values[0], str):
                        self.answers.put(values)
                if window and self.link.bytes_read - acknowledged >= window:
                    acknowledged = self.link.bytes_read
                    self.writer.write(CONTROL_CSID, ACKNOWLEDGEMENT, 0, 0,
                                      control_payload(ACKNOWLEDGEMENT, acknowledged & 0xFFFFFFFF))
        except (OSError, PeerClosed, ProtocolError) as error:
            if not self.closed.is_set() and self.published.is_set():
                # The far side went while the client still publishes: what comes is dropped.
                self.failed.set()
                self.log("relay_failed", target=self.target(), error="%s: %s" % (type(error).__name__, error),
                         forwarded=self.forwarded)
        finally:
            self.answers.put(None)

    def _send_command(self, name, txn, command_object, args, stream_id=0):
        payload = amf0.encode_all([name, txn, command_object] + list(args))
        self.writer.write(COMMAND_CSID, COMMAND_AMF0, stream_id, 0, payload)


class RelayRefused(Exception):
    pass
