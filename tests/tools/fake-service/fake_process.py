"""Starts the fake as the program's tests do (a child process on loopback) and reads its log."""

import json
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
FAKE = os.path.join(HERE, "..", "..", "..", "tools", "fake-service", "fake_service.py")


class FakeProcess:
    def __init__(self, script=None, extra_args=(), rtmp="127.0.0.1:0", keep_output=False):
        """keep_output: the fake's standard error goes to a file (output()) rather than to the
        test's own, as tools/run.sh keeps it."""
        self.dir = tempfile.TemporaryDirectory(prefix="fake-service-test-")
        self.log_path = os.path.join(self.dir.name, "events.jsonl")
        self.output_path = os.path.join(self.dir.name, "output.txt") if keep_output else None
        self.ready_path = os.path.join(self.dir.name, "ready.json")
        args = [sys.executable, FAKE, "--log", self.log_path, "--ready-file", self.ready_path,
                "--run-dir", self.dir.name, "--max-seconds", "60"]
        if rtmp:
            args += ["--rtmp", rtmp]
        if script is not None:
            args += ["--script-json", json.dumps(script)]
        args += list(extra_args)
        if self.output_path:
            with open(self.output_path, "wb") as output:
                self.process = subprocess.Popen(args, stderr=output)
        else:
            self.process = subprocess.Popen(args)
        try:
            self.ready = self._wait_ready()
        except Exception:
            self.stop()
            raise

    def _wait_ready(self):
        # Generous: a loaded machine may start Python slowly. Nothing is asserted about the time.
        for _ in range(600):
            if os.path.exists(self.ready_path):
                with open(self.ready_path, encoding="utf-8") as handle:
                    return json.load(handle)
            if self.process.poll() is not None:
                raise RuntimeError("the fake exited with %s before it was ready" % self.process.returncode)
            time.sleep(0.05)
        raise RuntimeError("the fake did not get ready")

    @property
    def rtmp_address(self):
        return self.ready["rtmp"]["host"], self.ready["rtmp"]["port"]

    def events(self, name=None, side=None):
        if not os.path.exists(self.log_path):
            return []
        with open(self.log_path, encoding="utf-8") as handle:
            lines = handle.read().split("\n")
        # The last line may still be being written; only whole lines count.
        records = [json.loads(line) for line in lines[:-1] if line.strip()]
        return [r for r in records if (name is None or r["event"] == name) and (side is None or r["side"] == side)]

    def said(self):
        """The lines the fake said for a person ("fake service: ..."), which tools/run.sh shows."""
        with open(self.output_path, encoding="utf-8") as handle:
            return [line[len("fake service: "):] for line in handle.read().splitlines()
                    if line.startswith("fake service: ")]

    def wait_for(self, predicate, what="event"):
        """Polls the log until predicate(records) gives something true; returns it."""
        for _ in range(1200):
            result = predicate(self.events())
            if result:
                return result
            time.sleep(0.025)
        raise AssertionError("the fake never logged the expected %s; log:\n%s" % (
            what, "\n".join(json.dumps(r) for r in self.events())))

    def wait_for_event(self, name, **fields):
        def match(records):
            return [r for r in records if r["event"] == name and all(r.get(k) == v for k, v in fields.items())]
        return self.wait_for(match, name)

    def stop(self):
        """Stops the fake; a fault of the fake itself that it logged fails the test here."""
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(timeout=20)
        faults = self.events("fake_error") if os.path.isdir(self.dir.name) else []
        self.dir.cleanup()
        if faults:
            raise AssertionError("the fake logged faults of its own: %s" % faults)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
