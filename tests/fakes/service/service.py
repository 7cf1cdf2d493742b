#!/usr/bin/python3
"""A stand-in for the Talvero service that the tvx client is tested against.

    service.py [--port 0] [--xor-key KEY] [--cert PEM --key PEM] [...]

Binds 127.0.0.1, prints one JSON line {"port": N, "endorsementPublicKey": ..., ...} on standard
output and serves until SIGTERM. The endpoints and the /__test__/ controls are described in
README.md beside this file.

Threads: one per connection (ThreadingHTTPServer); everything they share lives in `State`,
under its lock.
"""

import argparse
import base64
import datetime
import email.parser
import email.policy
import http.cookies
import json
import os
import re
import secrets
import signal
import socket
import ssl
import sys
import threading
import time
import traceback
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import accountcrypto as ac  # noqa: E402
import paseto  # noqa: E402
import upload  # noqa: E402

CONTROL_PREFIX = "/__test__/"
CSRF_COOKIE = "csrftoken"
CSRF_FIELD = "csrfmiddlewaretoken"


# --- replies and requests -------------------------------------------------------------------


class Reply:
    def __init__(self, status=200, body=b"", content_type="application/json", headers=()):
        self.status = status
        self.body = body
        self.content_type = content_type
        self.headers = list(headers)


def json_reply(value, status=200, headers=()):
    return Reply(status, json.dumps(value).encode("utf-8"), "application/json", headers)


def refuse(status, message):
    return json_reply({"message": message}, status)


class Refusal(Exception):
    """Ends a request with a JSON {"message"} answer of the given status."""

    def __init__(self, status, message):
        super().__init__(message)
        self.status = status
        self.message = message


class Request:
    def __init__(self, method, target, headers, body):
        self.method = method
        parsed = urllib.parse.urlsplit(target)
        self.target = target
        self.path = parsed.path
        self.raw_query = parsed.query
        self.query = urllib.parse.parse_qs(parsed.query, keep_blank_values=True)
        self.headers = headers
        self.body = body
        self.discarded = None  # length of a body read and dropped unkept (see Handler.dispatch)
        self.match = None
        self.device = None
        self.fields = {}
        self.log_entry = None

    def param(self, name, default=None):
        values = self.query.get(name)
        return values[0] if values else default

    def json(self):
        try:
            return json.loads(self.body.decode("utf-8"))
        except ValueError as e:
            raise Refusal(400, f"Body is not JSON: {e}") from e

    def json_object(self):
        value = self.json()
        if not isinstance(value, dict):
            raise Refusal(400, "Body is not a JSON object")
        return value

    def form(self):
        """Form fields of an url-encoded or multipart body, one value per name."""
        content_type = self.headers.get("Content-Type", "")
        if content_type.startswith("multipart/form-data"):
            message = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(
                b"Content-Type: " + content_type.encode("latin-1") + b"\r\n\r\n" + self.body
            )
            fields = {}
            for part in message.iter_parts():
                name = part.get_param("name", header="content-disposition")
                if name is not None:
                    fields[name] = part.get_content() if part.get_filename() is None else part.get_payload(decode=True)
            return fields
        pairs = urllib.parse.parse_qsl(self.body.decode("utf-8", "replace"), keep_blank_values=True)
        return {k: v for k, v in reversed(pairs)} if pairs else {}

    def cookies(self):
        jar = http.cookies.SimpleCookie()
        try:
            jar.load(self.headers.get("Cookie", ""))
        except http.cookies.CookieError:
            return {}
        return {k: m.value for k, m in jar.items()}


# --- shared state ---------------------------------------------------------------------------


class Fault:
    ACTIONS = ("status", "malformed", "hang", "close", "delay", "deep", "endless", "drip")

    def __init__(self, wanted):
        self.path = wanted.get("path")
        if not isinstance(self.path, str) or not self.path.startswith("/"):
            raise Refusal(400, 'A fault needs a "path" beginning with "/"')
        self.method = wanted.get("method")
        self.action = wanted.get("action", "status")
        if self.action not in self.ACTIONS:
            raise Refusal(400, f'Unknown fault action "{self.action}"')
        self.status = int(wanted.get("status", 500))
        self.body = wanted.get("body", {"message": "Scripted failure"})
        self.raw_body = wanted.get("rawBody")
        self.delay_ms = int(wanted.get("delayMs", 0))
        # "deep": prefix + depth times "[" + as many "]" + suffix; "endless", "drip": the prefix,
        # then "x" for ever.
        self.depth = int(wanted.get("depth", 0))
        self.prefix = str(wanted.get("prefix", ""))
        self.suffix = str(wanted.get("suffix", ""))
        self.times = wanted.get("times")  # None: until cleared

    def matches(self, request):
        return self.path == request.path and (self.method is None or self.method.upper() == request.method)


