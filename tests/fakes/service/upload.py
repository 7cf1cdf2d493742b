"""The upload endpoints of the stand-in service: the announcement with a push plan, the chunk
sink that checks each chunk's CRC-32C and assembles the file by chunk number, the commit, the
end, the readiness check, and the pull downloader that fetches the file through the share link.
Installed into service.py's route table by `install`; controls under /__test__/upload. README.md
beside this file describes them.

Threads: handlers run on the service's connection threads, each pull on a thread of its own;
everything they share lives in `Uploads`, under its lock.
"""

import hashlib
import http.client
import json
import socket
import ssl
import threading
import time
import urllib.parse

import crc32c

DEFAULT_CONFIG = {
    "method": "PUT",  # or "POST" (multipart); any other text is sent as it is
    "plan": "endpoints",  # "endpoints" (one URL per chunk), "endpoint" (one URL), "none"
    "chunkSize": None,  # None: the client computes it
    "commit": True,
    "context": "ctx-1",  # the announcement's context; None: none
    "endContext": None,  # a context the end answer replaces it with
    "processingRounds": 0,  # readiness answers "processing" this many times before "ok"
    "readyStatus": "ok",
    "link": True,  # the end answer carries a link
    "until": "2030_01_02-03_04",
    "verify": True,  # False: chunks are neither checked nor kept (benchmarks)
    "failChunk": None,  # {"index": 2, "times": 1, "status": 500}; "times" -1: always
    "wrongChecksum": None,  # {"index": 2, "times": 1}: the answer echoes another checksum
    "chunkDelayMs": 0,
    # Pull: "fetch" False never fetches the file; "delayMs" waits before the fetch; "ranges"
    # None fetches the whole file, N fetches N-byte ranges; "probe" first asks for bytes=0-0;
    # "shutdownMessage" is posted to /{uid}/shutdown "after" the "fetch" or once the readiness
    # check gave its "verdict"; "caFile" and "connectTo" ({"host:port": "127.0.0.1:port"}, the
    # host may be "*.domain") reach a relay over TLS.
    "pull": {"fetch": True, "delayMs": 0, "ranges": None, "probe": False, "shutdownMessage": None,
             "after": "fetch", "caFile": None, "connectTo": {}},
}


class Uploads:
    def __init__(self):
        self.lock = threading.Lock()
        self.config = json.loads(json.dumps(DEFAULT_CONFIG))
        self.uploads = {}  # uid -> record
        self.fault_counts = {}


def state_of(service):
    if not hasattr(service, "uploads"):
        service.uploads = Uploads()
    return service.uploads


def crc_of(data):
    return crc32c.crc32c(data) & 0xFFFFFFFF


def discards_body(service, method, target):
    """Whether a request's body may be dropped unread into memory: a chunk PUT while chunks are
    neither checked nor kept (the benchmarks' sink; its log entry then has no body)."""
    if method != "PUT" or urllib.parse.urlsplit(target).path != "/upload/chunk":
        return False
    state = state_of(service)
    with state.lock:
        return not state.config["verify"]


