"""Relays what a client publishes on the fake's ingest to another RTMP server, as a publisher of
its own there: the service's ingest both answers its own commands (the recorder's among them) and
hands the broadcast on to where viewers play it. tools/run.sh has its channel "Live" relayed so to
nginx, which no recording command reaches.

The relay speaks the plain handshake, connect, createStream and publish under the name the client
published, then the client's audio, video and data messages with their own timestamps, in order.
Whatever the far side does, the client's own connection goes on as before, as the service's does
when a viewer's edge fails: the session's thread only puts messages into a bounded queue.

- Media that comes before the far side has accepted the publish waits in the queue.
- The queue is bounded (16 MiB): once the far side falls that far behind, whole messages are
  dropped up to the next video key frame, which starts the stream again (never a picture whose
  reference was dropped); sequence headers and metadata are kept.
- The connected socket has a send time-out (5 s without a byte taken): a far side that stops
  reading is a lost one. So is one that refuses, resets or closes.
- A lost far side is tried again with a bounded backoff (0.25 s doubling to 2 s); in between what
  comes is dropped. Once it publishes again, the relay sends the metadata and the sequence headers
  (AVC, AAC) again, then the client's messages from the next video key frame (audio with it). They
  keep the client's timestamps, which carry on from before; the headers sent again take the key
  frame's, so the new connection starts at that time and never goes back.
- Each episode (could not publish, lost, reconnected, dropping, sending again) is logged once and
  said in one line on the fake's standard error ("fake service: the relay to ..."), which
  tools/run.sh shows on its terminal.

Threads: the session's thread calls forward() and close(); one thread per relay ("rtmp-relay-N")
connects, publishes and writes; one more per connection ("rtmp-relay-read-N") reads what the far
side sends (acknowledged at its window; its chunk size honoured).
"""

import collections
import os
import queue
import socket
import struct
import sys
import threading
import time
import urllib.parse

from . import amf0
from .rtmp_wire import (ACKNOWLEDGEMENT, AUDIO, COMMAND_AMF0, DATA_AMF0, HANDSHAKE_SIZE, SET_CHUNK_SIZE, VIDEO,
                        WINDOW_ACK_SIZE, ChunkReader, ChunkWriter, Link, PeerClosed, ProtocolError, control_payload)

# Chunk streams as publishers commonly use them: protocol control, commands, data, audio, video.
CONTROL_CSID, COMMAND_CSID, DATA_CSID, AUDIO_CSID, VIDEO_CSID = 2, 3, 5, 4, 6
CHUNK_SIZE = 4096
# Ten seconds of a broadcast at a few Mbit/s: the far side's start on a loaded machine fits.
MAX_QUEUED_BYTES = 16 * 1024 * 1024
CONNECT_TIMEOUT = 10.0
# A far side that takes no byte for this long has stopped reading (a stopped process, a stalled
# link): long enough for a loaded machine's pauses, short enough for a viewer to get pictures again.
SEND_TIMEOUT = 5.0
BACKOFF_FIRST = 0.25
BACKOFF_MAX = 2.0
# A connection that ended sooner than this did not really work: the backoff goes on growing, so a
# far side that accepts and drops each publish is not hammered (nor the terminal filled).
STEADY_SECONDS = 10.0

# What the relay keeps of the stream to start a new connection with, in the order it sends them.
METADATA, VIDEO_HEADER, AUDIO_HEADER = "metadata", "video header", "audio header"
HEADERS = (METADATA, VIDEO_HEADER, AUDIO_HEADER)
KEY_FRAME, VIDEO_FRAME, AUDIO_FRAME, OTHER_DATA = "key frame", "video frame", "audio frame", "data"
_METADATA_NAMES = (b"\x02\x00\x0d@setDataFrame", b"\x02\x00\x0aonMetaData")


def role_of(kind, payload):
    """What a message is to the relay: a header kept for a new connection, a key frame a stream may
    start at, or a frame that needs what came before it."""
    if kind == VIDEO:
        if not payload:
            return VIDEO_FRAME
        first = payload[0]
        if first & 0x80:
            # The extended video header: frame type in bits 4-6, packet type in bits 0-3 (0 starts
            # a sequence).
            if first & 0x0F == 0:
                return VIDEO_HEADER
            return KEY_FRAME if (first >> 4) & 0x07 == 1 else VIDEO_FRAME
        codec = first & 0x0F
        if codec in (7, 12) and len(payload) > 1 and payload[1] == 0:  # AVC, HEVC sequence header
            return VIDEO_HEADER
        return KEY_FRAME if first >> 4 == 1 else VIDEO_FRAME
    if kind == AUDIO:
        if len(payload) > 1 and payload[0] >> 4 == 10 and payload[1] == 0:  # AAC sequence header
            return AUDIO_HEADER
        return AUDIO_FRAME
    if payload.startswith(_METADATA_NAMES):
        return METADATA
    return OTHER_DATA