class Device:
    def __init__(self, device_id, email, serial, public_key_text):
        self.device_id = device_id
        self.email = email
        self.serial = serial
        self.public_key_text = public_key_text
        self.public_key = ac.load_public_key(public_key_text)


class State:
    def __init__(self):
        self.lock = threading.Lock()
        self.requests = []
        self.tunnels = []  # the scripted relay list, or {"message": ...}
        self.faults = []
        self.release = threading.Event()  # set to let hanging requests go
        self.devices = {}  # public device id -> Device
        self.accounts = {}  # e-mail -> account serial
        self.csrf_tokens = set()
        self.omit_csrf_token = False
        self.logins = []  # e-mail logins, newest last: {"email", "token", "code", "confirmed", ...}
        self.last_code = None
        self.web_sessions = {}  # session value of a browser login -> the login its page started
        self.bindings = {}  # nonce of an issued token -> what binding that token may do
        self.retired_server_keys = []  # server keys before rotations, newest last
        self.forge = False  # answers carry a key and voucher of an impostor
        self.hand_out_key_pair = False  # the session token's answer carries a device key pair

    def log(self, entry):
        with self.lock:
            self.requests.append(entry)

    def annotate(self, entry, key, value):
        with self.lock:
            entry[key] = value

    def take_fault(self, request):
        with self.lock:
            for fault in self.faults:
                if fault.matches(request):
                    if fault.times is not None:
                        fault.times -= 1
                        if fault.times <= 0:
                            self.faults.remove(fault)
                    return fault
        return None

    def clear_faults(self):
        with self.lock:
            self.faults = []
            self.release.set()
            self.release = threading.Event()

    def serial_for(self, email):
        with self.lock:
            return self.accounts.setdefault(email, f"SN{len(self.accounts) + 1:08d}")


# --- the service ----------------------------------------------------------------------------

ROUTES = []  # (methods, compiled path pattern, handler, auth, fallback) in the order of registration


def route(methods, pattern, auth=None, fallback=False):
    """Registers a handler for the methods and a full-match path pattern. `auth` is None, "device"
    (a verified device-signed request; request.device is set) or "csrf" (a checked form post).
    The first route whose pattern and method match answers; `fallback` routes answer only paths
    that no other route's pattern matches, whatever the order of registration."""

    def register(handler):
        ROUTES.append((tuple(m.upper() for m in methods), re.compile(pattern), handler, auth, fallback))
        return handler

    return register


