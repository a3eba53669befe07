"""The service's RTMP ingest: connect, createStream, publish and the service's own commands.

One thread per connection reads messages and answers them; scripted actions run on that thread,
or on a timer thread when a rule carries "delay_ms" (writes are serialised by the link).
"""

import os
import random
import socket
import struct
import threading
import time

from . import amf0
from . import listening
from . import script as scripts
from .flv import FlvWriter
from .rtmp_relay import MAX_QUEUED_BYTES, SEND_TIMEOUT, RtmpRelay, say_on_stderr
from .rtmp_wire import (ACKNOWLEDGEMENT, ABORT, AUDIO, COMMAND_AMF0, COMMAND_AMF3, DATA_AMF0, DATA_AMF3,
                        SET_CHUNK_SIZE, SET_PEER_BANDWIDTH, USER_CONTROL, VIDEO, WINDOW_ACK_SIZE, AGGREGATE,
                        ChunkReader, ChunkWriter, Link, PeerClosed, ProtocolError, control_payload,
                        server_handshake, user_control_payload)

PROTOCOL_CONTROL_CSID = 2
DEFAULT_COMMAND_CSID = 3

KIND_BY_TYPE = {AUDIO: "audio", VIDEO: "video", DATA_AMF0: "data", DATA_AMF3: "data", AGGREGATE: "aggregate"}

DEFAULTS = {
    "handshake": "normal",
    "window_ack_size": 2500000,
    "peer_bandwidth": [2500000, 2],
    "chunk_size": 4096,
    "stream_begin": True,
    "command_chunk_stream": DEFAULT_COMMAND_CSID,
    "timestamp_base": 0,
    "compress_headers": True,
    "ack_window": None,
    "media_log": "each",
    "first_stream_id": 1,
}

RECORD_EVENTS = {
    "record_started": "recordStarted", "record_ready": "recordReady", "record_saved": "recordSaved",
    "record_error": "recordError", "record_continued": "recordContinued", "record_warning": "recordWarning",
    "record_timer_warning": "recordTimerWarning", "record_limit_exceeded": "recordLimitExceeded",
}


class RtmpServer:
    def __init__(self, host, port, script, log, flv_path=None, stop_event=None):
        self.script = script.get("rtmp") or {}
        self.log = log
        self.flv_path = flv_path
        self.stop_event = stop_event or threading.Event()
        self.listener = listening.listener(host, port, 16, self.stop_event)
        self.address = self.listener.getsockname()
        self.connection_count = 0
        self.flv = None
        self.flv_lock = threading.Lock()
        self.sessions = []

    def start(self):
        threading.Thread(target=self._accept_loop, name="rtmp-accept", daemon=True).start()

    def _accept_loop(self):
        while not self.stop_event.is_set():
            try:
                sock, peer = self.listener.accept()
            except OSError:
                return
            self.connection_count += 1
            index = self.connection_count
            config = dict(DEFAULTS)
            config.update(scripts.for_connection(self.script, index - 1))
            session = RtmpSession(self, sock, peer, index, config)
            self.sessions.append(session)
            threading.Thread(target=session.run, name="rtmp-conn-%d" % index, daemon=True).start()

    def flv_writer(self, index):
        """The FLV file of connection index: a path with "{conn}" gets one file per connection,
        otherwise the first connection that sends media owns the file."""
        if not self.flv_path:
            return None
        if "{conn}" in self.flv_path:
            return FlvWriter(self.flv_path.replace("{conn}", str(index)))
        with self.flv_lock:
            if self.flv is None:
                self.flv = FlvWriter(self.flv_path)
                return self.flv
        return None

    def close(self):
        try:
            self.listener.close()
        except OSError:
            pass
        for session in list(self.sessions):
            session.finish_flv()