def parse_target(url):
    """(host, port, application, tcUrl) of an rtmp:// URL with a host and an application."""
    parts = urllib.parse.urlsplit(url)
    if parts.scheme != "rtmp" or not parts.hostname:
        raise ValueError("not an rtmp:// URL with a host: %r" % url)
    application = url.split("://", 1)[1].split("/", 1)[1] if "/" in url.split("://", 1)[1] else ""
    if not application:
        raise ValueError("no application in %r" % url)
    return parts.hostname, parts.port or 1935, application, url


def say_on_stderr(text):
    """One line on the fake's standard error, which tools/run.sh shows on its terminal."""
    try:
        sys.stderr.write("fake service: %s\n" % text)
        sys.stderr.flush()
    except (OSError, ValueError):
        pass


def describe(error):
    return "%s: %s" % (type(error).__name__, error)


def megabytes(count):
    return "%.1f MB" % (count / 1e6)


class RtmpRelay:
    def __init__(self, url, name, log, index, say=say_on_stderr, queue_limit=MAX_QUEUED_BYTES,
                 send_timeout=SEND_TIMEOUT):
        self.host, self.port, self.application, self.tc_url = parse_target(url)
        self.name = name
        self.log = log  # log(event, **fields), the session's
        self.say = say
        self.index = index
        self.queue_limit = queue_limit
        self.send_timeout = send_timeout
        # Everything below the condition's lock is shared by the session's thread and the relay's.
        self.condition = threading.Condition()
        self.queue = collections.deque()  # (kind, timestamp, payload)
        self.queued_bytes = 0
        self.closed = False
        # The far side is not there: what comes is dropped (its headers remembered).
        self.lost = False
        # Messages are dropped up to the next key frame; with resend, the headers go first.
        self.skipping = False
        self.resend = False
        self.audio_floor = None  # after a resume: audio older than its key frame is dropped
        self.headers = {}  # role -> (kind, payload), the latest of each
        self.has_video = False
        self.dropped = 0
        self.dropped_bytes = 0
        self.forwarded = 0
        self.thread = threading.Thread(target=self._run, name="rtmp-relay-%d" % index, daemon=True)
        self.thread.start()

    # --- the session's side (never blocks on the far side) ---------------------------------

    def forward(self, message):
        """Queues one audio, video or data message of the client's for the far side, or drops it."""
        kind, timestamp, payload = message.type, message.timestamp, message.payload
        role = role_of(kind, payload)
        with self.condition:
            if self.closed:
                return
            if role in HEADERS:
                self.headers[role] = (kind, payload)
            if kind == VIDEO:
                self.has_video = True
            if self.lost:
                return
            if self.skipping:
                self._skip_or_resume(kind, timestamp, payload, role)
                return
            if role in HEADERS:
                self._append(kind, timestamp, payload)
                return
            if role == AUDIO_FRAME and self.audio_floor is not None:
                if timestamp < self.audio_floor:
                    return
                self.audio_floor = None
            if self.queued_bytes + len(payload) > self.queue_limit:
                queued = self.queued_bytes
                self.skipping = True
                self.dropped, self.dropped_bytes = 1, len(payload)
                self._episode("relay_dropping", "falls behind (%s waiting to be sent): drops what comes until the "
                              "next key frame" % megabytes(queued), queued_bytes=queued)
                return
            self._append(kind, timestamp, payload)

    def _skip_or_resume(self, kind, timestamp, payload, role):
        """While skipping: drops the message, or starts the stream again at a key frame (any audio
        frame when the stream has no video) that fits in the queue."""
        if role in HEADERS and not self.resend:
            self._append(kind, timestamp, payload)  # the far side must have the stream's newest
            return
        starts = role == KEY_FRAME or (role == AUDIO_FRAME and not self.has_video)
        if not starts or self.queued_bytes + len(payload) > self.queue_limit:
            if role not in HEADERS:
                self.dropped += 1
                self.dropped_bytes += len(payload)
            return
        if self.resend:
            # A new connection: its first messages carry the key frame's time. Its episode was
            # said when it connected.
            for header in HEADERS:
                if header in self.headers:
                    header_kind, header_payload = self.headers[header]
                    self._append(header_kind, timestamp, header_payload)
            self.log("relay_resumed", target=self.target(), after="reconnect", timestamp=timestamp)
        else:
            self._episode("relay_resumed", "sends again from a key frame, after dropping %d messages (%s)"
                          % (self.dropped, megabytes(self.dropped_bytes)), after="dropping",
                          dropped=self.dropped, dropped_bytes=self.dropped_bytes, timestamp=timestamp)
        self.skipping = self.resend = False
        self.audio_floor = timestamp
        self._append(kind, timestamp, payload)

    def _append(self, kind, timestamp, payload):
        self.queue.append((kind, timestamp, payload))
        self.queued_bytes += len(payload)
        self.condition.notify_all()

    def close(self):
        """Ends the relayed publication (the client stopped or went): what is queued is still sent."""
        with self.condition:
            self.closed = True
            self.condition.notify_all()

    def target(self):
        return "rtmp://%s:%d/%s" % (self.host, self.port, self.application)

    def _episode(self, event, text, **fields):
        self.log(event, target=self.target(), **fields)
        self.say("the relay to %s %s" % (self.target(), text))

    # --- the relay's own thread --------------------------------------------------------------

    def _run(self):
        delay = BACKOFF_FIRST
        published_once = False
        down_since = None  # when the far side was lost or first refused
        attempts = 0  # failed ones, since then
        while True:
            with self.condition:
                if self.closed and (self.lost or not self.queue):
                    break
            connection = None
            try:
                connection = _Connection(self)
                connection.publish()
            except (OSError, PeerClosed, ProtocolError, RelayRefused, ValueError) as error:
                if connection is not None:
                    connection.drop()
                self._lose()
                attempts += 1
                if down_since is None:
                    down_since = time.monotonic()
                    self._episode("relay_failed", "could not publish (%s): tries again every %g s at most"
                                  % (describe(error), BACKOFF_MAX), error=describe(error), forwarded=self.forwarded)
                if self._wait_closed(delay):
                    break
                delay = min(delay * 2, BACKOFF_MAX)
                continue
            started = time.monotonic()
            if not published_once:
                published_once = True
                self.log("relay_publishing", target=self.target(), name=self.name, stream_id=connection.stream_id,
                         attempts=attempts + 1)
                if down_since is not None:
                    self.say("the relay to %s publishes, after %d attempts" % (self.target(), attempts + 1))
            else:
                seconds = round(started - down_since, 3)
                self._episode("relay_reconnected", "is back after %.1f s (%d attempts): sends from the next key frame"
                              % (seconds, attempts + 1), seconds=seconds, attempts=attempts + 1,
                              stream_id=connection.stream_id)
            with self.condition:
                if self.lost:
                    self.lost = False
                    self.skipping = self.resend = True
            down_since = None
            attempts = 0
            try:
                self._pump(connection)
            except (OSError, PeerClosed, ProtocolError, SendTimedOut) as error:
                reason = connection.lost_reason or describe(error)
                connection.drop()
                self._lose()
                down_since = time.monotonic()
                self._episode("relay_lost", "lost its server (%s): tries again, then sends from the next key frame"
                              % reason, error=reason, forwarded=self.forwarded)
                if time.monotonic() - started >= STEADY_SECONDS:
                    delay = BACKOFF_FIRST
                if self._wait_closed(delay):
                    break
                delay = min(delay * 2, BACKOFF_MAX)
                continue
            # The client ended the publication and everything queued went.
            try:
                connection.unpublish()
            except OSError:
                pass
            connection.drop(gently=True)
            break
        self.log("relay_closed", target=self.target(), forwarded=self.forwarded)

    def _wait_closed(self, seconds):
        """Waits the backoff; True when the client ended the publication meanwhile."""
        deadline = time.monotonic() + seconds
        with self.condition:
            while not self.closed:
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self.condition.wait(left)
            return True

    def _lose(self):
        """The far side is gone: nothing queued is worth sending to the next one."""
        with self.condition:
            self.lost = True
            self.skipping = self.resend = True
            self.queue.clear()
            self.queued_bytes = 0

    def _pump(self, connection):
        """Sends the queue until the client ended and it is empty; raises when the far side is lost."""
        while True:
            with self.condition:
                while not self.queue and not self.closed and connection.lost_reason is None:
                    self.condition.wait()
                if connection.lost_reason is not None:
                    raise PeerClosed(connection.lost_reason)
                if not self.queue:
                    return
                kind, timestamp, payload = self.queue.popleft()
                self.queued_bytes -= len(payload)
            csid = {DATA_AMF0: DATA_CSID, AUDIO: AUDIO_CSID, VIDEO: VIDEO_CSID}.get(kind, DATA_CSID)
            connection.send(csid, kind, timestamp, payload)
            self.forwarded += 1