class Service:
    def __init__(self, xor_key, endorsement_key, server_key, timestamp_window):
        self.xor_key = xor_key
        self.endorsement_key = endorsement_key
        self.server_key = server_key
        self.timestamp_window = timestamp_window
        self.state = State()

    @property
    def endorsement_public_text(self):
        return ac.public_key_text(self.endorsement_key)

    @property
    def server_public_text(self):
        return ac.public_key_text(self.server_key)

    # Session tokens: PASETO v3.public signed by the server key, each vouched for by the
    # endorsement key together with the server key.
    def issue_token(self, email, device_id, serial, binding=None):
        now = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
        claims = {
            "email": email,
            "deviceId": device_id,
            "nonce": secrets.token_hex(16),
            "serialNumber": serial,
            "iat": now.isoformat(),
            "exp": (now + datetime.timedelta(days=1)).isoformat(),
        }
        token = paseto.issue(claims, self.server_key)
        if binding is not None:
            with self.state.lock:
                self.state.bindings[claims["nonce"]] = dict(binding, email=email, deviceId=device_id, serial=serial)
        return token, ac.voucher(token, self.server_public_text, self.endorsement_key)

    def session_answer(self, email, device_id, serial, binding):
        """A session token with the server key and its voucher; with the forge control on, the
        token comes with an impostor's server key vouched for by the impostor's own key."""
        token, voucher = self.issue_token(email, device_id, serial, binding)
        with self.state.lock:
            forge = self.state.forge
        if not forge:
            return {"token": token, "serverPublicKey": self.server_public_text, "voucher": voucher}
        impostor = ac.generate_private_key()
        impostor_text = ac.public_key_text(ac.generate_private_key())
        return {"token": token, "serverPublicKey": impostor_text, "voucher": ac.voucher(token, impostor_text, impostor)}

    def rotate_server_key(self):
        with self.state.lock:
            self.state.retired_server_keys.append(self.server_key)
            self.server_key = ac.generate_private_key()
        return self.server_public_text

    def register_device(self, wanted):
        public_key = wanted.get("publicKey")
        if not isinstance(public_key, str):
            raise Refusal(400, 'A device needs "publicKey" (base64 DER SubjectPublicKeyInfo)')
        email = wanted.get("email", "user@example.test")
        device_id = wanted.get("deviceId") or secrets.token_hex(16)
        serial = wanted.get("serialNumber") or self.state.serial_for(email)
        try:
            device = Device(device_id, email, serial, public_key)
        except ac.CryptoError as e:
            raise Refusal(400, f"Bad publicKey: {e}") from e
        with self.state.lock:
            self.state.devices[device_id] = device
        token, voucher = self.issue_token(email, device_id, serial)
        return {
            "token": token,
            "serverPublicKey": self.server_public_text,
            "voucher": voucher,
            "endorsementPublicKey": self.endorsement_public_text,
            "deviceId": device_id,
            "email": email,
            "serialNumber": serial,
            "serverTime": int(time.time()),
        }

    # Device-signed requests.
    @staticmethod
    def signed_bodies(request):
        """The bodies a client may have signed: the body as it arrived (raw text, form fields, any
        PUT body), or, for a POST body that is JSON, its compact form (a client signs the compact
        form of a JSON value it posts, whatever spacing or label it has on the wire)."""
        bodies = [request.body]
        if request.body and request.method == "POST":
            try:
                compact = ac.compact_json(json.loads(request.body.decode("utf-8"))).encode("ascii")
            except ValueError:
                compact = None
            if compact is not None and compact != request.body:
                bodies.insert(0, compact)
        return bodies

    def authenticate_device(self, request):
        authorization = request.headers.get("Authorization", "")
        if not authorization.startswith("Bearer ") or not authorization[7:].strip():
            raise Refusal(401, "Authentication credentials were not provided.")
        try:
            claims = paseto.claims_of(authorization[7:].strip(), self.server_key.public_key())
        except paseto.TokenError as e:
            raise Refusal(401, f"Invalid session token: {e}") from e
        with self.state.lock:
            device = self.state.devices.get(claims.get("deviceId"))
        if device is None or claims.get("email") != device.email:
            raise Refusal(401, "Unknown device")
        timestamp = request.headers.get("X-TVX-Timestamp")
        if timestamp is None:
            raise Refusal(401, "Missing X-TVX-Timestamp")
        if not re.fullmatch(r"[0-9]{1,20}", timestamp):
            raise Refusal(401, "X-TVX-Timestamp is not a Unix time in seconds")
        if abs(int(timestamp) - time.time()) > self.timestamp_window:
            raise Refusal(401, "X-TVX-Timestamp is out of range")
        signature = request.headers.get("X-TVX-Signature")
        if not signature:
            raise Refusal(401, "Missing X-TVX-Signature")
        messages = [
            ac.request_message(request.method, path, timestamp, body)
            for path in self.signed_paths(request)
            for body in self.signed_bodies(request)
        ]
        verified = next((m for m in messages if ac.verify(m, signature, device.public_key)), None)
        self.state.annotate(request.log_entry, "signedMessage", verified or messages[0])
        if verified is None:
            raise Refusal(401, "Invalid request signature")
        request.device = device

    @staticmethod
    def signed_paths(request):
        """The paths a client may have signed: query text that the endpoint itself carries is part
        of its signed path, parameters that the client's HTTP library appends after it are not, so
        the path alone or followed by a leading run of the query's parameters."""
        paths = [request.path]
        if request.raw_query:
            parameters = request.raw_query.split("&")
            paths += [request.path + "?" + "&".join(parameters[:n]) for n in range(1, len(parameters) + 1)]
        return paths

    # CSRF-protected form posts.
    def csrf_page(self, request):
        with self.state.lock:
            omit = self.state.omit_csrf_token
            token = None if omit else secrets.token_urlsafe(32)
            if token:
                self.state.csrf_tokens.add(token)
        field = "" if omit else f'<input type="hidden" name="{CSRF_FIELD}" value="{token}">\n'
        # A decoy hidden field first: the token must be found by its name, not by position.
        page = (
            "<!DOCTYPE html>\n<html><head><title>Talvero</title></head><body>\n"
            f'<form method="post" action="{request.path}">\n'
            '<input type="hidden" name="next" value="/">\n'
            f"{field}"
            '<input type="email" name="email"> <input type="text" name="otp">\n'
            "<button type=\"submit\">Continue</button>\n</form>\n</body></html>\n"
        ).encode("utf-8")
        headers = [] if omit else [("Set-Cookie", f"{CSRF_COOKIE}={token}; Path=/; SameSite=Lax")]
        return Reply(200, page, "text/html; charset=utf-8", headers)

    def check_csrf(self, request):
        cookie = request.cookies().get(CSRF_COOKIE)
        if not cookie:
            raise Refusal(403, "CSRF verification failed. CSRF cookie not set.")
        fields = request.form()
        with self.state.lock:
            known = cookie in self.state.csrf_tokens
        if not known or fields.get(CSRF_FIELD) != cookie:
            raise Refusal(403, "CSRF verification failed. CSRF token missing or incorrect.")
        referer = request.headers.get("Referer")
        if not referer:
            raise Refusal(403, "CSRF verification failed. Referer checking failed - no Referer.")
        if urllib.parse.urlsplit(referer).path != request.path:
            raise Refusal(403, "CSRF verification failed. Referer checking failed - does not match.")
        return fields

    def handle(self, request):
        chosen, path_known = self.find_route(request, fallback=False)
        if chosen is None and not path_known:
            chosen, path_known = self.find_route(request, fallback=True)
        if chosen is None:
            if path_known:
                return refuse(405, f"Method {request.method} not allowed")
            return refuse(404, f"Not found: {request.path}")
        handler, auth = chosen
        if auth == "device":
            try:
                self.authenticate_device(request)
            except Refusal as refusal:
                self.state.annotate(request.log_entry, "auth", {"ok": False, "message": refusal.message})
                raise
            self.state.annotate(request.log_entry, "auth", {"ok": True, "deviceId": request.device.device_id})
        elif auth == "csrf":
            request.fields = self.check_csrf(request)
        return handler(self, request)

    @staticmethod
    def find_route(request, fallback):
        path_known = False
        for methods, pattern, handler, auth, is_fallback in ROUTES:
            if is_fallback != fallback:
                continue
            match = pattern.fullmatch(request.path)
            if match is None:
                continue
            path_known = True
            if request.method in methods:
                request.match = match
                return (handler, auth), True
        return None, path_known