class RtmpSession:
    def __init__(self, server, sock, peer, index, config):
        self.server = server
        self.log_file = server.log
        self.config = config
        self.index = index
        self.peer = peer
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.link = Link(sock)
        self.reader = ChunkReader(self.link)
        self.writer = ChunkWriter(self.link, compress_headers=bool(config.get("compress_headers", True)))
        self.started = time.monotonic()
        self.closing = threading.Event()
        self.read_paused = threading.Event()
        self.close_reason = None
        self.next_stream_id = int(config.get("first_stream_id", 1))
        self.published = {}  # message stream id -> name
        self.media = {}
        self.trigger_counts = {}
        self.ack_window = config.get("ack_window")
        self.ack_window_from_client = None
        self.last_ack = 0
        self.flv = None
        self.flv_checked = False
        self.closed = False
        self.application = None  # the connect command's "app", without its query
        self.relays = {}  # message stream id -> RtmpRelay, for an application the script relays

    # --- logging ---------------------------------------------------------------------------

    def log(self, event, **fields):
        self.log_file.write("rtmp", event, conn=self.index, **fields)

    # --- main loop -------------------------------------------------------------------------

    def run(self):
        self.log("connection", peer="%s:%d" % self.peer)
        try:
            self.fire("connection")
            mode = self.config.get("handshake", "normal")
            if mode in ("stall", "close", "reset"):
                self.log("handshake_refused", mode=mode)
                self.perform({"action": mode})
            elif mode == "wrong_s0":
                self.wrong_s0_then_garbage()
            elif mode == "trickle":
                info = server_handshake(self.link, send=self.trickle)
                self.log("handshake", mode=mode, **info)
                self.fire("handshake")
            else:
                info = server_handshake(self.link, mode=mode)
                self.log("handshake", mode=mode, **info)
                self.fire("handshake")
            while not self.closing.is_set():
                if self.read_paused.is_set():
                    self.closing.wait()
                    break
                message = self.reader.read_message()
                self.handle(message)
                self.acknowledge_if_due()
        except PeerClosed:
            if not self.closing.is_set():
                self.close_reason = self.close_reason or "peer closed"
                self._closed_by("client")
                # Closed our way too, as a server does once it has read the client's end: a
                # client that waits for that (a broadcaster whose closed connection lingers until
                # the server has read it all) would otherwise wait out its own bound.
                self.link.close()
                return
        except ProtocolError as error:
            self.log("protocol_error", error=str(error))
            self.close_reason = "protocol error"
            self.link.close()
        except OSError as error:
            if not self.closing.is_set():
                self.close_reason = "socket error: %s" % error
                self._closed_by("client")
                self.link.close()
                return
        except Exception as error:  # a fault of the fake itself: record it for the test to see
            self.log("fake_error", error="%s: %s" % (type(error).__name__, error))
            self.close_reason = "fake error"
            self.link.close()
        self._closed_by("server")

    def _closed_by(self, who):
        self.closed = True
        self.finish_flv()
        self.close_relays()
        self.log("closed", by=who, reason=self.close_reason, bytes_read=self.link.bytes_read,
                 bytes_written=self.link.bytes_written, media=self.media)

    def finish_flv(self):
        if self.flv is not None and self.flv is not self.server.flv:
            self.flv.close()

    # --- hostile handshakes ----------------------------------------------------------------

    def trickle(self, data):
        """Writes the handshake reply one byte per pause ("trickle_ms"), as a server that holds a
        client with a reply that never quite arrives."""
        pause = float(self.config.get("trickle_ms", 1000)) / 1000.0
        self.log("trickle", bytes=len(data), pause_ms=pause * 1000)
        for index in range(len(data)):
            if self.closing.wait(pause if index else 0):
                raise PeerClosed("closing")
            self.link.send(data[index:index + 1])

    def wrong_s0_then_garbage(self):
        """Reads C0 and C1, answers with a wrong S0 version and then only bytes from a seeded random
        source, and reads whatever the client sends until it goes."""
        self.link.recv_exact(1 + 1536)
        source = random.Random(int(self.config.get("garbage_seed", 1)))
        size = int(self.config.get("garbage_bytes", 65536))
        version = int(self.config.get("s0_version", 6)) & 0xFF
        garbage = bytes(source.getrandbits(8) for _ in range(2 * 1536 + size))
        self.link.send(bytes([version]) + garbage)
        self.log("sent", what="wrong_s0", s0_version=version, size=len(garbage))
        while not self.closing.is_set():
            self.link.recv_exact(1)

    def ping_flood(self, count, interval):
        """Ping requests 1, 2, ..., count from a thread of its own, as fast as the socket takes them
        (or one per interval), while the connection's thread goes on reading."""
        sent = 0
        try:
            for value in range(1, count + 1):
                if self.closing.is_set() or (interval and self.closing.wait(interval)):
                    break
                self.writer.write(PROTOCOL_CONTROL_CSID, USER_CONTROL, 0, self.timestamp(),
                                  user_control_payload(6, value))
                sent = value
        except OSError:
            pass
        self.log("sent", what="ping_flood", count=sent)

    # --- incoming messages -----------------------------------------------------------------

    def handle(self, message):
        kind = message.type
        payload = message.payload
        if kind == SET_CHUNK_SIZE:
            size = struct.unpack(">I", payload[:4])[0] & 0x7FFFFFFF if len(payload) >= 4 else None
            self.log("set_chunk_size", size=size)
            if size:
                self.reader.chunk_size = size
            self.fire("set_chunk_size")
        elif kind == ABORT:
            csid = struct.unpack(">I", payload[:4])[0] if len(payload) >= 4 else None
            dropped = self.reader.abort(csid)
            self.log("abort", chunk_stream=csid, dropped_bytes=dropped)
        elif kind == ACKNOWLEDGEMENT:
            value = struct.unpack(">I", payload[:4])[0] if len(payload) >= 4 else None
            self.log("acknowledgement", value=value, bytes_written=self.link.bytes_written)
            self.fire("acknowledgement")
        elif kind == WINDOW_ACK_SIZE:
            value = struct.unpack(">I", payload[:4])[0] if len(payload) >= 4 else None
            self.log("window_ack_size", size=value)
            self.ack_window_from_client = value
        elif kind == SET_PEER_BANDWIDTH:
            size, limit = struct.unpack(">IB", payload[:5]) if len(payload) >= 5 else (None, None)
            self.log("set_peer_bandwidth", size=size, limit=limit)
        elif kind == USER_CONTROL:
            self.handle_user_control(payload)
        elif kind in (COMMAND_AMF0, COMMAND_AMF3):
            self.handle_command(message, payload[1:] if kind == COMMAND_AMF3 else payload)
        elif kind in (AUDIO, VIDEO, DATA_AMF0, DATA_AMF3, AGGREGATE):
            self.handle_media(message)
        else:
            self.log("unknown_message", type=kind, size=len(payload), stream_id=message.stream_id)

    def handle_user_control(self, payload):
        if len(payload) < 2:
            self.log("user_control", event_type=None, size=len(payload))
            return
        event_type = struct.unpack(">H", payload[:2])[0]
        values = [struct.unpack(">I", payload[i:i + 4])[0] for i in range(2, len(payload) - 3, 4)]
        self.log("user_control", event_type=event_type, values=values, size=len(payload))
        if event_type == 6 and values:
            # A client's ping request is answered the way real servers do.
            self.send_user_control(7, values[0])
        if event_type == 7:
            self.fire("ping_response")

    def handle_command(self, message, body):
        values, markers, error = amf0.decode_all(body)
        if error or not values or not isinstance(values[0], str):
            self.log("bad_command", error=error or "no command name", size=len(body), stream_id=message.stream_id,
                     values=amf0.plain(values))
            return
        name = values[0]
        txn = values[1] if len(values) > 1 and isinstance(values[1], (int, float)) else None
        command_object = values[2] if len(values) > 2 else None
        args = values[3:]
        self.log("command", name=name, txn=txn, command_object=amf0.plain(command_object),
                 args=amf0.plain(args), markers=markers, stream_id=message.stream_id,
                 chunk_stream=message.chunk_stream_id, fmt=message.fmt, timestamp=message.timestamp,
                 amf3=message.type == COMMAND_AMF3)
        if name == "callModule":
            self.handle_module_call(args)
        handler = getattr(self, "on_" + name, None)
        reply = self.config.get(name)
        if isinstance(reply, dict) and reply.get("reply") in ("result", "error") and name not in (
                "connect", "createStream", "publish"):
            self.generic_reply(name, txn, reply, message.stream_id)
        elif handler is not None:
            handler(txn, command_object, args, message.stream_id)
        self.fire(name)

    def handle_media(self, message):
        kind = KIND_BY_TYPE[message.type]
        payload = message.payload
        summary = self.media.setdefault(kind, {"count": 0, "bytes": 0, "first_timestamp": message.timestamp,
                                               "last_timestamp": message.timestamp, "monotonic": True})
        if message.timestamp < summary["last_timestamp"]:
            summary["monotonic"] = False
        summary["count"] += 1
        summary["bytes"] += len(payload)
        summary["last_timestamp"] = message.timestamp
        fields = {}
        if message.type == DATA_AMF0:
            values, _, error = amf0.decode_all(payload)
            fields["values"] = amf0.plain(values)
            if error:
                fields["decode_error"] = error
        if self.config.get("media_log", "each") == "each" or message.type == DATA_AMF0:
            self.log("media", kind=kind, type=message.type, stream_id=message.stream_id,
                     chunk_stream=message.chunk_stream_id, fmt=message.fmt, timestamp=message.timestamp,
                     size=len(payload), head=payload[:16].hex(), **fields)
        if not self.flv_checked:
            self.flv_checked = True
            self.flv = self.server.flv_writer(self.index)
        if self.flv is not None and message.type in (AUDIO, VIDEO, DATA_AMF0):
            self.flv.write(message.type, message.timestamp, payload)
        relay = self.relays.get(message.stream_id)
        if relay is not None and message.type in (AUDIO, VIDEO, DATA_AMF0):
            relay.forward(message)
        self.fire(kind, count=summary["count"])
        if kind in ("audio", "video"):
            total = sum(self.media.get(k, {}).get("count", 0) for k in ("audio", "video"))
            self.fire("media", count=total)

    def acknowledge_if_due(self):
        window = self.ack_window if self.ack_window is not None else self.ack_window_from_client
        if window and self.link.bytes_read - self.last_ack >= window:
            self.last_ack = self.link.bytes_read
            self.send_control(ACKNOWLEDGEMENT, self.link.bytes_read & 0xFFFFFFFF)

    # --- command handlers ------------------------------------------------------------------

    def on_connect(self, txn, command_object, args, stream_id):
        if isinstance(command_object, dict) and isinstance(command_object.get("app"), str):
            self.application = command_object["app"].split("?", 1)[0]
        reply = self.config.get("connect") or {}
        mode = reply.get("reply", "success")
        if mode == "success":
            if self.config.get("window_ack_size") is not None:
                self.send_control(WINDOW_ACK_SIZE, int(self.config["window_ack_size"]))
            if self.config.get("peer_bandwidth") is not None:
                size, limit = self.config["peer_bandwidth"]
                self.send_control(SET_PEER_BANDWIDTH, int(size), int(limit))
            if self.config.get("stream_begin"):
                self.send_user_control(0, 0)
            if self.config.get("chunk_size") is not None:
                self.set_chunk_size(int(self.config["chunk_size"]))
            properties = reply.get("properties", {"fmsVer": "FMS/3,5,7,7009", "capabilities": 31, "mode": 1})
            information = {"level": "status", "code": reply.get("code", "NetConnection.Connect.Success"),
                           "description": reply.get("description", "Connection succeeded."), "objectEncoding": 0}
            information.update(reply.get("information", {}))
            self.send_command(reply.get("command", "_result"), txn, properties, [information])
            if reply.get("close_after"):
                self.perform({"action": "close"})
        elif mode == "error":
            information = {"level": "error", "code": reply.get("code", "NetConnection.Connect.Rejected"),
                           "description": reply.get("description", "Connection rejected.")}
            application = reply.get("application")
            if application is None and any(k in reply for k in ("auth_lock", "message_token", "password_lock")):
                element = {"reason": {}}
                if "auth_lock" in reply:
                    element["reason"]["authLock"] = reply["auth_lock"]
                if "password_lock" in reply:
                    element["reason"]["passwordLock"] = reply["password_lock"]
                if "message_token" in reply:
                    element["error"] = {"authLock": {"messageToken": reply["message_token"]}}
                application = [element]
            if application is not None:
                information["application"] = application
            information.update(reply.get("information", {}))
            self.send_command(reply.get("command", "_error"), txn, None, [information])
            if reply.get("close_after", True):
                self.perform({"action": "close"})
        elif mode == "reject":
            self.send_command("reject", 0, None, [reply.get("lock", {})])
            if reply.get("close_after", True):
                self.perform({"action": "close"})
        elif mode in ("close", "reset", "stall"):
            self.perform({"action": mode})
        # "none": no answer at all, the connection stays open

    def on_createStream(self, txn, command_object, args, stream_id):
        reply = self.config.get("createStream") or {}
        mode = reply.get("reply", "result")
        if mode == "result":
            new_id = reply.get("stream_id", self.next_stream_id)
            self.next_stream_id = int(new_id) + 1
            self.send_command("_result", txn, None, [new_id])
        elif mode == "error":
            self.send_command("_error", txn, None, [{"level": "error", "code": reply.get("code", "NetConnection.Call.Failed"),
                                                     "description": reply.get("description", "createStream failed.")}])
        elif mode in ("close", "reset", "stall"):
            self.perform({"action": mode})

    def on_publish(self, txn, command_object, args, stream_id):
        reply = self.config.get("publish") or {}
        mode = reply.get("reply", "start")
        name = args[0] if args and isinstance(args[0], str) else None
        if mode == "start":
            self.published[stream_id] = name
            self.start_relay(stream_id, name)
            if self.config.get("stream_begin"):
                self.send_user_control(0, stream_id)
            info = {"level": "status", "code": reply.get("code", "NetStream.Publish.Start"),
                    "description": reply.get("description", "%s is now published." % name), "details": name}
            self.send_command("onStatus", 0, None, [info], stream_id=stream_id)
        elif mode == "error":
            info = {"level": "error", "code": reply.get("code", "NetStream.Publish.BadName"),
                    "description": reply.get("description", "%s is already being published." % name),
                    "details": name}
            self.send_command("onStatus", 0, None, [info], stream_id=stream_id)
        elif mode in ("close", "reset", "stall"):
            self.perform({"action": mode})
            return
        if reply.get("close_after"):
            self.perform({"action": "close"})

    def on_deleteStream(self, txn, command_object, args, stream_id):
        deleted = args[0] if args else None
        self.published.pop(deleted, None)
        relay = self.relays.pop(deleted, None)
        if relay is not None:
            relay.close()

    def on_FCUnpublish(self, txn, command_object, args, stream_id):
        name = args[0] if args and isinstance(args[0], str) else None
        for number, relay in list(self.relays.items()):
            if relay.name == name:
                self.relays.pop(number).close()

    def start_relay(self, stream_id, name):
        """The script's "relay": {application: "rtmp://host[:port]/application"} hands what is
        published on that application on to the URL, under the name published here."""
        target = (self.config.get("relay") or {}).get(self.application)
        if not target or not name:
            return
        previous = self.relays.pop(stream_id, None)
        if previous is not None:
            previous.close()
        try:
            self.relays[stream_id] = RtmpRelay(
                target, name, self.log, self.index,
                queue_limit=int(self.config.get("relay_queue_bytes") or MAX_QUEUED_BYTES),
                send_timeout=float(self.config.get("relay_send_timeout_ms") or SEND_TIMEOUT * 1000) / 1000.0)
        except ValueError as error:
            self.log("relay_failed", target=target, error=str(error), forwarded=0)
            say_on_stderr("the relay to %s cannot start: %s" % (target, error))

    def close_relays(self):
        for relay in self.relays.values():
            relay.close()
        self.relays = {}

    def handle_module_call(self, args):
        """The service's module channel: "callModule" with a module name, an action and maybe one
        object ("record"/"start", "poll"/"start" {question, answers}, "gps"/"setLocation" {...})."""
        module = args[0] if args and isinstance(args[0], str) else None
        action = args[1] if len(args) > 1 and isinstance(args[1], str) else None
        data = args[2] if len(args) > 2 else None
        self.log("module_call", module=module, action=action, data=amf0.plain(data), extra=amf0.plain(args[3:]))
        if module == "record" and (self.config.get("record") or {}).get("auto"):
            self.record_lifecycle(action, data)
        if module == "poll" and (self.config.get("poll") or {}).get("auto"):
            self.poll_lifecycle(action, data)
        self.fire("%s.%s" % (module, action))

    def record_lifecycle(self, action, data):
        """An opt-in stand-in for the service's recorder: each record action gets the event the
        service answers it with."""
        config = self.config.get("record") or {}
        if action == "start":
            self.record_file = config.get("file_name", "record-%d.flv" % self.index)
            self.perform({"action": "record_started", "file_name": self.record_file})
        elif action == "continueRecord":
            self.record_file = (data or {}).get("fileName") if isinstance(data, dict) else None
            self.perform({"action": "record_continued", "args": [{"fileName": self.record_file}]})
        elif action == "stop":
            self.perform({"action": "record_ready", "args": [{"fileName": getattr(self, "record_file", None)}]})
        elif action == "save":
            self.perform({"action": "record_saved", "video_id": config.get("video_id", "video-%d" % self.index)})

    def poll_lifecycle(self, action, data):
        config = self.config.get("poll") or {}
        if action == "start":
            answers = data.get("answers") if isinstance(data, dict) else None
            votes = config.get("votes", [0] * len(answers or []))
            self.perform({"action": "poll_votes", "votes": votes})

    def generic_reply(self, name, txn, reply, stream_id):
        values = reply.get("values", [])
        self.send_command("_result" if reply["reply"] == "result" else "_error", txn, reply.get("command_object"),
                          values, stream_id=stream_id)

    # --- scripted rules --------------------------------------------------------------------

    def fire(self, trigger, count=None):
        """Runs the rules whose "after" names this trigger; "nth" picks one occurrence (1 = first)
        and, for media triggers, counts messages of that kind."""
        occurrence = self.trigger_counts.get(trigger, 0) + 1
        self.trigger_counts[trigger] = occurrence
        if count is None:
            count = occurrence
        for rule in self.config.get("on") or []:
            if rule.get("after") != trigger:
                continue
            nth = rule.get("nth")
            if nth is not None and nth != count:
                continue
            actions = rule.get("do") or []
            if isinstance(actions, dict):
                actions = [actions]
            delay = rule.get("delay_ms")
            if delay:
                timer = threading.Timer(delay / 1000.0, self._run_actions_guarded, args=(actions,))
                timer.daemon = True
                timer.start()
            else:
                self.run_actions(actions)

    def _run_actions_guarded(self, actions):
        try:
            self.run_actions(actions)
        except OSError:
            pass

    def run_actions(self, actions):
        for action in actions:
            if self.closing.is_set():
                return
            self.perform(action)

    def perform(self, action):
        what = action.get("action")
        if what == "send_command":
            self.send_command(action["name"], action.get("txn", 0), action.get("command_object"),
                              action.get("args", []), stream_id=action.get("stream_id", 0),
                              csid=action.get("chunk_stream"), data=action.get("data", False))
        elif what == "interleave":
            # Commands on distinct chunk streams whose chunks alternate on the wire.
            messages = []
            for number, spec in enumerate(action.get("commands", [])):
                values = [spec["name"], spec.get("txn", 0), spec.get("command_object")] + list(spec.get("args", []))
                csid = spec.get("chunk_stream", 20 + number)
                messages.append((csid, COMMAND_AMF0, spec.get("stream_id", 0), self.timestamp(), amf0.encode_all(values)))
            self.writer.write_interleaved(messages)
            self.log("sent", what="interleaved", names=[spec["name"] for spec in action.get("commands", [])],
                     chunk_streams=[m[0] for m in messages], sizes=[len(m[4]) for m in messages])
        elif what in ("ping", "sleep", "wakeup"):
            stream_id = action.get("stream_id", 0)
            self.send_command(what, 0, None, action.get("args", []), stream_id=stream_id)
        elif what == "reject":
            self.send_command("reject", 0, None, [action.get("lock", {})])
        elif what in RECORD_EVENTS or what in RECORD_EVENTS.values():
            name = RECORD_EVENTS.get(what, what)
            self.send_command(name, 0, None, self.record_event_args(name, action), stream_id=action.get("stream_id", 0))
        elif what in ("module_info", "module_init"):
            name = "moduleInfo" if what == "module_info" else "moduleInit"
            self.send_command(name, 0, None, [action.get("data", {})], stream_id=action.get("stream_id", 0))
        elif what in ("viewers", "all_viewers", "tagline", "poll_votes", "stream_state"):
            data = {
                "viewers": lambda: {"viewers": action.get("count", False)},
                "all_viewers": lambda: {"allViewers": action.get("count", False)},
                "tagline": lambda: {"meta": {"tagline": action.get("text", "")}},
                "poll_votes": lambda: {"poll": {"votes": action.get("votes", [])}},
                "stream_state": lambda: {"stream": action.get("state", "live")},
            }[what]()
            self.send_command(action.get("command", "moduleInfo"), 0, None, [data],
                              stream_id=action.get("stream_id", 0))
        elif what == "ping_flood":
            threading.Thread(target=self.ping_flood, name="rtmp-ping-flood-%d" % self.index, daemon=True,
                             args=(int(action.get("count", 10000)), action.get("interval_ms", 0) / 1000.0)).start()
        elif what == "ping_request":
            value = action.get("value", int((time.monotonic() - self.started) * 1000) & 0xFFFFFFFF)
            self.send_user_control(6, value)
        elif what == "user_control":
            self.send_user_control(action["event_type"], *action.get("values", []))
        elif what == "set_chunk_size":
            self.set_chunk_size(int(action["size"]))
        elif what == "window_ack_size":
            self.send_control(WINDOW_ACK_SIZE, int(action["size"]))
        elif what == "peer_bandwidth":
            self.send_control(SET_PEER_BANDWIDTH, int(action["size"]), int(action.get("limit", 2)))
        elif what == "acknowledgement":
            self.send_control(ACKNOWLEDGEMENT, int(action.get("value", self.link.bytes_read)) & 0xFFFFFFFF)
        elif what == "filler":
            self.send_filler(int(action.get("bytes", 300000)))
        elif what == "raw":
            data = bytes.fromhex(action["hex"])
            self.log("sent", what="raw", size=len(data))
            self.link.send(data)
        elif what == "wait":
            self.closing.wait(action.get("ms", 0) / 1000.0)
        elif what == "slow_read":
            self.link.slow_read = (max(1, int(action.get("bytes", 1))), action.get("pause_ms", 10) / 1000.0)
            self.log("slow_read", bytes=self.link.slow_read[0], pause_ms=action.get("pause_ms", 10))
        elif what == "close":
            self.log("closing", how="close")
            self.close_reason = "scripted close"
            self.closing.set()
            self.link.close()
        elif what == "reset":
            self.log("closing", how="reset")
            self.close_reason = "scripted reset"
            self.closing.set()
            self.link.reset()
        elif what == "stall":
            # Neither reads nor writes again; the socket stays open until the fake stops.
            self.log("stalled")
            self.link.writes_blocked.set()
            self.read_paused.set()
        else:
            self.log("fake_error", error="unknown action %r" % (what,))

    @staticmethod
    def record_event_args(name, action):
        """The arguments of a record event: "args" as given, or built from the action's fields."""
        if "args" in action:
            return action["args"]
        if name in ("recordStarted", "recordContinued", "recordReady") and "file_name" in action:
            return [{"fileName": action["file_name"]}]
        if name == "recordSaved" and "video_id" in action:
            return [{"videoId": action["video_id"]}]
        if name == "recordWarning":
            return [action.get("warning", "NO_ACTIVE_RECORD")]
        if name == "recordTimerWarning" and "remain_ms" in action:
            return [{"remain": action["remain_ms"]}]
        return []

    # --- sending ---------------------------------------------------------------------------

    def timestamp(self):
        return int(self.config.get("timestamp_base", 0))

    def send_control(self, kind, *values):
        self.writer.write(PROTOCOL_CONTROL_CSID, kind, 0, self.timestamp(), control_payload(kind, *values))
        self.log("sent", what="control", type=kind, values=list(values))

    def set_chunk_size(self, size):
        self.writer.write(PROTOCOL_CONTROL_CSID, SET_CHUNK_SIZE, 0, self.timestamp(),
                          control_payload(SET_CHUNK_SIZE, size), new_chunk_size=size)
        self.log("sent", what="control", type=SET_CHUNK_SIZE, values=[size])

    def send_user_control(self, event_type, *values):
        self.writer.write(PROTOCOL_CONTROL_CSID, USER_CONTROL, 0, self.timestamp(),
                          user_control_payload(event_type, *values))
        self.log("sent", what="user_control", event_type=event_type, values=list(values))

    def send_command(self, name, txn, command_object, args, stream_id=0, csid=None, data=False):
        values = [name] if data else [name, txn if txn is not None else 0, command_object]
        values += list(args)
        payload = amf0.encode_all(values)
        csid = csid or int(self.config.get("command_chunk_stream", DEFAULT_COMMAND_CSID))
        self.writer.write(csid, DATA_AMF0 if data else COMMAND_AMF0, stream_id, self.timestamp(), payload)
        self.log("sent", what="data" if data else "command", name=name, txn=txn, stream_id=stream_id,
                 chunk_stream=csid, size=len(payload))

    def send_filler(self, total):
        """Data messages the client has no use for, to drive its acknowledgement window."""
        sent = 0
        while sent < total:
            text = "x" * max(0, min(60000, total - sent - 20))
            payload = amf0.encode_all(["onFiller", text])
            self.writer.write(int(self.config.get("command_chunk_stream", DEFAULT_COMMAND_CSID)), DATA_AMF0, 0,
                              self.timestamp(), payload)
            sent += len(payload)
        self.log("sent", what="filler", size=sent)
