#!/usr/bin/env python3
"""A stand-in for the tunnel programs tvx can run (cloudflared, ngrok, lt, loophole, devtunnel,
bore). Installed under those names, it prints its public address in that program's style and
behaves as the environment tells it:

  FAKE_TUNNEL_MODE    url (default)  some noise, then the address; stays up
                      late           nothing for FAKE_TUNNEL_DELAY seconds, then the address
                      exit           some noise, then exits with FAKE_TUNNEL_EXIT_CODE (3)
                      handoff        some noise and the address, then exits with code 0, leaving
                                     its child (FAKE_TUNNEL_CHILD) to run on
                      nourl          some noise, then a log line every FAKE_TUNNEL_INTERVAL (7)
                                     seconds, never the address; stays up
                      silent         prints nothing; stays up
                      chatty         the address, then FAKE_TUNNEL_LOG_BYTES (8 MiB) of log lines;
                                     writes "chatted" to the record once all are written
                      forward        listens on a loopback port, passes every connection on to the
                                     local port from its arguments, and prints bore's address for
                                     it (bore.pub:{listening port})
                      binary         the address inside bytes that are not UTF-8
  FAKE_TUNNEL_IGNORE_TERM=1          ignores SIGTERM (recorded all the same)
  FAKE_TUNNEL_CHILD=1                starts a child process in its own process group
  FAKE_TUNNEL_CHILD=session          starts a child process in a session of its own (as a daemon)
  FAKE_TUNNEL_RECORD=path            appends JSON lines: {"argv", "pid", "pgid", "child"} at
                                     start, {"signal": name} on SIGTERM/SIGINT, {"event": ...}
  FAKE_TUNNEL_HOST=name              the host in the printed address (a random one otherwise)
  FAKE_TUNNEL_SLASH=1                a "/" after the printed address
  FAKE_TUNNEL_LINE=text              printed instead of the address line, with \\xNN escapes
                                     turned into those bytes
"""
import json
import os
import random
import signal
import socket
import string
import subprocess
import sys
import threading
import time

NAME = os.path.basename(sys.argv[0])
MODE = os.environ.get("FAKE_TUNNEL_MODE", "url")
RECORD = os.environ.get("FAKE_TUNNEL_RECORD")
# Re-entrant: a second signal may arrive while the handler of the first is writing.
lock = threading.RLock()


def record(entry):
    if not RECORD:
        return
    with lock, open(RECORD, "a") as out:
        out.write(json.dumps(entry) + "\n")


def say(text):
    if isinstance(text, bytes):
        sys.stdout.buffer.write(text + b"\n")
    else:
        sys.stdout.write(text + "\n")
    sys.stdout.flush()


def local_port():
    """The port tvx asked for: the first argument that is a number or ends with ":{number}"."""
    for arg in sys.argv[1:]:
        tail = arg.rsplit(":", 1)[-1]
        if tail.isdigit():
            return int(tail)
    return 0


def word():
    return "".join(random.choice(string.ascii_lowercase) for _ in range(8))


def address(port):
    line = os.environ.get("FAKE_TUNNEL_LINE")
    if line is not None:
        return line.encode("ascii").decode("unicode_escape").encode("latin-1")
    host = os.environ.get("FAKE_TUNNEL_HOST")
    slash = "/" if os.environ.get("FAKE_TUNNEL_SLASH") == "1" else ""
    if NAME == "cloudflared":
        url = "https://%s.trycloudflare.com%s" % (host or word() + "-" + word(), slash)
        return "2024-05-01T10:00:01Z INF |  %s  |" % url
    if NAME == "ngrok":
        url = "https://%s.ngrok-free.app%s" % (host or word(), slash)
        return ('t=2024-05-01T10:00:01+0000 lvl=info msg="started tunnel" obj=tunnels name=command_line '
                "addr=http://localhost:%d url=%s" % (port, url))
    if NAME == "lt":
        return "your url is: https://%s.loca.lt%s" % (host or word(), slash)
    if NAME == "loophole":
        return "Forwarding https://%s.loophole.site%s -> http://127.0.0.1:%d" % (host or word(), slash, port)
    if NAME == "devtunnel":
        return "Connect via browser: https://%s-%d.asse.devtunnels.ms%s" % (host or word(), port, slash)
    if NAME == "bore":
        return "2024-05-01T10:00:01.000Z  INFO bore_cli::client: listening at bore.pub:%d" % port
    return "https://%s.example.net%s" % (host or word(), slash)


def noise():
    say("%s version 2024.5.0 (stand-in)" % NAME)
    sys.stderr.write("starting up, please wait\r\n")
    sys.stderr.flush()
    say("")
    say("   connecting to the edge...   ")


def on_signal(signo, _frame):
    record({"signal": signal.Signals(signo).name})
    if os.environ.get("FAKE_TUNNEL_IGNORE_TERM") == "1":
        return
    sys.exit(0)


def pipe(source, sink):
    try:
        while True:
            data = source.recv(65536)
            if not data:
                break
            sink.sendall(data)
    except OSError:
        pass
    finally:
        try:
            sink.shutdown(socket.SHUT_WR)
        except OSError:
            pass


def forward(target):
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", 0))
    server.listen(16)
    say(address(server.getsockname()[1]))
    while True:
        incoming, _ = server.accept()
        outgoing = socket.create_connection(("127.0.0.1", target))
        threading.Thread(target=pipe, args=(incoming, outgoing), daemon=True).start()
        threading.Thread(target=pipe, args=(outgoing, incoming), daemon=True).start()


def main():
    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)
    child = None
    if os.environ.get("FAKE_TUNNEL_CHILD") in ("1", "session"):
        session = os.environ.get("FAKE_TUNNEL_CHILD") == "session"
        child = subprocess.Popen(["sleep", "300"], start_new_session=session).pid
    record({"argv": [NAME] + sys.argv[1:], "pid": os.getpid(), "pgid": os.getpgid(0), "child": child})
    port = local_port()

    if MODE == "exit":
        noise()
        sys.exit(int(os.environ.get("FAKE_TUNNEL_EXIT_CODE", "3")))
    if MODE == "silent":
        pass
    elif MODE == "handoff":
        noise()
        say(address(port))
        sys.exit(0)
    elif MODE == "nourl":
        noise()
        interval = float(os.environ.get("FAKE_TUNNEL_INTERVAL", "7"))
        while True:
            time.sleep(interval)
            say("%s INF Retrying connection to the edge" % time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()))
    elif MODE == "late":
        time.sleep(float(os.environ.get("FAKE_TUNNEL_DELAY", "2")))
        say(address(port))
    elif MODE == "forward":
        forward(port)
    elif MODE == "binary":
        sys.stdout.buffer.write(b"\xff\xfe caf\xe9 \xc3\x28\n")
        sys.stdout.buffer.write(b"\xe9\xe9 " + address(port).encode() + b" \xff\n")
        sys.stdout.flush()
    else:
        noise()
        say(address(port))
        if MODE == "chatty":
            line = "INF request served " + "x" * 100
            total = int(os.environ.get("FAKE_TUNNEL_LOG_BYTES", str(8 * 1024 * 1024)))
            written = 0
            while written < total:
                say(line)
                written += len(line) + 1
            record({"event": "chatted"})
    while True:
        time.sleep(3600)


if __name__ == "__main__":
    main()
