"""AMF0 values as the service's RTMP ingest reads and writes them.

Decoded values map onto Python types so that scripts and logs stay plain JSON:
number -> float (int when integral), boolean -> bool, string/long string/XML -> str,
object/typed object -> Object (a dict), ECMA array -> EcmaArray (a dict), strict array -> list,
null -> None, undefined -> UNDEFINED, date -> Date, references -> a copy of what they point at.

Scripts write values as JSON; a dict becomes an object, {"$ecma": {...}} an ECMA array,
{"$undefined": true} undefined, {"$date": ms} a date.
"""

import copy
import struct

NUMBER, BOOLEAN, STRING, OBJECT, MOVIECLIP, NULL, UNDEFINED_MARKER, REFERENCE, ECMA_ARRAY, \
    OBJECT_END, STRICT_ARRAY, DATE, LONG_STRING, UNSUPPORTED, RECORDSET, XML_DOCUMENT, TYPED_OBJECT = range(17)

# Hostile or broken clients must not make the fake recurse without bound.
MAX_DEPTH = 64


class DecodeError(ValueError):
    pass


class Object(dict):
    """An AMF0 anonymous object (marker 3); key order is kept."""


class EcmaArray(dict):
    """An AMF0 ECMA array (marker 8)."""


class _Undefined:
    def __repr__(self):
        return "UNDEFINED"


UNDEFINED = _Undefined()


class Date(float):
    """An AMF0 date: milliseconds since the epoch; the time-zone field is not kept."""


class Decoder:
    def __init__(self, data):
        self.data = bytes(data)
        self.pos = 0
        self.references = []

    def at_end(self):
        return self.pos >= len(self.data)

    def _take(self, n):
        if n < 0 or self.pos + n > len(self.data):
            raise DecodeError("truncated AMF0 value at offset %d (need %d bytes)" % (self.pos, n))
        chunk = self.data[self.pos:self.pos + n]
        self.pos += n
        return chunk

    def _u8(self):
        return self._take(1)[0]

    def _u16(self):
        return struct.unpack(">H", self._take(2))[0]

    def _u32(self):
        return struct.unpack(">I", self._take(4))[0]

    def _utf8(self, n):
        return self._take(n).decode("utf-8", errors="replace")

    def marker_at_cursor(self):
        return self.data[self.pos] if self.pos < len(self.data) else None

    def value(self, depth=0):
        if depth > MAX_DEPTH:
            raise DecodeError("AMF0 nesting deeper than %d" % MAX_DEPTH)
        marker = self._u8()
        if marker == NUMBER:
            number = struct.unpack(">d", self._take(8))[0]
            return _plain_number(number)
        if marker == BOOLEAN:
            return self._u8() != 0
        if marker == STRING:
            return self._utf8(self._u16())
        if marker in (LONG_STRING, XML_DOCUMENT):
            return self._utf8(self._u32())
        if marker == OBJECT:
            result = Object()
            self.references.append(result)
            self._object_body(result, depth)
            return result
        if marker == TYPED_OBJECT:
            self._utf8(self._u16())  # class name, of no use to the service
            result = Object()
            self.references.append(result)
            self._object_body(result, depth)
            return result
        if marker == ECMA_ARRAY:
            self._u32()  # the count is advisory; the body ends with the end marker
            result = EcmaArray()
            self.references.append(result)
            self._object_body(result, depth)
            return result
        if marker == STRICT_ARRAY:
            count = self._u32()
            # Each value takes at least one byte: a count beyond the input is a lie.
            if count > len(self.data) - self.pos:
                raise DecodeError("strict array count %d exceeds the input" % count)
            result = []
            self.references.append(result)
            for _ in range(count):
                result.append(self.value(depth + 1))
            return result
        if marker == NULL:
            return None
        if marker == UNDEFINED_MARKER:
            return UNDEFINED
        if marker == UNSUPPORTED:
            return UNDEFINED
        if marker == REFERENCE:
            index = self._u16()
            if index >= len(self.references):
                raise DecodeError("AMF0 reference %d out of range" % index)
            return copy.deepcopy(self.references[index])
        if marker == DATE:
            millis = struct.unpack(">d", self._take(8))[0]
            self._take(2)
            return Date(millis)
        raise DecodeError("unknown AMF0 marker %d at offset %d" % (marker, self.pos - 1))

    def _object_body(self, target, depth):
        while True:
            key = self._utf8(self._u16())
            if key == "" and self.marker_at_cursor() == OBJECT_END:
                self.pos += 1
                return
            target[key] = self.value(depth + 1)


