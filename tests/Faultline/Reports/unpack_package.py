#!/usr/bin/env python3
"""Reads a report package as the service would: the multipart body (boundary from the file name)
with the email module, every file part un-gzipped. Writes <out>/<field name> for file parts and
prints one line per part: field name, part file name, content type (tab-separated)."""
import gzip
import os
import sys
from email.parser import BytesParser
from email.policy import HTTP

package, out = sys.argv[1], sys.argv[2]
boundary = os.path.basename(package).rsplit(".multipartmime", 1)[0]
body = open(package, "rb").read()
message = BytesParser(policy=HTTP).parsebytes(
    b"Content-Type: multipart/form-data; boundary=" + boundary.encode() + b"\r\n\r\n" + body)
assert message.is_multipart(), "not a multipart body"
for part in message.iter_parts():
    field = part.get_param("name", header="content-disposition")
    filename = part.get_filename() or ""
    payload = part.get_payload(decode=True)
    if part.get_content_type() == "application/x-gzip":
        payload = gzip.decompress(payload)
    if filename:
        with open(os.path.join(out, field), "wb") as f:
            f.write(payload)
    else:
        with open(os.path.join(out, "value." + field), "wb") as f:
            f.write(payload)
    print(f"{field}\t{filename}\t{part.get_content_type()}")