# --- public endpoints -------------------------------------------------------------------------


@route(["GET"], r"/api/tunnels")
def relay_list(service, request):
    size = request.param("size")
    if size is None or not re.fullmatch(r"[0-9]+", size):
        return refuse(400, '"size" must be the file size in bytes')
    with service.state.lock:
        scripted = json.loads(json.dumps(service.state.tunnels))
    if isinstance(scripted, list):
        for entry in scripted:
            if isinstance(entry, dict) and isinstance(entry.get("secret"), str):
                entry["secret"] = ac.xor_scramble(entry["secret"], service.xor_key)
    return json_reply(scripted)


@route(["GET"], r"/api/server/key")
def server_key(service, request):
    return json_reply({"serverPublicKey": service.server_public_text})


@route(["GET"], r"/user/login(/otp)?")
def login_page(service, request):
    return service.csrf_page(request)


@route(["POST"], r"/user/login", auth="csrf")
def email_login(service, request):
    address = request.fields.get("email", "")
    if not address:
        return refuse(400, "Email is required")
    login = {"email": address, "token": secrets.token_hex(16), "code": f"{secrets.randbelow(10**6):06d}"}
    with service.state.lock:
        service.state.logins.append(login)
        service.state.last_code = dict(login)
    return json_reply({"success": True, "token": login["token"], "message": "A code was sent to your e-mail"})


@route(["POST"], r"/user/login/otp", auth="csrf")
def confirm_code(service, request):
    address, code = request.fields.get("email", ""), request.fields.get("otp", "")
    with service.state.lock:
        pending = [x for x in service.state.logins if x["email"] == address]
        if pending and code and pending[-1]["code"] == code:
            pending[-1]["confirmed"] = True
            return json_reply({"success": True, "message": "OTP verified"})
    return json_reply({"success": False, "message": "Invalid OTP code"})


@route(["GET"], r"/device/register")
def register_page(service, request):
    """The page where a browser login begins: the user types the e-mail address, then the code."""
    page = (
        "<!DOCTYPE html>\n<html><head><title>Talvero</title></head><body>\n"
        '<form method="post"><input type="email" name="email"> <input type="text" name="otp">\n'
        '<button type="submit">Continue</button></form>\n</body></html>\n'
    ).encode("utf-8")
    return Reply(200, page, "text/html; charset=utf-8")


PENDING = {"status": "pending", "message": "Waiting for the user"}


