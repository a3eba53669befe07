"""The service's chat server: IRC in the service's dialect.

Registration is USER, NICK, then PASS session_id:<sid> (or NICK <nick> :<password>); the welcome ends
with 376 (or 422 without a message of the day); after JOIN the server sends the names (353, 366)
and answers the client's MODE query with 324 and 329, which the client takes as the join
confirmation; SHOWLOG #room sends the room's history as 851 lines ":<nick> text".
"""

import socket
import struct
import threading

from . import listening
from . import script as scripts

DEFAULTS = {
    "server_name": "chat.fake.test",
    "motd": True,
    "taken_nicks": [],
    "sessions": None,      # {"session id": "user name"}; null accepts any session id
    "passwords": None,     # {"nick": "password"}; null accepts any password
    "rooms": {},           # {"room": {"join": "ok" | "need_registered" | "banned" | "no_such_channel"}}
    "history": [],         # [{"nick": ..., "text": ...}] sent for SHOWLOG
    "join_confirmation": "mode",  # "mode": 329 answers MODE; "immediate": 329 follows 366
    "created": 1700000000,
}

# Lines longer than this are cut off rather than held; real clients send far less.
MAX_LINE = 16384


class IrcServer:
    def __init__(self, host, port, script, log, stop_event):
        self.script = script.get("irc") or {}
        self.log_file = log
        self.stop_event = stop_event
        self.listener = listening.listener(host, port, 16, stop_event)
        self.address = self.listener.getsockname()
        self.lock = threading.Lock()
        self.sessions = []
        self.connection_count = 0

    def start(self):
        threading.Thread(target=self._accept_loop, name="irc-accept", daemon=True).start()

    def _accept_loop(self):
        while not self.stop_event.is_set():
            try:
                sock, peer = self.listener.accept()
            except OSError:
                return
            with self.lock:
                self.connection_count += 1
                index = self.connection_count
            config = dict(DEFAULTS)
            config.update(scripts.for_connection(self.script, index - 1))
            session = IrcSession(self, sock, peer, index, config)
            with self.lock:
                self.sessions.append(session)
            threading.Thread(target=session.run, name="irc-conn-%d" % index, daemon=True).start()

    def nick_in_use(self, nick, asking):
        with self.lock:
            return any(s is not asking and s.registered and not s.closed and s.nick == nick for s in self.sessions)

    def broadcast(self, room, line, sender):
        with self.lock:
            others = [s for s in self.sessions if s is not sender and room in s.rooms and not s.closed]
        for session in others:
            session.send(line)

    def close(self):
        try:
            self.listener.close()
        except OSError:
            pass


