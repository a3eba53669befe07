"""RTMP on the wire: the plain handshake, chunk stream reading and chunk writing.

Written from the protocol's published description, independently of the program's own RTMP code,
so that a fault shared by both sides cannot hide.
"""

import os
import socket
import struct
import threading
import time

HANDSHAKE_SIZE = 1536
EXTENDED = 0xFFFFFF

SET_CHUNK_SIZE, ABORT, ACKNOWLEDGEMENT, USER_CONTROL, WINDOW_ACK_SIZE, SET_PEER_BANDWIDTH = 1, 2, 3, 4, 5, 6
AUDIO, VIDEO, DATA_AMF3, SHARED_OBJECT_AMF3, COMMAND_AMF3, DATA_AMF0, SHARED_OBJECT_AMF0, COMMAND_AMF0, \
    AGGREGATE = 8, 9, 15, 16, 17, 18, 19, 20, 22

# A message longer than this is not something an ingest accepts; it guards the fake's memory.
MAX_MESSAGE_LENGTH = 8 * 1024 * 1024


class PeerClosed(Exception):
    pass


class ProtocolError(Exception):
    pass


class Link:
    """A connected socket with exact reads, serialised writes, byte counts and scripted slowness."""

    def __init__(self, sock):
        self.sock = sock
        self.bytes_read = 0
        self.bytes_written = 0
        self.write_lock = threading.Lock()
        self.slow_read = None  # (bytes per read, pause in seconds)
        self.writes_blocked = threading.Event()

    def recv_exact(self, n):
        parts = []
        left = n
        while left > 0:
            want = left
            if self.slow_read:
                want = min(want, self.slow_read[0])
                time.sleep(self.slow_read[1])
            data = self.sock.recv(want)
            if not data:
                raise PeerClosed("peer closed the connection")
            parts.append(data)
            left -= len(data)
            self.bytes_read += len(data)
        return b"".join(parts)

    def send(self, data):
        if self.writes_blocked.is_set():
            return False
        with self.write_lock:
            self.sock.sendall(data)
            self.bytes_written += len(data)
        return True

    def reset(self):
        """Closes with a TCP reset instead of an orderly FIN."""
        try:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            # Wakes a thread blocked reading without sending a FIN; the close then sends the reset.
            self.sock.shutdown(socket.SHUT_RD)
        except OSError:
            pass
        try:
            self.sock.close()
        except OSError:
            pass

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        try:
            self.sock.close()
        except OSError:
            pass


# --- handshake ----------------------------------------------------------------------------------

def describe_c1(c1):
    """What the log records of a client's C1: its time, its zero/version field and a digest hint.

    A digest-style C1 carries a non-zero version in bytes 4..7; the service accepts it without
    verifying the digest.
    """
    time_field, version_field = struct.unpack(">II", c1[:8])
    return {"c1_time": time_field, "c1_version": "%08x" % version_field, "c1_digest_style": version_field != 0}


def server_handshake(link, mode="normal", s0_version=3, send=None):
    """Runs the server side of the plain handshake; returns what the log records of it.

    mode "zeros" sends an S1 of zeros (and S2 echoing C1); "bad_echo" sends an S2 that does not echo
    C1; the caller handles the modes that stall or drop the connection. send (default link.send)
    writes S0, S1 and S2, e.g. slowly.
    """
    c0 = link.recv_exact(1)[0]
    c1 = link.recv_exact(HANDSHAKE_SIZE)
    info = {"c0_version": c0}
    info.update(describe_c1(c1))
    if mode == "zeros":
        s1 = bytes(HANDSHAKE_SIZE)
    else:
        s1 = struct.pack(">II", int(time.monotonic() * 1000) & 0xFFFFFFFF, 0) + os.urandom(HANDSHAKE_SIZE - 8)
    s2 = c1 if mode != "bad_echo" else os.urandom(HANDSHAKE_SIZE)
    (send or link.send)(bytes([s0_version]) + s1 + s2)
    c2 = link.recv_exact(HANDSHAKE_SIZE)
    info["c2_echoes_s1"] = c2 == s1
    return info


