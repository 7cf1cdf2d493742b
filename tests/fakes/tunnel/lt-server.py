#!/usr/bin/env python3
"""A stand-in for the LocalTunnel server that LocalTunnel's own client (`lt`, npm package
`localtunnel`) talks to, on loopback, so that the real client can carry a share in the tests.

What the client needs of it (lib/Tunnel.js and lib/TunnelCluster.js of the client):
  GET {host}/?new (or /{subdomain})   JSON {"id", "port", "max_conn_count", "url"}: the client then
                                      opens max_conn_count TCP connections to "port" on the
                                      host's address, pipes each to the local server, and opens a
                                      new one whenever one closes
  the public URL                      each public connection is handed to an idle connection of the
                                      client its Host names ({id}.{domain}), its bytes passed on
                                      unchanged both ways; when either side ends, both are closed

  lt-server.py [--domain loca.lt] [--cert PEM --key PEM] [--max-conn 10] [--record PATH]

With --cert and --key the public side speaks TLS and the URLs are https://{id}.{domain}, else
http://. Once it listens it prints one line: {"api": PORT, "public": PORT}; the client's host is
http://127.0.0.1:{api}, and a recipient reaches {id}.{domain} at 127.0.0.1:{public} (curl's
--connect-to). --record appends JSON lines: {"event": "new", "id"}, {"event": "connected", "id"},
{"event": "request", "id", "line"}. Serves until SIGTERM or SIGINT.
"""
import argparse
import asyncio
import json
import random
import signal
import ssl
import string
import sys

HEADER_LIMIT = 64 * 1024
IDLE_WAIT = 10  # seconds a public connection waits for an idle client connection


class Client:
    def __init__(self, ident):
        self.ident = ident
        self.idle = asyncio.Queue()
        self.server = None


class LtServer:
    def __init__(self, args):
        self.args = args
        self.clients = {}
        self.tls = None
        if args.cert:
            self.tls = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
            self.tls.load_cert_chain(args.cert, args.key)

    def record(self, entry):
        if self.args.record:
            with open(self.args.record, "a") as out:
                out.write(json.dumps(entry) + "\n")

    def url(self, ident):
        return "%s://%s.%s" % ("https" if self.tls else "http", ident, self.args.domain)

    # The client's API: one GET, answered and closed.
    async def api(self, reader, writer):
        try:
            head = await reader.readuntil(b"\r\n\r\n")
            method, target = head.split(b"\r\n", 1)[0].decode("latin-1").split(" ")[:2]
            ident = target.lstrip("/").split("?", 1)[0] or "".join(
                random.choice(string.ascii_lowercase) for _ in range(10))
            if method != "GET" or not ident.isalnum():
                await self.answer(writer, 400, {"message": "Invalid subdomain"})
                return
            client = self.clients.get(ident)
            if client is None:
                client = Client(ident)
                client.server = await asyncio.start_server(
                    lambda r, w, c=client: self.connected(c, r, w), "127.0.0.1", 0)
                self.clients[ident] = client
            self.record({"event": "new", "id": ident})
            await self.answer(writer, 200, {
                "id": ident,
                "port": client.server.sockets[0].getsockname()[1],
                "max_conn_count": self.args.max_conn,
                "url": self.url(ident),
            })
        except (asyncio.IncompleteReadError, asyncio.LimitOverrunError, ConnectionError, ValueError):
            writer.close()

    @staticmethod
    async def answer(writer, status, body):
        data = json.dumps(body).encode()
        writer.write(b"HTTP/1.1 %d %s\r\nContent-Type: application/json\r\nContent-Length: %d\r\n"
                     b"Connection: close\r\n\r\n" % (status, b"OK" if status == 200 else b"Bad Request", len(data))
                     + data)
        await writer.drain()
        writer.close()

    async def connected(self, client, reader, writer):
        self.record({"event": "connected", "id": client.ident})
        await client.idle.put((reader, writer))

    async def idle_connection(self, client):
        while True:
            reader, writer = await asyncio.wait_for(client.idle.get(), IDLE_WAIT)
            if not reader.at_eof() and not writer.is_closing():
                return reader, writer
            writer.close()

    # A recipient's connection to the public URL.
    async def public(self, reader, writer):
        tunnel_writer = None
        try:
            head = await reader.readuntil(b"\r\n\r\n")
            ident = self.host_of(head).split(".", 1)[0]
            client = self.clients.get(ident)
            if client is None:
                writer.write(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
                await writer.drain()
                return
            self.record({"event": "request", "id": ident,
                         "line": head.split(b"\r\n", 1)[0].decode("latin-1")})
            tunnel_reader, tunnel_writer = await self.idle_connection(client)
            tunnel_writer.write(head)
            both = [asyncio.ensure_future(self.pump(reader, tunnel_writer)),
                    asyncio.ensure_future(self.pump(tunnel_reader, writer))]
            _, pending = await asyncio.wait(both, return_when=asyncio.FIRST_COMPLETED)
            for task in pending:
                task.cancel()
        except (asyncio.IncompleteReadError, asyncio.LimitOverrunError, asyncio.TimeoutError, ConnectionError,
                ssl.SSLError):
            pass
        finally:
            for each in (writer, tunnel_writer):
                if each is not None:
                    each.close()

    @staticmethod
    def host_of(head):
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"host":
                return value.strip().decode("latin-1").rsplit(":", 1)[0]
        return ""

    @staticmethod
    async def pump(source, sink):
        try:
            while True:
                data = await source.read(65536)
                if not data:
                    return
                sink.write(data)
                await sink.drain()
        except (ConnectionError, ssl.SSLError):
            return

    async def serve(self):
        api = await asyncio.start_server(self.api, "127.0.0.1", 0, limit=HEADER_LIMIT)
        public = await asyncio.start_server(self.public, "127.0.0.1", 0, ssl=self.tls, limit=HEADER_LIMIT)
        sys.stdout.write(json.dumps({"api": api.sockets[0].getsockname()[1],
                                     "public": public.sockets[0].getsockname()[1]}) + "\n")
        sys.stdout.flush()
        stop = asyncio.Event()
        loop = asyncio.get_running_loop()
        for signo in (signal.SIGTERM, signal.SIGINT):
            loop.add_signal_handler(signo, stop.set)
        await stop.wait()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--domain", default="loca.lt")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--max-conn", type=int, default=10)
    parser.add_argument("--record")
    args = parser.parse_args()
    if bool(args.cert) != bool(args.key):
        parser.error("--cert and --key go together")
    asyncio.run(LtServer(args).serve())


if __name__ == "__main__":
    main()