def install(svc):
    """Registers the routes with service.py's `route` (svc is that module)."""
    route, json_reply, refuse, Refusal = svc.route, svc.json_reply, svc.refuse, svc.Refusal

    @route(["GET"], r"/api/upload", auth="device")
    def announce(service, request):
        state = state_of(service)
        wanted = {name: request.param(name) for name in ("t", "uid", "size", "serialNumber", "filename", "mode")}
        missing = [name for name, value in wanted.items() if not value]
        if missing:
            return refuse(400, f"Missing {', '.join(missing)}")
        if wanted["serialNumber"] != request.device.serial:
            return json_reply({"success": False, "message": "Serial number does not match the device"})
        with state.lock:
            config = json.loads(json.dumps(state.config))
            record = {
                "t": wanted["t"],
                "uid": wanted["uid"],
                "size": int(wanted["size"]),
                "filename": wanted["filename"],
                "mode": wanted["mode"],
                "link": request.param("link"),
                "chunks": {},
                "total": None,
                "committed": None,
                "ended": False,
                "readyChecks": 0,
                "pulled": None,
                "pullRequests": [],
                "pullError": None,
                "verdict": threading.Event(),  # the readiness check answered "ok" or "fail"
            }
            state.uploads[wanted["uid"]] = record
        answer = {
            "success": True,
            "uid": wanted["uid"],
            "retentionPeriod": wanted["t"],
            "fileName": wanted["filename"],
            "fileSize": int(wanted["size"]),
        }
        if config["context"] is not None:
            answer["context"] = config["context"]
        if wanted["mode"] == "push":
            base = f"http://{request.headers.get('Host')}"
            answer["method"] = config["method"]
            if config["chunkSize"] is not None:
                answer["chunkSize"] = config["chunkSize"]
            chunk = config["chunkSize"] or 4 * 1024 * 1024
            total = max(1, -(-int(wanted["size"]) // max(chunk, 1)))
            if config["plan"] == "endpoints":
                answer["endpoints"] = [f"{base}/upload/chunk?uid={wanted['uid']}&n={k}" for k in range(1, total + 1)]
            elif config["plan"] == "endpoint":
                answer["endpoint"] = f"{base}/upload/chunk?uid={wanted['uid']}"
            if config["commit"]:
                answer["commit"] = f"{base}/upload/commit"
        elif wanted["mode"] == "pull" and record["link"]:
            threading.Thread(target=pull, args=(state, record, config["pull"]), daemon=True).start()
        return json_reply(answer)

    def chunk_fault(state, name, index):
        """Counts a chunk fault down; the fault when it applies to this chunk now."""
        with state.lock:
            fault = state.config.get(name)
            if not fault or int(fault.get("index", 0)) != index:
                return None
            used = state.fault_counts.get((name, index), 0)
            times = int(fault.get("times", 1))
            if times >= 0 and used >= times:
                return None
            state.fault_counts[(name, index)] = used + 1
            return fault

    @route(["PUT", "POST"], r"/upload/chunk")
    def chunk(service, request):
        state = state_of(service)
        if request.method == "PUT":
            fields = {
                "uid": request.headers.get("X-Upload-UID"),
                "index": request.headers.get("X-Upload-Chunk-Index"),
                "total": request.headers.get("X-Upload-Total-Chunks"),
                "checksum": request.headers.get("X-Upload-Checksum"),
            }
            data = request.body
            length = len(data) if request.discarded is None else request.discarded
        else:
            form = request.form()
            fields = {
                "uid": form.get("uid"),
                "index": form.get("chunkIndex"),
                "total": form.get("totalChunks"),
                "checksum": form.get("checksum"),
            }
            data = form.get("file")
            if isinstance(data, str):
                data = data.encode("utf-8")
            length = len(data) if data is not None else 0
        if any(value is None for value in fields.values()) or data is None:
            return refuse(400, "Missing chunk fields")
        index = int(fields["index"])
        with state.lock:
            record = state.uploads.get(fields["uid"])
            config = dict(state.config)
        if record is None:
            return refuse(404, "Unknown upload")
        fault = chunk_fault(state, "failChunk", index)
        if fault is not None:
            return json_reply({"success": False, "message": f"Scripted failure of chunk {index}"}, int(fault.get("status", 500)))
        if config["chunkDelayMs"]:
            time.sleep(config["chunkDelayMs"] / 1000)
        computed = crc_of(data) if config["verify"] else int(fields["checksum"])
        if config["verify"] and str(computed) != fields["checksum"]:
            return json_reply({"success": False, "message": f"Checksum mismatch: got {computed}"}, 400)
        echoed = computed
        if chunk_fault(state, "wrongChecksum", index) is not None:
            echoed = (computed + 1) & 0xFFFFFFFF
        with state.lock:
            if config["verify"]:
                record["chunks"][index] = data  # a repeated chunk replaces the earlier copy
            else:
                record["chunks"][index] = length
            record["total"] = int(fields["total"])
        return json_reply({"success": True, "chunkIndex": index, "checksum": echoed, "etag": f"e{index}"})

    @route(["POST"], r"/upload/commit")
    def commit(service, request):
        state = state_of(service)
        body = request.json_object()
        with state.lock:
            record = state.uploads.get(body.get("uid"))
            if record is None:
                return refuse(404, "Unknown upload")
            record["committed"] = body
        return json_reply({"success": True, "message": "Committed"})

    @route(["GET"], r"/api/upload/end", auth="device")
    def end(service, request):
        state = state_of(service)
        with state.lock:
            record = state.uploads.get(request.param("uid"))
            config = dict(state.config)
            if record is None:
                return json_reply({"success": False, "message": "Unknown upload"})
            if record["mode"] == "push" and config["verify"]:
                total = int(request.param("totalChunks") or 0)
                if sorted(record["chunks"]) != list(range(1, total + 1)):
                    return json_reply({"success": False, "message": "Chunks are missing"})
                record["assembled"] = b"".join(record["chunks"][k] for k in range(1, total + 1))
            record["ended"] = True
            record["endQuery"] = request.raw_query
        answer = {"success": True}
        if config["link"]:
            answer["link"] = f"https://files.test/{record['uid']}?until={config['until']}"
        if config["endContext"] is not None:
            answer["context"] = config["endContext"]
        return json_reply(answer)

    @route(["GET"], r"/api/upload/valid")
    def valid(service, request):
        state = state_of(service)
        with state.lock:
            record = state.uploads.get(request.param("uid"))
            config = dict(state.config)
            if record is None:
                return json_reply({"success": False, "message": "Unknown upload"})
            record.setdefault("validContexts", []).append(request.param("context"))
            # A pulled file is ready no sooner than the service has it all, whoever else fetched it.
            if record["mode"] == "pull" and record["pulled"] is None:
                if record["pullError"] is None:
                    return json_reply({"success": True, "status": "processing"})
                status = "fail"
            else:
                record["readyChecks"] += 1
                if record["readyChecks"] <= config["processingRounds"]:
                    return json_reply({"success": True, "status": "processing"})
                status = config["readyStatus"]
            if status in ("ok", "fail"):
                record["verdict"].set()
        return json_reply({"success": True, "status": status})


class _Connection(http.client.HTTPSConnection):
    """An HTTPS connection to another address than the URL's host, verified for the host."""

    def __init__(self, host, port, address, context):
        super().__init__(host, port, context=context, timeout=30)
        self._address = address

    def connect(self):
        sock = socket.create_connection(self._address, self.timeout)
        self.sock = self._context.wrap_socket(sock, server_hostname=self.host)


def _connect_target(connect_to, host, port):
    """The address that "host:port" maps to: its own entry, else a "*.domain:port" entry for a
    host under that domain (a relay's links name a port that is known only once it is open)."""
    if f"{host}:{port}" in connect_to:
        return connect_to[f"{host}:{port}"]
    for key, target in connect_to.items():
        pattern, _, key_port = key.rpartition(":")
        if pattern.startswith("*.") and key_port == str(port) and host.endswith(pattern[1:]):
            return target
    return None


def _open(url, options):
    parts = urllib.parse.urlsplit(url)
    port = parts.port or (443 if parts.scheme == "https" else 80)
    target = _connect_target(options.get("connectTo") or {}, parts.hostname, port)
    address = (target.rsplit(":", 1)[0], int(target.rsplit(":", 1)[1])) if target else (parts.hostname, port)
    if parts.scheme == "https":
        context = ssl.create_default_context(cafile=options.get("caFile"))
        return _Connection(parts.hostname, port, address, context), parts
    return http.client.HTTPConnection(address[0], address[1], timeout=30), parts


def _request(method, url, options, headers=None, body=None):
    """One request, retried while the link's server does not answer yet (it starts after the
    announcement); (status, body bytes)."""
    deadline = time.time() + 15
    while True:
        connection, parts = _open(url, options)
        try:
            path = parts.path + (f"?{parts.query}" if parts.query else "")
            connection.request(method, path, body=body, headers=headers or {})
            response = connection.getresponse()
            return response.status, response.read()
        except (ConnectionRefusedError, ConnectionResetError, socket.timeout) as e:
            if time.time() > deadline:
                raise
            last = e  # noqa: F841 - kept for a debugger
            time.sleep(0.2)
        finally:
            connection.close()


def pull(state, record, options):
    link = record["link"]
    size = record["size"]
    if not options.get("fetch", True):
        return
    time.sleep((options.get("delayMs") or 0) / 1000)
    try:
        pieces = []
        if options.get("probe"):
            status, _ = _request("GET", link, options, {"Range": "bytes=0-0"})
            with state.lock:
                record["pullRequests"].append({"range": "bytes=0-0", "status": status})
        step = options.get("ranges")
        if step and size > 0:
            for first in range(0, size, step):
                last = min(first + step, size) - 1
                status, data = _request("GET", link, options, {"Range": f"bytes={first}-{last}"})
                with state.lock:
                    record["pullRequests"].append({"range": f"bytes={first}-{last}", "status": status})
                pieces.append(data)
        else:
            status, data = _request("GET", link, options)
            with state.lock:
                record["pullRequests"].append({"range": None, "status": status})
            pieces.append(data)
        with state.lock:
            record["pulled"] = b"".join(pieces)
    except Exception as e:  # the client sees the consequence; the test reads the reason
        with state.lock:
            record["pullError"] = f"{type(e).__name__}: {e}"
        return
    if options.get("shutdownMessage") is None:
        return
    try:
        if options.get("after") == "verdict" and not record["verdict"].wait(60):
            raise TimeoutError("no readiness verdict within 60 s")
        body = json.dumps({"message": options["shutdownMessage"]}).encode("utf-8")
        status, _ = _request("POST", link.rstrip("/") + "/shutdown", options,
                             {"Content-Type": "application/json"}, body)
        with state.lock:
            record["shutdownStatus"] = status
    except Exception as e:
        with state.lock:
            record["shutdownError"] = f"{type(e).__name__}: {e}"


def control(service, request, name, json_reply, Refusal):
    """/__test__/upload controls; `name` is the part after /__test__/."""
    state = state_of(service)
    if (request.method, name) == ("POST", "upload"):
        wanted = request.json_object()
        with state.lock:
            for key, value in wanted.items():
                if key not in DEFAULT_CONFIG:
                    raise Refusal(400, f"Unknown upload setting {key}")
                if key == "pull":
                    state.config["pull"].update(value)
                else:
                    state.config[key] = value
            state.fault_counts = {}
        return json_reply({"ok": True})
    if (request.method, name) == ("POST", "upload/reset"):
        with state.lock:
            state.config = json.loads(json.dumps(DEFAULT_CONFIG))
            state.uploads = {}
            state.fault_counts = {}
        return json_reply({"ok": True})
    if request.method == "GET" and name.startswith("upload/"):
        uid = name[len("upload/"):]
        with state.lock:
            record = state.uploads.get(uid)
            if record is None:
                raise Refusal(404, f"No upload {uid}")
            assembled = record.get("assembled")
            pulled = record.get("pulled")
            return json_reply({
                "uid": uid,
                "t": record["t"],
                "size": record["size"],
                "filename": record["filename"],
                "mode": record["mode"],
                "link": record["link"],
                "chunks": sorted(record["chunks"]),
                "committed": record["committed"],
                "ended": record["ended"],
                "endQuery": record.get("endQuery"),
                "readyChecks": record["readyChecks"],
                "validContexts": record.get("validContexts", []),
                "assembledSha256": hashlib.sha256(assembled).hexdigest() if assembled is not None else None,
                "pulledSha256": hashlib.sha256(pulled).hexdigest() if pulled is not None else None,
                "pullRequests": record["pullRequests"],
                "pullError": record["pullError"],
                "shutdownStatus": record.get("shutdownStatus"),
                "shutdownError": record.get("shutdownError"),
            })
    raise Refusal(404, f"No test control {request.method} /__test__/{name}")