# --- reading ------------------------------------------------------------------------------------

class _ChunkStreamState:
    __slots__ = ("timestamp", "delta", "length", "type", "stream_id", "extended", "payload", "remaining",
                 "first_fmt", "seen")

    def __init__(self):
        self.timestamp = 0
        self.delta = 0
        self.length = 0
        self.type = 0
        self.stream_id = 0
        self.extended = False
        self.payload = None
        self.remaining = 0
        self.first_fmt = 0
        self.seen = False


class Message:
    __slots__ = ("chunk_stream_id", "type", "stream_id", "timestamp", "payload", "fmt", "extended_timestamp")

    def __init__(self, chunk_stream_id, type_, stream_id, timestamp, payload, fmt, extended):
        self.chunk_stream_id = chunk_stream_id
        self.type = type_
        self.stream_id = stream_id
        self.timestamp = timestamp
        self.payload = payload
        self.fmt = fmt
        self.extended_timestamp = extended


class ChunkReader:
    """Reassembles messages from chunks of any basic-header form and any header format."""

    def __init__(self, link):
        self.link = link
        self.chunk_size = 128
        self.streams = {}

    def abort(self, csid):
        """Drops the half-received message of a chunk stream; returns how many bytes it had."""
        state = self.streams.get(csid)
        if state is None or state.remaining == 0:
            return 0
        received = len(state.payload or b"")
        state.payload = None
        state.remaining = 0
        return received

    def read_message(self):
        """Reads chunks until one message is complete and returns it."""
        while True:
            message = self._read_chunk()
            if message is not None:
                return message

    def _read_chunk(self):
        link = self.link
        first = link.recv_exact(1)[0]
        fmt = first >> 6
        csid = first & 0x3F
        if csid == 0:
            csid = 64 + link.recv_exact(1)[0]
        elif csid == 1:
            low, high = link.recv_exact(2)
            csid = 64 + low + high * 256
        state = self.streams.get(csid)
        if state is None:
            state = self.streams[csid] = _ChunkStreamState()
        if state.remaining > 0 and fmt != 3:
            raise ProtocolError("format %d header on chunk stream %d while a message is half received"
                                % (fmt, csid))
        if fmt == 0:
            header = link.recv_exact(11)
            field = int.from_bytes(header[0:3], "big")
            state.length = int.from_bytes(header[3:6], "big")
            state.type = header[6]
            state.stream_id = struct.unpack("<I", header[7:11])[0]
        elif fmt == 1:
            header = link.recv_exact(7)
            field = int.from_bytes(header[0:3], "big")
            state.length = int.from_bytes(header[3:6], "big")
            state.type = header[6]
        elif fmt == 2:
            field = int.from_bytes(link.recv_exact(3), "big")
        if fmt != 3:
            state.extended = field == EXTENDED
            if state.extended:
                field = struct.unpack(">I", link.recv_exact(4))[0]
            if fmt == 0:
                state.timestamp = field
            else:
                state.timestamp = (state.timestamp + field) & 0xFFFFFFFF
            state.delta = field
            state.seen = True
        elif state.extended:
            # The extended timestamp repeats on format-3 chunks after a header that needed it.
            link.recv_exact(4)
        if state.remaining == 0:
            if fmt == 3:
                state.timestamp = (state.timestamp + state.delta) & 0xFFFFFFFF if state.seen else 0
            if state.length > MAX_MESSAGE_LENGTH:
                raise ProtocolError("message of %d bytes on chunk stream %d" % (state.length, csid))
            state.payload = bytearray()
            state.remaining = state.length
            state.first_fmt = fmt
        piece = min(state.remaining, self.chunk_size)
        if piece:
            state.payload += link.recv_exact(piece)
            state.remaining -= piece
        if state.remaining == 0:
            message = Message(csid, state.type, state.stream_id, state.timestamp, bytes(state.payload),
                              state.first_fmt, state.extended)
            state.payload = None
            return message
        return None