@route(["GET"], r"/user/authentication")
def login_poll(service, request):
    """A browser login's e-mail phase (query "session") answers "email" and "token" once the
    page took the address; the code phase ("token", "email") answers the session token once the
    code was confirmed, and only once."""
    device_id, token, address = request.param("deviceId"), request.param("token"), request.param("email")
    if not device_id or not request.param("clientVersion"):
        return refuse(400, '"deviceId" and "clientVersion" are required')
    if token is None:
        session = request.param("session")
        if not session:
            return refuse(400, '"session" or "token" and "email" are required')
        with service.state.lock:
            login = service.state.web_sessions.get(session)
        if login is None:
            return json_reply(PENDING)
        return json_reply({"email": login["email"], "token": login["token"]})
    with service.state.lock:
        login = next((x for x in service.state.logins if x["token"] == token and x["email"] == address), None)
        if login is None or login.get("issued"):
            return refuse(400, "No such login")
        if not login.get("confirmed"):
            return json_reply(PENDING)
        login["issued"] = True
        hand_out = service.state.hand_out_key_pair
    serial = service.state.serial_for(address)
    answer = service.session_answer(address, device_id, serial, {"purpose": "login"})
    if hand_out:
        key = ac.generate_private_key()
        answer.update(privateKey=ac.private_key_text(key), publicKey=ac.public_key_text(key))
    return json_reply(answer)


@route(["POST"], r"/api/device/login")
def device_login(service, request):
    """Binds the device named by a fresh session token to the key it sends, proven by its
    signature over nonce, device id and serial; answers the final token and the time."""
    authorization = request.headers.get("Authorization", "")
    if not authorization.startswith("Bearer "):
        return refuse(401, "Authentication credentials were not provided.")
    try:
        claims = paseto.claims_of(authorization[7:].strip(), service.server_key.public_key())
    except paseto.TokenError as e:
        return refuse(401, f"Invalid session token: {e}")
    body = request.json_object()
    with service.state.lock:
        binding = service.state.bindings.pop(claims.get("nonce"), None)
    if binding is None:
        return refuse(401, "This token cannot bind a device (used already, or not a login token)")
    if body.get("deviceId") != claims.get("deviceId") or body.get("serialNumber") != claims.get("serialNumber"):
        return refuse(401, "deviceId or serialNumber does not match the token")
    try:
        client_key = ac.load_public_key(body.get("clientPublicKey") or "")
    except ac.CryptoError as e:
        return refuse(400, f"Bad clientPublicKey: {e}")
    message = claims["nonce"] + body["deviceId"] + body["serialNumber"]
    if not ac.verify(message, body.get("signature") or "", client_key):
        return refuse(401, "Invalid binding signature")
    with service.state.lock:
        service.state.devices[body["deviceId"]] = Device(
            body["deviceId"], claims["email"], claims["serialNumber"], body["clientPublicKey"]
        )
    token, _ = service.issue_token(claims["email"], body["deviceId"], claims["serialNumber"])
    return json_reply({"token": token, "serverTime": int(time.time())})


@route(["POST"], r"/user/authentication")
def authorisation(service, request):
    """A bound device's new session: "encryptedPayload" (ECIES to the server key) of
    "{deviceId}:{serialNumber}:{clientVersion}" and the device's signature over that text.
    A payload for a retired server key is answered 403: the key rotated."""
    body = request.json_object()
    encrypted, signature = body.get("encryptedPayload"), body.get("signature")
    if not isinstance(encrypted, str) or not isinstance(signature, str):
        return refuse(400, '"encryptedPayload" and "signature" are required')
    try:
        payload = ac.ecies_decrypt(encrypted, service.server_key)
    except ac.CryptoError:
        with service.state.lock:
            retired = list(service.state.retired_server_keys)
        for key in retired:
            try:
                ac.ecies_decrypt(encrypted, key)
            except ac.CryptoError:
                continue
            return refuse(403, "The server key has changed")
        return refuse(400, "The payload does not decrypt")
    parts = payload.split(":")
    if len(parts) != 3:
        return refuse(400, "The payload is not deviceId:serialNumber:clientVersion")
    device_id, serial, _ = parts
    with service.state.lock:
        device = service.state.devices.get(device_id)
    if device is None or device.serial != serial:
        return refuse(401, "Unknown device")
    if not ac.verify(encrypted, signature, device.public_key):
        return refuse(401, "Invalid signature")
    return json_reply(service.session_answer(device.email, device_id, serial, {"purpose": "authorisation"}))


# --- profile, usage reports and the analytics sink ---------------------------------------------
# Kept apart from the rest: their state lives in ACCOUNT_STATE, their controls in account_control.


class AccountState:
    def __init__(self):
        self.lock = threading.Lock()
        self.names = {}  # e-mail -> display name set through /__test__/profile
        self.usage = []  # {"domain", "usage", "time"} in the order received
        self.events = []  # {"host", "userAgent", "body", "time"} in the order received

    def reset(self):
        with self.lock:
            self.usage = []
            self.events = []


