"""The fake's AMF0 codec and chunk layer against committed bytes and an independent client."""

import os
import socket
import struct
import sys
import threading
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "tools", "fake-service"))
sys.path.insert(0, HERE)

from fakeservice import amf0  # noqa: E402
from fakeservice.rtmp_wire import ChunkReader, ChunkWriter, Link, ProtocolError  # noqa: E402
import rtmp_test_client  # noqa: E402


class Amf0Fixtures(unittest.TestCase):
    # (value as a script writes it, the AMF0 bytes)
    ROUND_TRIPS = [
        (1, "003ff0000000000000"),
        (-2.5, "00c004000000000000"),
        (True, "0101"),
        (False, "0100"),
        ("", "020000"),
        ("connect", "020007636f6e6e656374"),
        (None, "05"),
        ({}, "03000009"),
        ([], "0a00000000"),
        ({"$ecma": {}}, "0800000000000009"),
        ({"a": 1, "b": [True, None]}, "03" "0001" "61" "003ff0000000000000" "0001" "62" "0a00000002" "0101" "05"
         "000009"),
        ({"$ecma": {"k": "v"}}, "0800000001" "0001" "6b" "0200" "0176" "000009"),
        ("\u00e9t\u00e9", "020005c3a974c3a9"),
    ]

    def test_encodes_and_decodes_the_committed_bytes(self):
        for value, hex_bytes in self.ROUND_TRIPS:
            with self.subTest(value=value):
                self.assertEqual(amf0.encode(value).hex(), hex_bytes)
                decoded = amf0.Decoder(bytes.fromhex(hex_bytes)).value()
                self.assertEqual(amf0.to_json(decoded), value)

    # Forms the service only reads: (bytes, the value as the log shows it)
    READ_ONLY = [
        ("0c00000003616263", "abc"),  # long string
        ("0f00000002" "3c78", "<x"),  # XML document
        ("10" "0003" "466f6f" "0001" "61" "0101" "000009", {"a": True}),  # typed object loses its class
        ("0b" "40c3880000000000" "0000", {"$date": 10000.0}),  # date loses its time zone
        ("06", {"$undefined": True}),
        ("0a00000002" "03" "0001" "78" "05" "000009" "0700" "01", [{"x": None}, {"x": None}]),  # reference
    ]

    def test_reads_the_forms_it_never_writes(self):
        for hex_bytes, expected in self.READ_ONLY:
            with self.subTest(bytes=hex_bytes):
                self.assertEqual(amf0.to_json(amf0.Decoder(bytes.fromhex(hex_bytes)).value()), expected)

    HOSTILE = [
        ("00 3ff0", "truncated number"),
        ("02 0010 6162", "string shorter than its length"),
        ("0a ffffffff 05", "strict array count beyond the input"),
        ("03 0001 61", "object without value or end"),
        ("04", "movie clip"),
        ("09", "object end as a value"),
        ("11", "marker above the table"),
        ("07 0005", "reference to nothing"),
        ("0a00000001" * 100 + "05", "nesting deeper than the cap"),
    ]

    def test_refuses_hostile_input_with_an_error_not_a_crash(self):
        for hex_bytes, why in self.HOSTILE:
            with self.subTest(why=why):
                with self.assertRaises(amf0.DecodeError):
                    amf0.Decoder(bytes.fromhex(hex_bytes.replace(" ", ""))).value()

    def test_decode_all_keeps_the_values_before_a_failure(self):
        values, markers, error = amf0.decode_all(bytes.fromhex("020001" "61" "05" "04"))
        self.assertEqual(values, ["a", None])
        self.assertEqual(markers, [2, 5])
        self.assertIsNotNone(error)


class SocketPair:
    def __init__(self):
        self.ours, self.theirs = socket.socketpair()
        self.ours.settimeout(10)
        self.theirs.settimeout(10)

    def close(self):
        self.ours.close()
        self.theirs.close()


def read_all_from(data, chunk_size=128, count=1):
    """Feeds bytes to the fake's chunk reader and returns the messages it reassembles."""
    pair = SocketPair()
    try:
        writer = threading.Thread(target=pair.theirs.sendall, args=(data,))
        writer.start()
        reader = ChunkReader(Link(pair.ours))
        reader.chunk_size = chunk_size
        messages = [reader.read_message() for _ in range(count)]
        writer.join()
        return messages
    finally:
        pair.close()