# --- writing ------------------------------------------------------------------------------------

def basic_header(fmt, csid):
    if csid < 2 or csid > 65599:
        raise ValueError("chunk stream id %d cannot be written" % csid)
    if csid < 64:
        return bytes([(fmt << 6) | csid])
    if csid < 320:
        return bytes([fmt << 6, csid - 64])
    value = csid - 64
    return bytes([(fmt << 6) | 1, value & 0xFF, value >> 8])


class ChunkWriter:
    """Splits messages into chunks; compresses headers against the last message on each chunk stream
    when asked, and writes timestamps from 0xFFFFFF on in the extended form (repeated on every
    continuation chunk)."""

    def __init__(self, link, compress_headers=True):
        self.link = link
        self.chunk_size = 128
        self.compress_headers = compress_headers
        self.last = {}  # csid -> (timestamp, delta, length, type, stream id)
        self.lock = threading.Lock()

    def encode(self, csid, type_, stream_id, timestamp, payload):
        return b"".join(self.encode_chunks(csid, type_, stream_id, timestamp, payload))

    def write_interleaved(self, messages):
        """Writes messages (csid, type, stream id, timestamp, payload) on distinct chunk streams
        with their chunks taken in turn, so each arrives while the others are half received."""
        with self.lock:
            queues = [self.encode_chunks(*message) for message in messages]
            data = bytearray()
            while any(queues):
                for queue in queues:
                    if queue:
                        data += queue.pop(0)
            return self.link.send(bytes(data))

    def encode_chunks(self, csid, type_, stream_id, timestamp, payload):
        timestamp &= 0xFFFFFFFF
        previous = self.last.get(csid)
        fmt = 0
        field = timestamp
        delta = timestamp
        if self.compress_headers and previous is not None and previous[4] == stream_id \
                and timestamp >= previous[0]:
            delta = timestamp - previous[0]
            if previous[2] == len(payload) and previous[3] == type_:
                fmt = 3 if delta == previous[1] else 2
            else:
                fmt = 1
            field = delta
        self.last[csid] = (timestamp, delta, len(payload), type_, stream_id)
        extended = field >= EXTENDED if fmt != 3 else False
        if fmt == 3:
            # A new message on format 3 repeats the previous header, its extended field included.
            extended = previous[1] >= EXTENDED
        out = bytearray(basic_header(fmt, csid))
        if fmt <= 2:
            out += (EXTENDED if extended else field).to_bytes(3, "big")
        if fmt <= 1:
            out += len(payload).to_bytes(3, "big") + bytes([type_])
        if fmt == 0:
            out += struct.pack("<I", stream_id)
        ext_bytes = struct.pack(">I", field if fmt != 3 else previous[1]) if extended else b""
        out += ext_bytes
        out += payload[:self.chunk_size]
        chunks = [bytes(out)]
        position = self.chunk_size
        while position < len(payload):
            chunks.append(basic_header(3, csid) + ext_bytes + payload[position:position + self.chunk_size])
            position += self.chunk_size
        return chunks

    def write(self, csid, type_, stream_id, timestamp, payload, new_chunk_size=None):
        """Writes one message; a Set Chunk Size takes effect for the chunks that follow it."""
        with self.lock:
            data = self.encode(csid, type_, stream_id, timestamp, payload)
            if new_chunk_size is not None:
                self.chunk_size = new_chunk_size
            return self.link.send(data)


def control_payload(type_, *values):
    if type_ == SET_PEER_BANDWIDTH:
        return struct.pack(">IB", values[0], values[1])
    return struct.pack(">I", values[0])


def user_control_payload(event, *values):
    return struct.pack(">H", event) + b"".join(struct.pack(">I", v) for v in values)