ACCOUNT_STATE = AccountState()


@route(["GET"], r"/api/user/[^/]+")
def profile(service, request):
    serial = request.path.rsplit("/", 1)[1]
    with service.state.lock:
        emails = [email for email, known in service.state.accounts.items() if known == serial]
    if not emails:
        return json_reply({"result": False, "message": f"No account with serial {serial}"})
    with ACCOUNT_STATE.lock:
        name = ACCOUNT_STATE.names.get(emails[0], emails[0].split("@")[0])
    return json_reply({"result": True, "user": name, "email": emails[0]})


@route(["POST"], r"/api/tunnel/[^/]+/usage")
def usage_report(service, request):
    domain = request.path[len("/api/tunnel/") : -len("/usage")]
    body = request.json_object()
    if not isinstance(body.get("usage"), int) or isinstance(body.get("usage"), bool):
        raise Refusal(400, '"usage" must be a whole number of bytes')
    with ACCOUNT_STATE.lock:
        ACCOUNT_STATE.usage.append({"domain": domain, "usage": body["usage"], "time": time.time()})
    return json_reply({"success": True})


@route(["POST"], r"/api/send")
def analytics_event(service, request):
    """The Umami-like sink: any host mapped to this service (TVX_CONNECT_TO) may post here."""
    body = request.json_object()
    with ACCOUNT_STATE.lock:
        ACCOUNT_STATE.events.append(
            {
                "host": request.headers.get("Host", ""),
                "userAgent": request.headers.get("User-Agent", ""),
                "body": body,
                "time": time.time(),
            }
        )
    return json_reply({"ok": True})


def account_control(request, name):
    """The controls of the section above; None for a name that is not theirs."""
    if (request.method, name) == ("POST", "profile"):
        wanted = request.json_object()
        if not isinstance(wanted.get("email"), str) or not isinstance(wanted.get("name"), str):
            raise Refusal(400, 'A profile needs "email" and "name"')
        with ACCOUNT_STATE.lock:
            ACCOUNT_STATE.names[wanted["email"]] = wanted["name"]
        return json_reply({"ok": True})
    if (request.method, name) == ("GET", "usage"):
        with ACCOUNT_STATE.lock:
            return json_reply({"reports": list(ACCOUNT_STATE.usage)})
    if (request.method, name) == ("GET", "analytics"):
        with ACCOUNT_STATE.lock:
            return json_reply({"events": list(ACCOUNT_STATE.events)})
    if (request.method, name) == ("POST", "reports/clear"):
        ACCOUNT_STATE.reset()
        return json_reply({"ok": True})
    return None


@route(["GET", "POST", "PUT"], r"/api/.*", auth="device", fallback=True)
def device_echo(service, request):
    """Any other API path: a device-signed request is answered with what arrived."""
    return json_reply(
        {
            "ok": True,
            "success": True,
            "method": request.method,
            "path": request.path,
            "query": request.raw_query,
            "deviceId": request.device.device_id,
            "serialNumber": request.device.serial,
        }
    )


upload.install(sys.modules[__name__])


# --- test controls --------------------------------------------------------------------------


def control(service, request):
    state = service.state
    name = request.path[len(CONTROL_PREFIX) :]
    if (request.method, name) == ("GET", "requests"):
        with state.lock:
            return json_reply({"requests": state.requests})
    if (request.method, name) == ("POST", "requests/clear"):
        with state.lock:
            state.requests = []
        return json_reply({"ok": True})
    if (request.method, name) == ("GET", "code"):
        with state.lock:
            last = state.last_code or {}
        return json_reply({"email": last.get("email"), "code": last.get("code"), "token": last.get("token")})
    if (request.method, name) == ("POST", "tunnels"):
        value = request.json()
        if not isinstance(value, list) and not (isinstance(value, dict) and "message" in value):
            raise Refusal(400, 'The relay list is an array of entries or an object with "message"')
        with state.lock:
            state.tunnels = value
        return json_reply({"ok": True})
    if (request.method, name) == ("POST", "faults"):
        fault = Fault(request.json_object())
        with state.lock:
            state.faults.append(fault)
        return json_reply({"ok": True})
    if (request.method, name) == ("POST", "faults/clear"):
        state.clear_faults()
        return json_reply({"ok": True})
    if (request.method, name) == ("POST", "devices"):
        return json_reply(service.register_device(request.json_object()))
    if (request.method, name) == ("POST", "csrf"):
        with state.lock:
            state.omit_csrf_token = bool(request.json_object().get("omitToken", False))
        return json_reply({"ok": True})
    if (request.method, name) == ("POST", "web-login"):
        return json_reply(web_login(service, request.json_object()))
    if (request.method, name) == ("POST", "server-key/rotate"):
        return json_reply({"serverPublicKey": service.rotate_server_key()})
    if (request.method, name) == ("POST", "forge"):
        with state.lock:
            state.forge = bool(request.json_object().get("enabled", True))
        return json_reply({"ok": True})
    if (request.method, name) == ("POST", "key-pair"):
        with state.lock:
            state.hand_out_key_pair = bool(request.json_object().get("enabled", True))
        return json_reply({"ok": True})
    if (request.method, name) == ("GET", "keys"):
        return json_reply(
            {"endorsementPublicKey": service.endorsement_public_text, "serverPublicKey": service.server_public_text}
        )
    if name == "upload" or name.startswith("upload/"):
        return upload.control(service, request, name, json_reply, Refusal)
    answer = account_control(request, name)
    if answer is not None:
        return answer
    return refuse(404, f"No test control {request.method} {request.path}")


