#!/usr/bin/env python3
"""Signs a table of S3 requests with botocore and prints one Authorization
header per line, in table order.

Input (stdin): a JSON list of cases, each with
  method, endpoint ("https://host[:port]"), bucket, key (raw), params
  ([[name, value], ...], raw), headers ({name: value}), body (text or null),
  unsigned (bool: the body is streamed with UNSIGNED-PAYLOAD), token (or ""),
  region, access, secret, time ("YYYYMMDDTHHMMSSZ").
"""
import datetime
import json
import sys
import types
from unittest import mock
from urllib.parse import quote

from botocore.auth import S3SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials


def sign(case):
    path = "/"
    if case["bucket"]:
        path += quote(case["bucket"], safe="")
        if case["key"]:
            path += "/" + quote(case["key"], safe="/~")
    request = AWSRequest(
        method=case["method"],
        url=case["endpoint"] + path,
        headers=dict(case["headers"]),
        data=(case["body"] or "").encode("utf-8"),
        params=[(n, v) for n, v in case["params"]],
    )
    if case["unsigned"]:
        request.context["client_config"] = types.SimpleNamespace(s3={"payload_signing_enabled": False})
    credentials = Credentials(case["access"], case["secret"], case["token"] or None)
    when = datetime.datetime.strptime(case["time"], "%Y%m%dT%H%M%SZ")
    with mock.patch("botocore.auth.get_current_datetime", return_value=when):
        S3SigV4Auth(credentials, "s3", case["region"]).add_auth(request)
    return request.headers["Authorization"]


def main():
    for case in json.load(sys.stdin):
        print(sign(case))


if __name__ == "__main__":
    main()