class ChunkReading(unittest.TestCase):
    def client(self, chunk_size=128):
        client = rtmp_test_client.Client.__new__(rtmp_test_client.Client)
        client.out_chunk = chunk_size
        return client

    def test_reassembles_every_header_form_of_the_independent_client(self):
        payload = bytes(range(256)) * 2
        cases = [
            # (name, chunk stream id, timestamp, chunk size)
            ("one-byte basic header", 3, 1000, 128),
            ("two-byte basic header, lowest id", 64, 5, 128),
            ("two-byte basic header, highest id", 319, 5, 128),
            ("three-byte basic header", 320, 5, 128),
            ("three-byte basic header, highest id", 65599, 5, 128),
            ("extended timestamp, repeated on format-3 chunks", 4, 0x01020304, 128),
            ("timestamp exactly 0xFFFFFF", 4, 0xFFFFFF, 100),
            ("message in one chunk", 5, 7, 4096),
        ]
        for name, csid, timestamp, chunk_size in cases:
            with self.subTest(name):
                data = self.client(chunk_size).message_bytes(csid, 9, 1, timestamp, payload)
                message, = read_all_from(data, chunk_size)
                self.assertEqual((message.chunk_stream_id, message.type, message.stream_id, message.timestamp),
                                 (csid, 9, 1, timestamp))
                self.assertEqual(message.payload, payload)

    def test_applies_deltas_of_compressed_headers(self):
        client = self.client()
        data = client.message_bytes(6, 9, 1, 1000, b"a" * 10) \
            + client.message_bytes(6, 9, 1, 0, b"b" * 20, fmt=1, delta=33) \
            + client.message_bytes(6, 9, 1, 0, b"c" * 20, fmt=2, delta=40) \
            + client.message_bytes(6, 9, 1, 0, b"d" * 20, fmt=3) \
            + client.message_bytes(6, 9, 1, 0, b"e" * 20, fmt=1, delta=0x1000000)
        messages = read_all_from(data, count=5)
        self.assertEqual([(m.timestamp, m.fmt, len(m.payload)) for m in messages],
                         [(1000, 0, 10), (1033, 1, 20), (1073, 2, 20), (1113, 3, 20), (1113 + 0x1000000, 1, 20)])

    def test_interleaved_chunk_streams_reassemble_separately(self):
        a = self.client().message_bytes(4, 8, 1, 0, b"A" * 200)
        v = self.client().message_bytes(6, 9, 1, 0, b"V" * 200)
        # first chunk of audio, the whole video, then the rest of the audio
        first_audio_chunk = 12 + 128
        data = a[:first_audio_chunk] + v + a[first_audio_chunk:]
        messages = read_all_from(data, count=2)
        self.assertEqual([(m.chunk_stream_id, m.payload) for m in messages], [(6, b"V" * 200), (4, b"A" * 200)])

    def test_an_aborted_message_leaves_its_chunk_stream_free(self):
        client = self.client()
        half = client.message_bytes(6, 9, 1, 0, bytes(300))[:12 + 128]
        pair = SocketPair()
        try:
            # The first chunk of a video message, then a whole command on another chunk stream.
            pair.theirs.sendall(half + client.message_bytes(3, 20, 0, 0, b"\x05"))
            reader = ChunkReader(Link(pair.ours))
            self.assertEqual(reader.read_message().chunk_stream_id, 3)
            self.assertEqual(reader.abort(6), 128)
            pair.theirs.sendall(client.message_bytes(6, 9, 1, 40, b"next", fmt=1, delta=40))
            message = reader.read_message()
        finally:
            pair.close()
        self.assertEqual((message.payload, message.timestamp), (b"next", 40))

    def test_a_full_header_inside_a_half_received_message_is_a_protocol_error(self):
        client = self.client()
        first = client.message_bytes(3, 20, 0, 0, b"x" * 300)[:12 + 128]
        intruder = client.message_bytes(3, 20, 0, 0, b"y" * 10, fmt=1, delta=0)
        with self.assertRaises(ProtocolError):
            read_all_from(first + intruder)