def web_login(service, wanted):
    """Plays the user in the browser: with "session", types the e-mail address on the page that
    the session opened (which starts an e-mail login, as POST /user/login does); with "confirm"
    (default true), enters the right code for that address's latest login."""
    address = wanted.get("email")
    if not isinstance(address, str) or not address:
        raise Refusal(400, 'A web login needs "email"')
    state = service.state
    with state.lock:
        session = wanted.get("session")
        if session:
            login = {"email": address, "token": secrets.token_hex(16), "code": f"{secrets.randbelow(10**6):06d}"}
            state.logins.append(login)
            state.last_code = dict(login)
            state.web_sessions[session] = login
        pending = [x for x in state.logins if x["email"] == address]
        if not pending:
            raise Refusal(400, f"No login for {address}")
        if wanted.get("confirm", True):
            pending[-1]["confirmed"] = True
        return {"ok": True, "token": pending[-1]["token"]}


# --- HTTP plumbing ----------------------------------------------------------------------------


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "TalveroTestService/1"
    service = None  # set by main
    verbose = False

    def setup(self):
        super().setup()
        # TLS handshakes run here, on the connection's own thread, not in the accept loop.
        if isinstance(self.connection, ssl.SSLSocket):
            self.connection.do_handshake()

    def handle_one_request(self):
        try:
            super().handle_one_request()
        except (ssl.SSLError, ConnectionError, socket.timeout):
            self.close_connection = True

    def log_message(self, format, *args):  # noqa: A002 - the base class's name
        if self.verbose:
            super().log_message(format, *args)

    def do_GET(self):
        self.dispatch()

    do_POST = do_PUT = do_DELETE = do_HEAD = do_PATCH = do_GET

    def read_body(self):
        if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
            body = b""
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return body
                body += self.rfile.read(size)
                self.rfile.readline()
        return self.rfile.read(int(self.headers.get("Content-Length") or 0))

    def discard_body(self, length):
        """Reads `length` bytes and drops them, in large blocks into one buffer: a benchmark's
        chunk sink that costs the client's measurement as little as it can."""
        block = bytearray(1 << 20)
        view = memoryview(block)
        left = length
        while left > 0:
            got = self.rfile.readinto(view[: min(left, len(block))])
            if not got:
                break
            left -= got
        return length - left

    def dispatch(self):
        length = self.headers.get("Content-Length")
        chunked = "chunked" in self.headers.get("Transfer-Encoding", "").lower()
        if not chunked and length and length.isdigit() and upload.discards_body(self.service, self.command, self.path):
            request = Request(self.command, self.path, self.headers, b"")
            request.discarded = self.discard_body(int(length))
        else:
            request = Request(self.command, self.path, self.headers, self.read_body())
        service = self.service
        try:
            if request.path.startswith(CONTROL_PREFIX):
                try:
                    return self.send(control(service, request))
                except (ValueError, TypeError, AttributeError) as e:
                    raise Refusal(400, f"Bad control request: {e}") from e
            request.log_entry = self.log_entry(request)
            service.state.log(request.log_entry)
            fault = service.state.take_fault(request)
            if fault is not None and fault.action != "delay":
                return self.apply(fault)
            if fault is not None:
                time.sleep(fault.delay_ms / 1000)
            self.send(service.handle(request))
        except Refusal as refusal:
            self.send(refuse(refusal.status, refusal.message))
        except Exception as e:  # a fault of this service, not of the client
            traceback.print_exc()
            self.send(refuse(500, f"{type(e).__name__}: {e}"))

    def log_entry(self, request):
        entry = {
            "time": time.time(),
            "method": request.method,
            "path": request.path,
            "query": request.raw_query,
            "headers": {},
            "bodyLength": len(request.body) if request.discarded is None else request.discarded,
        }
        for name, value in self.headers.items():
            key = name.lower()
            entry["headers"][key] = entry["headers"][key] + ", " + value if key in entry["headers"] else value
        try:
            entry["body"] = request.body.decode("utf-8")
        except UnicodeDecodeError:
            entry["body"] = None
            entry["bodyBase64"] = base64.b64encode(request.body).decode("ascii")
        return entry

    def apply(self, fault):
        if fault.action == "status":
            if fault.raw_body is not None:
                return self.send(Reply(fault.status, fault.raw_body.encode("utf-8"), "application/json"))
            return self.send(json_reply(fault.body, fault.status))
        if fault.action == "malformed":
            text = fault.raw_body if fault.raw_body is not None else '{"message": "unterminated'
            return self.send(Reply(200, text.encode("utf-8"), "application/json"))
        if fault.action == "deep":
            body = fault.prefix + "[" * fault.depth + "]" * fault.depth + fault.suffix
            return self.send(Reply(fault.status, body.encode("utf-8"), "application/json"))
        with self.service.state.lock:
            release = self.service.state.release
        if fault.action in ("endless", "drip"):
            return self.stream(fault, release)
        if fault.action == "hang":
            release.wait()
        # "close", and a released hang: the connection ends without an answer.
        self.close_connection = True
        try:
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def stream(self, fault, release):
        """A body without a length that never ends: 64 KiB at a time as fast as the client reads
        ("endless"), or one byte every `delayMs` (default 1000, "drip"), until the client goes,
        the faults are cleared or the service stops."""
        self.close_connection = True
        self.send_response(fault.status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Connection", "close")
        self.end_headers()
        piece, pause = (b"x" * 65536, 0) if fault.action == "endless" else (b"x", (fault.delay_ms or 1000) / 1000)
        try:
            self.wfile.write(fault.prefix.encode("utf-8"))
            while not release.is_set():
                self.wfile.write(piece)
                self.wfile.flush()
                if pause:
                    release.wait(pause)
        except OSError:  # the client gave up: what the test wants
            pass

    def send(self, reply):
        self.send_response(reply.status)
        self.send_header("Content-Type", reply.content_type)
        self.send_header("Content-Length", str(len(reply.body)))
        for name, value in reply.headers:
            self.send_header(name, value)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(reply.body)


def load_or_generate(text):
    return ac.load_private_key(text) if text else ac.generate_private_key()


def parse_arguments(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--host", default="127.0.0.1", help="address to bind (default 127.0.0.1)")
    parser.add_argument("--port", type=int, default=0, help="port to bind (default 0: any free port)")
    parser.add_argument(
        "--xor-key",
        default=os.environ.get("TVX_TUNNEL_SECRET_KEY"),
        help="key that scrambles relay secrets (default: $TVX_TUNNEL_SECRET_KEY)",
    )
    parser.add_argument("--endorsement-key", help="endorsement private key, base64 DER PKCS#8 (default: a new one)")
    parser.add_argument("--server-key", help="server private key, base64 DER PKCS#8 (default: a new one)")
    parser.add_argument("--cert", help="PEM certificate chain: serve HTTPS")
    parser.add_argument("--key", help="PEM private key of --cert")
    parser.add_argument(
        "--timestamp-window", type=int, default=300, help="seconds a request signature's time may be off"
    )
    parser.add_argument("--verbose", action="store_true", help="log every request on standard error")
    args = parser.parse_args(argv)
    if not args.xor_key:
        parser.error("no XOR key: pass --xor-key or set TVX_TUNNEL_SECRET_KEY")
    if bool(args.cert) != bool(args.key):
        parser.error("--cert and --key go together")
    return args


def main(argv=None):
    args = parse_arguments(argv)
    service = Service(
        args.xor_key, load_or_generate(args.endorsement_key), load_or_generate(args.server_key), args.timestamp_window
    )
    Handler.service = service
    Handler.verbose = args.verbose
    server = ThreadingHTTPServer((args.host, args.port), Handler)
    scheme = "http"
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        server.socket = context.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
        scheme = "https"

    def stop(signum, frame):
        raise SystemExit(0)

    signal.signal(signal.SIGTERM, stop)
    print(
        json.dumps(
            {
                "port": server.server_address[1],
                "scheme": scheme,
                "endorsementPublicKey": service.endorsement_public_text,
                "serverPublicKey": service.server_public_text,
            }
        ),
        flush=True,
    )
    try:
        server.serve_forever()
    except (SystemExit, KeyboardInterrupt):
        pass
    finally:
        service.state.clear_faults()  # lets hanging requests go
        server.server_close()


if __name__ == "__main__":
    main()