class _Connection:
    """One connection to the far side: its socket, its chunk writer and the thread reading it."""

    def __init__(self, relay):
        self.relay = relay
        self.link = None
        self.writer = None
        self.stream_id = None
        self.answers = queue.Queue()
        self.lost_reason = None  # set by the reading thread when the far side goes
        self.ending = False

    def publish(self):
        relay = self.relay
        sock = socket.create_connection((relay.host, relay.port), timeout=CONNECT_TIMEOUT)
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
        # answers below are waited for with a time-out of their own (_expect). Sending has its own
        # time-out in the kernel (SO_SNDTIMEO), which leaves reading blocking: a send that the far
        # side takes no byte of for that long fails (EAGAIN), and the far side counts as lost.
        sock.settimeout(None)
        seconds = int(relay.send_timeout)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDTIMEO,
                        struct.pack("ll", seconds, int((relay.send_timeout - seconds) * 1e6)))
        self.writer = ChunkWriter(self.link)
        self.writer.write(CONTROL_CSID, SET_CHUNK_SIZE, 0, 0, control_payload(SET_CHUNK_SIZE, CHUNK_SIZE),
                          new_chunk_size=CHUNK_SIZE)
        reader = threading.Thread(target=self._read, name="rtmp-relay-read-%d" % relay.index, daemon=True)
        reader.start()
        self._send_command("connect", 1, {"app": relay.application, "type": "nonprivate",
                                          "flashVer": "FMLE/3.0 (compatible; fake service relay)",
                                          "tcUrl": relay.tc_url}, [])
        self._expect("_result", 1, "connect")
        self._send_command("releaseStream", 2, None, [relay.name])
        self._send_command("FCPublish", 3, None, [relay.name])
        self._send_command("createStream", 4, None, [])
        values = self._expect("_result", 4, "createStream")
        if len(values) < 4 or not isinstance(values[3], (int, float)):
            raise RelayRefused("createStream answered without a stream id: %r" % (values,))
        self.stream_id = int(values[3])
        self._send_command("publish", 5, None, [relay.name, "live"], stream_id=self.stream_id)
        values = self._expect("onStatus", None, "publish")
        info = values[3] if len(values) > 3 and isinstance(values[3], dict) else {}
        if info.get("code") != "NetStream.Publish.Start":
            raise RelayRefused("publish answered %r" % (info.get("code"),))

    def send(self, csid, kind, timestamp, payload):
        try:
            self.writer.write(csid, kind, self.stream_id, timestamp, payload)
        except BlockingIOError:
            raise SendTimedOut("the far side took no byte for %g s: it stopped reading"
                               % self.relay.send_timeout) from None

    def unpublish(self):
        self.ending = True
        self._send_command("FCUnpublish", 0, None, [self.relay.name])
        self._send_command("deleteStream", 0, None, [self.stream_id])

    def drop(self, gently=False):
        """Ends the connection: an orderly close after an unpublish, a reset otherwise (what the
        far side still holds of a lost connection is no use to it)."""
        self.ending = True
        if self.link is not None:
            if gently:
                self.link.close()
            else:
                self.link.reset()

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
            if not self.ending:
                with self.relay.condition:
                    self.lost_reason = describe(error)
                    self.relay.condition.notify_all()
        finally:
            self.answers.put(None)

    def _send_command(self, name, txn, command_object, args, stream_id=0):
        payload = amf0.encode_all([name, txn, command_object] + list(args))
        self.writer.write(COMMAND_CSID, COMMAND_AMF0, stream_id, 0, payload)


class RelayRefused(Exception):
    pass


class SendTimedOut(Exception):
    pass
