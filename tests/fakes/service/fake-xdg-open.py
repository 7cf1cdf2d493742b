#!/usr/bin/python3
"""A stand-in for xdg-open, put first on PATH under that name: records its arguments (one JSON
array a line in $OPENER_LOG) and plays the user in the browser through the stand-in service's
control: on the page a session opened it enters $OPENER_EMAIL, on the code page it confirms the
code. $OPENER_SERVICE is the service's base URL; without it the user never gets that far (the
address is only recorded)."""
import json
import os
import sys
import urllib.parse
import urllib.request

with open(os.environ["OPENER_LOG"], "a") as log:
    log.write(json.dumps(sys.argv[1:]) + "\n")
if "OPENER_SERVICE" not in os.environ:
    sys.exit(0)
query = urllib.parse.parse_qs(urllib.parse.urlsplit(sys.argv[1]).query)
if "email" in query:
    wanted = {"email": query["email"][0]}
else:
    wanted = {"email": os.environ["OPENER_EMAIL"], "session": query["session"][0]}
request = urllib.request.Request(
    os.environ["OPENER_SERVICE"] + "/__test__/web-login", json.dumps(wanted).encode(), {"Content-Type": "application/json"}
)
urllib.request.urlopen(request).read()
