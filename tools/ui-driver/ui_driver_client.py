#!/usr/bin/env python3
"""Command-line client of the UI driver (ui_driver.h): asks a running program what its windows
show, over the socket its TESSARINE_UI_DRIVER variable named.

    ui_driver_client.py SOCKET pid | windows | popup
    ui_driver_client.py SOCKET widget NAME | widgets [WINDOW] | cells NAME | element ID
    ui_driver_client.py SOCKET screenshot [WINDOW] -o FILE.png
    ui_driver_client.py SOCKET wait NAME [--timeout SECONDS]   (until a shown widget has that name)
    ui_driver_client.py SOCKET center NAME | element-center ID  (prints "X Y" of its middle on the screen)
    ui_driver_client.py SOCKET raw '{"cmd": ...}'

Prints the answer as JSON; exits 1 when the answer is not ok, 2 on bad use or no connection."""

import argparse
import base64
import json
import socket
import sys
import time


def ask(path, request, timeout=30.0):
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as connection:
        connection.settimeout(timeout)
        connection.connect(path)
        connection.sendall(json.dumps(request).encode() + b"\n")
        data = b""
        while not data.endswith(b"\n"):
            chunk = connection.recv(65536)
            if not chunk:
                raise ConnectionError("the program closed the connection")
            data += chunk
    return json.loads(data)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("socket")
    parser.add_argument("command", choices=["pid", "windows", "popup", "widget", "widgets", "cells", "element",
                                            "screenshot", "wait", "raw", "center", "element-center"])
    parser.add_argument("argument", nargs="?")
    parser.add_argument("-o", "--output", help="the screenshot's file")
    parser.add_argument("--timeout", type=float, default=60.0)
    options = parser.parse_args()

    keys = {"widget": "name", "cells": "name", "element": "id", "widgets": "window", "screenshot": "window"}
    if options.command in ("widget", "cells", "element", "wait", "raw", "center", "element-center") and not options.argument:
        parser.error(options.command + " needs an argument")
    if options.command == "screenshot" and not options.output:
        parser.error("screenshot needs -o FILE")
    try:
        if options.command in ("center", "element-center"):
            key, cmd, member = ("name", "widget", "widget") if options.command == "center" else ("id", "element", "element")
            answer = ask(options.socket, {"cmd": cmd, key: options.argument})
            found = answer.get(member) if answer.get("ok") else None
            if not found:
                print("ui_driver_client: %s" % answer.get("error", "no such element"), file=sys.stderr)
                return 1
            geometry = found["geometry"]
            print(geometry["x"] + geometry["width"] // 2, geometry["y"] + geometry["height"] // 2)
            return 0
        if options.command == "raw":
            answer = ask(options.socket, json.loads(options.argument))
        elif options.command == "wait":
            deadline = time.monotonic() + options.timeout
            while True:
                # The program may not listen yet (or any more): that is waited out like an absent widget.
                try:
                    answer = ask(options.socket, {"cmd": "widget", "name": options.argument})
                except (OSError, ValueError) as error:
                    answer = {"ok": False, "error": str(error)}
                if answer.get("ok") and answer["widget"].get("visible"):
                    break
                if time.monotonic() > deadline:
                    answer = {"ok": False, "error": "no shown widget named %s within %g s" % (options.argument, options.timeout)}
                    break
                time.sleep(0.2)
        else:
            request = {"cmd": options.command}
            if options.command in keys and options.argument:
                request[keys[options.command]] = options.argument
            answer = ask(options.socket, request)
    except (OSError, ValueError) as error:
        print("ui_driver_client: %s" % error, file=sys.stderr)
        return 2
    if options.command == "screenshot" and answer.get("ok"):
        with open(options.output, "wb") as file:
            file.write(base64.b64decode(answer.pop("png")))
        answer["file"] = options.output
    json.dump(answer, sys.stdout, indent=1)
    sys.stdout.write("\n")
    return 0 if answer.get("ok") else 1


if __name__ == "__main__":
    sys.exit(main())