class ChunkWriting(unittest.TestCase):
    def written(self, compress=False, chunk_size=128, messages=()):
        pair = SocketPair()
        try:
            writer = ChunkWriter(Link(pair.ours), compress_headers=compress)
            writer.chunk_size = chunk_size
            out = b"".join(writer.encode(*m) for m in messages)
            return out
        finally:
            pair.close()

    def test_a_300_byte_command_splits_into_128_128_44(self):
        payload = bytes(300)
        data = self.written(messages=[(3, 20, 0, 0, payload)])
        self.assertEqual(len(data), 12 + 128 + 1 + 128 + 1 + 44)
        self.assertEqual(data[:12].hex(), "03" "000000" "00012c" "14" "00000000")
        self.assertEqual(data[12 + 128], 0xC3)
        self.assertEqual(data[12 + 128 + 1 + 128], 0xC3)

    def test_extended_timestamps_are_repeated_on_continuation_chunks(self):
        data = self.written(messages=[(3, 20, 0, 0x01000000, bytes(200))])
        self.assertEqual(data[1:4], b"\xff\xff\xff")
        self.assertEqual(data[12:16], b"\x01\x00\x00\x00")
        continuation = 16 + 128
        self.assertEqual(data[continuation:continuation + 5], b"\xc3\x01\x00\x00\x00")

    def test_the_independent_client_reads_what_the_writer_compresses(self):
        messages = [
            (3, 9, 0, 0, b"a" * 300),
            (3, 9, 0, 0, b"b" * 300),       # same length and delta: format 3 (or 2)
            (3, 9, 0, 10, b"c" * 50),       # other length: format 1
            (3, 9, 1, 10, b"d" * 50),       # other stream: format 0
            (70, 8, 0, 0x01000000, b"e" * 400),  # two-byte id and extended timestamp
            (70, 8, 0, 0x01000005, b"f" * 400),
            (500, 9, 0, 3, b"g" * 129),     # three-byte id
        ]
        data = self.written(compress=True, messages=messages)
        pair = SocketPair()
        try:
            threading.Thread(target=pair.theirs.sendall, args=(data,)).start()
            client = rtmp_test_client.Client.__new__(rtmp_test_client.Client)
            client.sock, client.in_chunk, client.incoming, client.received = pair.ours, 128, {}, []
            got = [client.read_message() for _ in messages]
        finally:
            pair.close()
        self.assertEqual([(m["csid"], m["type"], m["sid"], m["ts"], m["body"]) for m in got],
                         [(c, t, s, ts, p) for c, t, s, ts, p in messages])
        self.assertLess(len(data), sum(12 + len(m[4]) + len(m[4]) // 128 * 5 for m in messages))

    def test_interleaved_messages_alternate_chunk_by_chunk(self):
        pair = SocketPair()
        try:
            writer = ChunkWriter(Link(pair.ours), compress_headers=False)
            writer.write_interleaved([(4, 8, 1, 0, b"A" * 200), (6, 9, 1, 0, b"V" * 300)])
            data = b""
            while len(data) < 12 + 128 + 12 + 128 + 1 + 72 + 1 + 128 + 1 + 44:
                data += pair.theirs.recv(65536)
        finally:
            pair.close()
        # audio head, video head, audio rest, video middle, video rest
        offsets = [0, 12 + 128, 2 * (12 + 128), 2 * (12 + 128) + 1 + 72, 2 * (12 + 128) + 1 + 72 + 1 + 128]
        self.assertEqual([data[o] for o in offsets], [0x04, 0x06, 0xC4, 0xC6, 0xC6])
        messages = read_all_from(data, count=2)
        self.assertEqual([(m.chunk_stream_id, m.payload) for m in messages], [(4, b"A" * 200), (6, b"V" * 300)])

    def test_set_chunk_size_applies_after_its_own_message(self):
        pair = SocketPair()
        try:
            writer = ChunkWriter(Link(pair.ours), compress_headers=False)
            writer.write(2, 1, 0, 0, struct.pack(">I", 1024), new_chunk_size=1024)
            writer.write(6, 9, 1, 0, bytes(1500))
            pair.theirs.settimeout(5)
            data = b""
            while len(data) < 16 + 12 + 1024 + 1 + 476:
                data += pair.theirs.recv(65536)
        finally:
            pair.close()
        self.assertEqual(len(data), 16 + 12 + 1024 + 1 + 476)
        self.assertEqual(data[16 + 12 + 1024], 0xC6)


if __name__ == "__main__":
    unittest.main()