class IrcSession:
    def __init__(self, server, sock, peer, index, config):
        self.server = server
        self.sock = sock
        self.peer = peer
        self.index = index
        self.config = config
        self.write_lock = threading.Lock()
        self.closing = threading.Event()
        self.closed = False
        self.stalled = False
        self.user = None
        self.nick = None
        self.password = None
        self.session_id = None
        self.registered = False
        self.failed = False
        self.rooms = set()
        self.trigger_counts = {}

    def log(self, event, **fields):
        self.server.log_file.write("irc", event, conn=self.index, **fields)

    # --- main loop ----------------------------------------------------------------------------

    def run(self):
        self.log("connection", peer="%s:%d" % self.peer)
        self.fire("connection")
        buffer = b""
        reason = "peer closed"
        try:
            while not self.closing.is_set():
                data = self.sock.recv(4096)
                if not data:
                    break
                buffer += data
                while b"\n" in buffer:
                    raw, buffer = buffer.split(b"\n", 1)
                    self.handle(raw.rstrip(b"\r").decode("utf-8", errors="replace"))
                    if self.closing.is_set():
                        break
                if len(buffer) > MAX_LINE:
                    self.log("long_line", size=len(buffer))
                    buffer = b""
                while self.stalled and not self.closing.is_set():
                    self.closing.wait()
        except OSError as error:
            reason = "socket error: %s" % error
        if not self.closing.is_set():
            self.log("closed", by="client", reason=reason)
        else:
            self.log("closed", by="server", reason="scripted")
        self.closed = True
        try:
            self.sock.close()
        except OSError:
            pass

    def send(self, line):
        if self.stalled or self.closed:
            return
        data = (line + "\r\n").encode("utf-8")
        try:
            with self.write_lock:
                self.sock.sendall(data)
            self.log("sent", line=line)
        except OSError:
            pass

    def numeric(self, code, text):
        self.send(":%s %03d %s %s" % (self.config["server_name"], code, self.nick or "*", text))

    # --- incoming lines -------------------------------------------------------------------------

    def handle(self, line):
        prefix_free = line[1:].split(" ", 1)[1] if line.startswith(":") and " " in line else line
        head, _, trailing = prefix_free.partition(" :")
        words = head.split()
        command = words[0].upper() if words else ""
        params = words[1:]
        self.log("line", line=line, command=command, params=params, trailing=trailing if " :" in prefix_free else None)
        handler = getattr(self, "on_" + command, None)
        if handler is not None:
            handler(params, trailing if " :" in prefix_free else None)
        self.fire(command.lower())

    def on_USER(self, params, trailing):
        self.user = params[0] if params else None
        self.try_register()

    def on_NICK(self, params, trailing):
        self.nick = params[0] if params else None
        if trailing is not None:
            self.password = trailing
        self.try_register()

    def on_PASS(self, params, trailing):
        text = trailing if trailing is not None else (params[0] if params else "")
        if text.startswith("session_id:"):
            self.session_id = text[len("session_id:"):]
        else:
            self.password = text
        self.try_register()

    def try_register(self):
        if self.registered or self.failed or not self.user or not self.nick:
            return
        if self.password is None and self.session_id is None:
            return
        if self.nick in (self.config.get("taken_nicks") or []) or self.server.nick_in_use(self.nick, self):
            self.log("registration", result="nick_taken", nick=self.nick)
            self.numeric(433, "%s :Nickname is already in use" % self.nick)
            self.failed = True
            self.fire("nick_taken")
            return
        sessions = self.config.get("sessions")
        passwords = self.config.get("passwords")
        if self.session_id is not None and sessions is not None and sessions.get(self.session_id) != self.user:
            return self.refuse("session id not accepted")
        if self.session_id is None and passwords is not None and passwords.get(self.nick) != self.password:
            return self.refuse("password not accepted")
        self.registered = True
        self.log("registration", result="ok", nick=self.nick, user=self.user, session_id=self.session_id,
                 password=self.password)
        self.numeric(1, ":Welcome to the chat, %s" % self.nick)
        if self.config.get("motd", True):
            self.numeric(375, ":- %s message of the day" % self.config["server_name"])
            self.numeric(372, ":- be nice")
            self.numeric(376, ":End of MOTD command")
        else:
            self.numeric(422, ":MOTD File is missing")
        self.fire("registered")

    def refuse(self, why):
        self.log("registration", result="refused", nick=self.nick, user=self.user, session_id=self.session_id,
                 reason=why)
        self.numeric(464, ":Password incorrect")
        self.failed = True
        self.fire("refused")

    def on_PING(self, params, trailing):
        token = trailing if trailing is not None else (params[0] if params else "")
        self.send(":%s PONG %s :%s" % (self.config["server_name"], self.config["server_name"], token))

    def on_JOIN(self, params, trailing):
        if not self.registered:
            self.numeric(451, ":You have not registered")
            return
        channel = params[0] if params else (trailing or "")
        room = channel.lstrip("#")
        outcome = ((self.config.get("rooms") or {}).get(room) or {}).get("join", "ok")
        errors = {"need_registered": (477, "%s :You need a registered nick to join that channel" % channel),
                  "banned": (474, "%s :Cannot join channel (+b)" % channel),
                  "no_such_channel": (403, "%s :No such channel" % channel)}
        if outcome in errors:
            self.log("join", room=room, result=outcome)
            self.numeric(*errors[outcome])
            return
        self.rooms.add(room)
        self.log("join", room=room, result="ok")
        self.send(":%s!%s@fake JOIN %s" % (self.nick, self.user, channel))
        self.numeric(353, "= %s :%s" % (channel, self.nick))
        self.numeric(366, "%s :End of /NAMES list." % channel)
        if self.config.get("join_confirmation") == "immediate":
            self.numeric(329, "%s %d" % (channel, self.config["created"]))
        self.fire("joined")

    def on_MODE(self, params, trailing):
        if params and params[0].startswith("#"):
            self.numeric(324, "%s +nt" % params[0])
            if self.config.get("join_confirmation") == "mode":
                self.numeric(329, "%s %d" % (params[0], self.config["created"]))

    def on_SHOWLOG(self, params, trailing):
        channel = params[0] if params else "#"
        for entry in self.config.get("history") or []:
            self.numeric(851, "%s :<%s> %s" % (channel, entry.get("nick", ""), entry.get("text", "")))

    def on_PRIVMSG(self, params, trailing):
        target = params[0] if params else ""
        self.log("privmsg", nick=self.nick, target=target, text=trailing)
        if target.startswith("#"):
            self.server.broadcast(target.lstrip("#"), ":%s!%s@fake PRIVMSG %s :%s" % (
                self.nick, self.user, target, trailing or ""), self)

    def on_QUIT(self, params, trailing):
        self.perform({"action": "close"})

    # --- scripted rules -------------------------------------------------------------------------

    def fire(self, trigger):
        occurrence = self.trigger_counts.get(trigger, 0) + 1
        self.trigger_counts[trigger] = occurrence
        for rule in self.config.get("on") or []:
            if rule.get("after") != trigger or rule.get("nth", occurrence) != occurrence:
                continue
            actions = rule.get("do") or []
            if isinstance(actions, dict):
                actions = [actions]
            if rule.get("delay_ms"):
                timer = threading.Timer(rule["delay_ms"] / 1000.0, self.run_actions, args=(actions,))
                timer.daemon = True
                timer.start()
            else:
                self.run_actions(actions)

    def run_actions(self, actions):
        for action in actions:
            if self.closing.is_set():
                return
            self.perform(action)

    def perform(self, action):
        what = action.get("action")
        room = action.get("room") or (sorted(self.rooms)[0] if self.rooms else "")
        if what == "say":
            self.send(":%s!%s@fake PRIVMSG #%s :%s" % (action.get("nick", "viewer"), action.get("nick", "viewer"),
                                                        room, action.get("text", "")))
        elif what == "ping":
            self.send("PING :%s" % action.get("token", "fake"))
        elif what == "numeric":
            self.numeric(int(action["code"]), action.get("text", ""))
        elif what == "raw":
            data = action.get("text", "").encode("utf-8")
            with self.write_lock:
                self.sock.sendall(data)
            self.log("sent", raw=action.get("text", ""))
        elif what == "long_line":
            size = int(action.get("bytes", 2000))
            with self.write_lock:
                self.sock.sendall(b"x" * size)
            self.log("sent", long_line=size)
        elif what == "wait":
            self.closing.wait(action.get("ms", 0) / 1000.0)
        elif what in ("close", "reset"):
            self.log("closing", how=what)
            self.closing.set()
            try:
                if what == "reset":
                    # With a zero linger the close that follows sends a reset; SHUT_RD only wakes
                    # the reading thread.
                    self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                    self.sock.shutdown(socket.SHUT_RD)
                else:
                    self.sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        elif what == "stall":
            self.log("stalled")
            self.stalled = True
        else:
            self.log("fake_error", error="unknown action %r" % (what,))
