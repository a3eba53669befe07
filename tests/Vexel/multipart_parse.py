#!/usr/bin/env python3
"""Reads a multipart/form-data body with Python's email package and prints its parts as JSON.

  multipart_parse.py <content-type header value> <body file>
"""
import json
import sys
from email.parser import BytesParser
from email.policy import HTTP

content_type, path = sys.argv[1], sys.argv[2]
with open(path, "rb") as f:
    body = f.read()
message = BytesParser(policy=HTTP).parsebytes(b"Content-Type: " + content_type.encode() + b"\r\n\r\n" + body)
if not message.is_multipart():
    sys.exit("not multipart")
if message.defects:
    sys.exit("defects: %r" % message.defects)
parts = []
for part in message.iter_parts():
    parts.append({
        "name": part.get_param("name", header="content-disposition"),
        "filename": part.get_filename(),
        "type": part.get_content_type() if part.get("Content-Type") else None,
        "body": part.get_payload(decode=True).hex(),
    })
print(json.dumps(parts))
