"""The control port: a test asks the running fake to act now, at a moment only the test knows.

One JSON object per line in, one JSON object per line out:
  {"side": "rtmp" | "irc", "conn": N | "last" | "all", "actions": [ACTION, ...]}
      runs the actions on the chosen connections (as a rule's "do" would);
  {"side": "https" | "http", "module": NAME, "set": {...}}
      merges keys into the endpoint module's script section (e.g. {"default": {"status": 503}});
answered by {"ok": true, "connections": [numbers]} or {"ok": false, "error": text}.
"""

import json
import socket
import threading


class ControlServer:
    def __init__(self, host, port, log, stop_event):
        self.log_file = log
        self.stop_event = stop_event
        self.sides = {}
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind((host, port))
        self.listener.listen(4)
        self.address = self.listener.getsockname()

    def add_side(self, name, server):
        self.sides[name] = server

    def start(self):
        threading.Thread(target=self._accept_loop, name="control-accept", daemon=True).start()

    def close(self):
        try:
            self.listener.close()
        except OSError:
            pass

    def _accept_loop(self):
        while not self.stop_event.is_set():
            try:
                sock, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(sock,), name="control-conn", daemon=True).start()

    def _serve(self, sock):
        with sock, sock.makefile("rwb") as stream:
            for line in stream:
                try:
                    request = json.loads(line.decode("utf-8"))
                    reply = self.execute(request)
                except Exception as error:  # a malformed request is the test's fault: say so
                    reply = {"ok": False, "error": "%s: %s" % (type(error).__name__, error)}
                self.log_file.write("fake", "control", request=line.decode("utf-8", "replace").strip(), reply=reply)
                stream.write((json.dumps(reply) + "\n").encode("utf-8"))
                stream.flush()

    def execute(self, request):
        side = request.get("side")
        server = self.sides.get(side)
        if server is None:
            return {"ok": False, "error": "no %r side is running" % (side,)}
        if side in ("https", "http"):
            module = next((m for m in server.modules if m.name == request.get("module")), None)
            if module is None:
                return {"ok": False, "error": "no endpoint module %r" % (request.get("module"),)}
            module.config.update(request.get("set") or {})
            return {"ok": True}
        sessions = [s for s in list(server.sessions) if not getattr(s, "closed", False)]
        which = request.get("conn", "last")
        if which == "last":
            sessions = sessions[-1:]
        elif which != "all":
            sessions = [s for s in sessions if s.index == which]
        if not sessions:
            return {"ok": False, "error": "no open connection matches %r" % (which,)}
        actions = request.get("actions") or []
        for session in sessions:
            session.run_actions(actions)
        return {"ok": True, "connections": [s.index for s in sessions]}