def _plain_number(number):
    if number == number and number not in (float("inf"), float("-inf")) and number == int(number) \
            and abs(number) < 2 ** 53:
        return int(number)
    return number


def decode_all(data):
    """Decodes values until the input ends; returns (values, markers, error text or None)."""
    decoder = Decoder(data)
    values, markers = [], []
    while not decoder.at_end():
        marker = decoder.marker_at_cursor()
        try:
            values.append(decoder.value())
        except DecodeError as error:
            return values, markers, str(error)
        markers.append(marker)
    return values, markers, None


# --- encoding ---------------------------------------------------------------------------------

def _string_body(text, long_allowed=True):
    raw = text.encode("utf-8")
    if len(raw) > 0xFFFF:
        if not long_allowed:
            raise ValueError("object key longer than 65535 bytes")
        return bytes([LONG_STRING]) + struct.pack(">I", len(raw)) + raw
    return bytes([STRING]) + struct.pack(">H", len(raw)) + raw


def _key(text):
    raw = text.encode("utf-8")
    if len(raw) > 0xFFFF:
        raise ValueError("object key longer than 65535 bytes")
    return struct.pack(">H", len(raw)) + raw


def encode(value):
    """Encodes one value; see the module comment for the JSON forms of the special types."""
    if value is None:
        return bytes([NULL])
    if value is UNDEFINED:
        return bytes([UNDEFINED_MARKER])
    if isinstance(value, bool):
        return bytes([BOOLEAN, 1 if value else 0])
    if isinstance(value, Date):
        return bytes([DATE]) + struct.pack(">d", float(value)) + b"\x00\x00"
    if isinstance(value, (int, float)):
        return bytes([NUMBER]) + struct.pack(">d", float(value))
    if isinstance(value, str):
        return _string_body(value)
    if isinstance(value, (list, tuple)):
        return bytes([STRICT_ARRAY]) + struct.pack(">I", len(value)) + b"".join(encode(v) for v in value)
    if isinstance(value, EcmaArray):
        return bytes([ECMA_ARRAY]) + struct.pack(">I", len(value)) + _body(value)
    if isinstance(value, dict):
        if set(value.keys()) == {"$ecma"}:
            return encode(EcmaArray(value["$ecma"]))
        if set(value.keys()) == {"$undefined"}:
            return encode(UNDEFINED)
        if set(value.keys()) == {"$date"}:
            return encode(Date(value["$date"]))
        return bytes([OBJECT]) + _body(value)
    raise TypeError("cannot encode %r as AMF0" % (value,))


def _body(mapping):
    return b"".join(_key(str(k)) + encode(v) for k, v in mapping.items()) + b"\x00\x00\x09"


def encode_all(values):
    return b"".join(encode(v) for v in values)


def to_json(value):
    """The JSON form of a decoded value, for the received-events log."""
    if value is UNDEFINED:
        return {"$undefined": True}
    if isinstance(value, Date):
        return {"$date": float(value)}
    if isinstance(value, EcmaArray):
        return {"$ecma": {k: to_json(v) for k, v in value.items()}}
    if isinstance(value, dict):
        return {k: to_json(v) for k, v in value.items()}
    if isinstance(value, list):
        return [to_json(v) for v in value]
    if isinstance(value, float) and value != value:
        return "NaN"
    return value


def plain(value):
    """Like to_json, but ECMA arrays become plain dicts (for the log's easy-to-read fields)."""
    if value is UNDEFINED:
        return None
    if isinstance(value, dict):
        return {k: plain(v) for k, v in value.items()}
    if isinstance(value, list):
        return [plain(v) for v in value]
    if isinstance(value, Date):
        return float(value)
    if isinstance(value, float) and value != value:
        return "NaN"
    return value
