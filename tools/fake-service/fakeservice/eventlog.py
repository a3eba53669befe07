"""The received-events log: one JSON object per line, flushed line by line so a test can read it
while the fake runs."""

import json
import threading
import time


class EventLog:
    def __init__(self, path):
        self._file = open(path, "a", encoding="utf-8") if path else None
        self._lock = threading.Lock()
        self._start = time.monotonic()

    def write(self, side, event, **fields):
        record = {"t": round(time.monotonic() - self._start, 4), "side": side, "event": event}
        record.update(fields)
        line = json.dumps(record, ensure_ascii=False, separators=(",", ":"), default=str)
        with self._lock:
            if self._file:
                self._file.write(line + "\n")
                self._file.flush()

    def close(self):
        with self._lock:
            if self._file:
                self._file.close()
                self._file = None
