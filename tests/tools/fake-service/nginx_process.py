"""nginx with its RTMP module as a real far side for the fake's relay: started, stopped (SIGTERM),
started again, paused (SIGSTOP) and resumed (SIGCONT) by the test, on a loopback address of its
own. It records each publication to a file of its own (record_unique)."""

import os
import signal
import socket
import subprocess
import tempfile
import time

MODULE = "/usr/lib/nginx/modules/ngx_rtmp_module.so"


def available():
    return os.path.exists(MODULE) and subprocess.run(["sh", "-c", "command -v nginx"], capture_output=True).returncode == 0


class NginxProcess:
    def __init__(self, host, application, port=1935):
        self.host, self.port, self.application = host, port, application
        self.dir = tempfile.TemporaryDirectory(prefix="relay-nginx-")
        self.records = os.path.join(self.dir.name, "records")
        os.makedirs(self.records)
        self.error_log = os.path.join(self.dir.name, "error.log")
        self.conf = os.path.join(self.dir.name, "nginx.conf")
        with open(self.conf, "w", encoding="utf-8") as handle:
            handle.write(("user root;\n" if os.geteuid() == 0 else "") + """daemon off;
master_process off;
worker_processes 1;
pid %(dir)s/nginx.pid;
error_log %(log)s info;
load_module %(module)s;
events { worker_connections 64; }
rtmp {
  server {
    listen %(host)s:%(port)d;
    chunk_size 4096;
    # nginx drops pictures for a player that falls that many messages behind (a starved test
    # process): not the relay's doing, so out of reach here.
    out_queue 8192;
    application %(app)s {
      live on;
      record all;
      record_path %(records)s;
      record_unique on;
    }
  }
}
""" % {"dir": self.dir.name, "log": self.error_log, "module": MODULE, "host": host, "port": port,
       "app": application, "records": self.records})
        self.process = None
        self.start()

    @property
    def url(self):
        return "rtmp://%s:%d/%s" % (self.host, self.port, self.application)

    def start(self):
        self.process = subprocess.Popen(["nginx", "-p", self.dir.name, "-e", self.error_log, "-c", self.conf],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # Generous: a loaded machine starts it slowly. Nothing is asserted about the time.
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise RuntimeError("nginx ended while starting: %s" % self.log_text()[-2000:])
            try:
                socket.create_connection((self.host, self.port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("nginx did not listen within 60 s")

    def stop(self):
        """SIGTERM, as a person stopping it: it closes its connections and ends."""
        if self.process is not None and self.process.poll() is None:
            self.process.send_signal(signal.SIGCONT)
            self.process.terminate()
            try:
                self.process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()

    def pause(self):
        self.process.send_signal(signal.SIGSTOP)

    def resume(self):
        self.process.send_signal(signal.SIGCONT)

    def recordings(self):
        """The files it recorded, one per publication, in the order they were made."""
        files = [os.path.join(self.records, name) for name in os.listdir(self.records) if name.endswith(".flv")]
        return sorted(files, key=os.path.getmtime)

    def log_text(self):
        try:
            with open(self.error_log, encoding="utf-8", errors="replace") as handle:
                return handle.read()
        except OSError:
            return ""

    def close(self):
        self.stop()
        self.dir.cleanup()
