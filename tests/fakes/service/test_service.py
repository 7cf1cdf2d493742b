"""Self-tests of the test service: its token and signature checks, built here from their
definitions, and its endpoints and controls over loopback HTTP(S).

Run: TVX_TUNNEL_SECRET_KEY=... /usr/bin/python3 -m unittest test_service (in this folder).
"""

import hashlib
import http.client
import json
import os
import re
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from cryptography.hazmat.primitives import hashes  # noqa: E402
from cryptography.hazmat.primitives.asymmetric import ec  # noqa: E402
from cryptography.hazmat.primitives.asymmetric.utils import Prehashed  # noqa: E402

import accountcrypto as ac  # noqa: E402
import paseto  # noqa: E402

XOR_KEY = os.environ.get("TVX_TUNNEL_SECRET_KEY") or "test-xor-key"
MAKE_TEST_CA = os.path.join(HERE, "..", "make-test-ca.sh")

# The published v3.public vectors 3-S-1 (no footer) and 3-S-3 (footer and implicit assertion).
VECTOR_PUBLIC_KEY = "02fbcb7c69ee1c60579be7a334134878d9c5c5bf35d552dab63c0140397ed14cef637d7720925c44699ea30e72874c72fb"
VECTOR_MESSAGE = b'{"data":"this is a signed message","exp":"2022-01-01T00:00:00+00:00"}'
VECTOR_1 = (
    "v3.public.eyJkYXRhIjoidGhpcyBpcyBhIHNpZ25lZCBtZXNzYWdlIiwiZXhwIjoiMjAyMi0wMS0wMVQwMDowMDowMCswMDowMCJ9"
    "qqEwwrKHKi5lJ7b9MBKc0G4MGZy0ptUiMv3lAUAaz-JY_zjoqBSIxMxhfAoeNYiSyvfUErj76KOPWm1OeNnBPkTSespeSXDGaDfxeIr"
    "l3bRrPEIy7tLwLAIsRzsXkfph"
)
VECTOR_3 = (
    "v3.public.eyJkYXRhIjoidGhpcyBpcyBhIHNpZ25lZCBtZXNzYWdlIiwiZXhwIjoiMjAyMi0wMS0wMVQwMDowMDowMCswMDowMCJ9"
    "4SjWIbjmS7715GjLSnHnpJrC9Z-cnwK45dmvnVvCRQDCCKAXaKEopTajX0DKYx1Xqr6gcTdfqscLCAbiB4eOW9jlt-oNqdG8TjsYEi6"
    "aloBfTzF1DXff_45tFlnBukEX.eyJraWQiOiJkWWtJU3lseFFlZWNFY0hFTGZ6Rjg4VVpyd2JMb2xOaUNkcHpVSEd3OVVxbiJ9"
)
VECTOR_3_IMPLICIT = b'{"test-vector":"3-S-3"}'


class TokenTest(unittest.TestCase):
    def test_published_vectors_verify(self):
        key = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP384R1(), bytes.fromhex(VECTOR_PUBLIC_KEY))
        self.assertEqual(paseto.verify(VECTOR_1, key), VECTOR_MESSAGE)
        self.assertEqual(paseto.verify(VECTOR_3, key, implicit=VECTOR_3_IMPLICIT), VECTOR_MESSAGE)
        with self.assertRaises(paseto.TokenError):
            paseto.verify(VECTOR_3, key)  # the implicit assertion is signed too

    def test_pre_authentication_encoding(self):
        self.assertEqual(paseto.pae(), bytes(8))
        self.assertEqual(paseto.pae(b""), bytes.fromhex("0100000000000000" "0000000000000000"))
        self.assertEqual(paseto.pae(b"test"), bytes.fromhex("0100000000000000" "0400000000000000") + b"test")

    def test_issued_token_has_the_client_visible_structure(self):
        key = ac.generate_private_key()
        claims = {"email": "a@b.test", "deviceId": "d" * 32, "nonce": "n", "serialNumber": "SN1"}
        token = paseto.issue(claims, key)
        version, purpose, body = token.split(".")
        self.assertEqual((version, purpose), ("v3", "public"))
        self.assertNotIn("=", body)
        raw = paseto.unb64url(body)
        self.assertEqual(json.loads(raw[:-96]), claims)  # claims JSON, then r || s
        self.assertEqual(paseto.claims_of(token, key.public_key()), claims)

    def test_altered_or_foreign_tokens_are_refused(self):
        key = ac.generate_private_key()
        token = paseto.issue({"email": "a@b.test"}, key)
        altered = token[:12] + ("A" if token[12] != "A" else "B") + token[13:]
        cases = {
            "altered claims": (altered, key),
            "other key": (token, ac.generate_private_key()),
            "local purpose": (token.replace("v3.public.", "v3.local."), key),
            "other version": (token.replace("v3.", "v4.", 1), key),
            "too short": ("v3.public." + paseto.b64url(bytes(96)), key),
        }
        for name, (candidate, verifier) in cases.items():
            with self.subTest(name), self.assertRaises(paseto.TokenError):
                paseto.claims_of(candidate, verifier.public_key())


class CryptoTest(unittest.TestCase):
    def test_voucher_signs_the_digest_of_token_and_key(self):
        endorsement = ac.generate_private_key()
        server_key = ac.public_key_text(ac.generate_private_key())
        voucher = ac.voucher("v3.public.token", server_key, endorsement)
        inner = hashlib.sha256(("v3.public.token" + server_key).encode()).digest()
        # What the endorsement key signed is SHA-256 of that digest: check with a prehashed verify.
        endorsement.public_key().verify(
            ac.unb64(voucher), hashlib.sha256(inner).digest(), ec.ECDSA(Prehashed(hashes.SHA256()))
        )
        self.assertFalse(ac.check_voucher("v3.public.tokem", server_key, voucher, endorsement.public_key()))

    def test_key_texts_have_the_wire_forms(self):
        key = ac.generate_private_key()
        public = ac.public_key_text(key)
        self.assertEqual(len(public), 160)
        self.assertEqual(ac.public_key_text(ac.load_private_key(ac.private_key_text(key))), public)

    def test_ecies_layout_and_round_trip(self):
        recipient = ac.generate_private_key()
        empty = ac.ecies_encrypt("", recipient.public_key())
        self.assertEqual(len(empty), 200)  # 120 + 12 + 0 + 16 bytes
        sealed = ac.ecies_encrypt("dev:SN1:3.6", recipient.public_key())
        self.assertEqual(ac.ecies_decrypt(sealed, recipient), "dev:SN1:3.6")
        with self.assertRaises(ac.CryptoError):
            ac.ecies_decrypt(sealed, ac.generate_private_key())

    def test_body_sample(self):
        whole = bytes(range(256))
        self.assertEqual(ac.body_sample(whole), whole)
        longer = bytes(range(256)) + b"x"
        self.assertEqual(ac.body_sample(longer), longer[:128] + longer[-128:])
        self.assertEqual(ac.body_hash(b""), hashlib.blake2b(b"").hexdigest())

    def test_xor_scramble_is_its_own_inverse_on_ascii(self):
        for text in ["", "s", "a secret longer than the key, twice over"]:
            with self.subTest(text):
                self.assertEqual(ac.xor_scramble(ac.xor_scramble(text, "key"), "key"), text)
        self.assertEqual(ac.xor_scramble("ab", "\x01"), "`c")


class ServiceProcess:
    """service.py as a child process on a free loopback port."""

    def __init__(self, *args):
        env = dict(os.environ, TVX_TUNNEL_SECRET_KEY=XOR_KEY, PYTHONDONTWRITEBYTECODE="1")
        self.process = subprocess.Popen(
            [sys.executable, os.path.join(HERE, "service.py"), *args],
            stdout=subprocess.PIPE,
            env=env,
            text=True,
        )
        self.startup = json.loads(self.process.stdout.readline())
        self.port = self.startup["port"]

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=20)
        self.process.stdout.close()


class ServiceTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.service = ServiceProcess()

    @classmethod
    def tearDownClass(cls):
        cls.service.stop()

    def setUp(self):
        self.call("POST", "/__test__/faults/clear")
        self.call("POST", "/__test__/requests/clear")
        self.call("POST", "/__test__/csrf", {"omitToken": False})

    def call(self, method, target, body=None, headers=None, timeout=20):
        """(status, headers, body); a dict or list body goes as JSON."""
        headers = dict(headers or {})
        if isinstance(body, (dict, list)):
            body = json.dumps(body)
            headers.setdefault("Content-Type", "application/json")
        connection = http.client.HTTPConnection("127.0.0.1", self.service.port, timeout=timeout)
        try:
            connection.request(method, target, body=body, headers=headers)
            response = connection.getresponse()
            return response.status, response.headers, response.read()
        finally:
            connection.close()

    def call_json(self, method, target, body=None, headers=None):
        status, _, data = self.call(method, target, body, headers)
        return status, json.loads(data)

    # --- start-up and relay list ---

    def test_startup_line_names_port_and_endorsement_key(self):
        self.assertGreater(self.service.port, 0)
        key = ac.load_public_key(self.service.startup["endorsementPublicKey"])
        self.assertIsInstance(key.curve, ec.SECP384R1)

    def test_relay_list(self):
        self.assertEqual(self.call_json("GET", "/api/tunnels?size=10"), (200, []))
        relays = [
            {"url": "r1.test", "secret": "first secret", "region": "eu"},
            {"url": "r2.test", "domain": "r2.test"},
        ]
        self.assertEqual(self.call_json("POST", "/__test__/tunnels", relays)[0], 200)
        status, answer = self.call_json("GET", "/api/tunnels?size=10")
        self.assertEqual(status, 200)
        self.assertNotEqual(answer[0]["secret"], "first secret")
        self.assertEqual(ac.xor_scramble(answer[0]["secret"], XOR_KEY), "first secret")
        self.assertEqual(answer[0]["region"], "eu")
        self.assertEqual(answer[1], relays[1])

        self.call_json("POST", "/__test__/tunnels", {"message": "No relays for you"})
        self.assertEqual(self.call_json("GET", "/api/tunnels?size=1"), (200, {"message": "No relays for you"}))
        self.assertEqual(self.call_json("GET", "/api/tunnels")[0], 400)
        self.call_json("POST", "/__test__/tunnels", [])

    # --- device-signed requests ---

    def register(self):
        device_key = ac.generate_private_key()
        status, answer = self.call_json(
            "POST", "/__test__/devices", {"publicKey": ac.public_key_text(device_key), "email": "dev@example.test"}
        )
        self.assertEqual(status, 200)
        return device_key, answer

    def signed_headers(self, key, token, method, path, body=b"", timestamp=None):
        timestamp = str(int(time.time() if timestamp is None else timestamp))
        return {
            "Authorization": f"Bearer {token}",
            "X-TVX-Timestamp": timestamp,
            "X-TVX-Signature": ac.sign(ac.request_message(method, path, timestamp, body), key),
            "Content-Type": "application/json",
        }

    def test_server_key_is_public(self):
        self.assertEqual(
            self.call_json("GET", "/api/server/key"),
            (200, {"serverPublicKey": self.service.startup["serverPublicKey"]}),
        )

    def test_registered_device_gets_a_vouched_token(self):
        _, answer = self.register()
        endorsement = ac.load_public_key(self.service.startup["endorsementPublicKey"])
        self.assertTrue(ac.check_voucher(answer["token"], answer["serverPublicKey"], answer["voucher"], endorsement))
        claims = json.loads(paseto.unb64url(answer["token"].split(".")[2])[:-96])
        for claim in ("email", "deviceId", "nonce", "serialNumber"):
            self.assertTrue(claims[claim], claim)
        self.assertEqual(claims["deviceId"], answer["deviceId"])

    def test_correctly_signed_requests_are_answered(self):
        key, device = self.register()
        token = device["token"]
        body = {"name": "caf\u00e9", "sizes": [1, 2]}
        compact = ac.compact_json(body).encode()
        spaced = json.dumps(body)  # what goes on the wire; the signature covers the compact form
        long_text = "x" * 100 + "middle" * 50 + "y" * 100
        cases = [
            ("GET", "/api/echo/upload", "/api/echo/upload?uid=abc&t=3", None, b""),
            ("POST", "/api/echo/upload/end", "/api/echo/upload/end", spaced, compact),
            ("PUT", "/api/echo/chunk", "/api/echo/chunk", long_text, long_text.encode()),
            ("PUT", "/api/echo/data", "/api/echo/data", spaced, spaced.encode()),
            # Raw text that happens to be JSON is signed as it is sent.
            ("POST", "/api/echo/raw", "/api/echo/raw", spaced, spaced.encode()),
        ]
        for method, path, target, wire, signed in cases:
            with self.subTest(f"{method} {target}"):
                headers = self.signed_headers(key, token, method, path, signed)
                status, answer = self.call_json(method, target, wire, headers)
                self.assertEqual(status, 200, answer)
                self.assertEqual((answer["ok"], answer["method"], answer["path"]), (True, method, path))
        # Only the sampled bytes count: a change in the middle of a long body still verifies.
        headers = self.signed_headers(key, token, "PUT", "/api/echo/chunk", long_text.encode())
        status, _ = self.call_json("PUT", "/api/echo/chunk", long_text[:250] + "Z" + long_text[251:], headers)
        self.assertEqual(status, 200)

    def test_wrongly_signed_requests_are_refused(self):
        key, device = self.register()
        token = device["token"]
        body = {"a": 1, "b": "two"}
        compact = ac.compact_json(body).encode()
        good = self.signed_headers(key, token, "POST", "/api/echo/upload", compact)

        def without(name):
            return {k: v for k, v in good.items() if k != name}

        foreign_token = paseto.issue(
            json.loads(paseto.unb64url(token.split(".")[2])[:-96]), ac.generate_private_key()
        )
        cases = {
            "no authorization": without("Authorization"),
            "no timestamp": without("X-TVX-Timestamp"),
            "no signature": without("X-TVX-Signature"),
            "token of another issuer": dict(good, Authorization=f"Bearer {foreign_token}"),
            "other device key": self.signed_headers(ac.generate_private_key(), token, "POST", "/api/echo/upload", compact),
            "stale timestamp": self.signed_headers(key, token, "POST", "/api/echo/upload", compact, time.time() - 3600),
            "milliseconds": self.signed_headers(key, token, "POST", "/api/echo/upload", compact, time.time() * 1000),
            "other method": self.signed_headers(key, token, "PUT", "/api/echo/upload", compact),
            "path without slash": self.signed_headers(key, token, "POST", "api/echo/upload", compact),
            "JSON signed in neither form": self.signed_headers(
                key, token, "POST", "/api/echo/upload", json.dumps(body, indent=1).encode()
            ),
            "raw r||s signature": dict(good, **{"X-TVX-Signature": ac.b64(bytes(96))}),
        }
        for name, headers in cases.items():
            with self.subTest(name):
                status, answer = self.call_json("POST", "/api/echo/upload", body, headers)
                self.assertEqual(status, 401)
                self.assertIsInstance(answer["message"], str)
        self.assertEqual(self.call_json("POST", "/api/echo/upload", body, good)[0], 200)
        # An endpoint's own query text is signed, parameters appended after it are not; a query
        # that is not a leading run of what was sent is refused.
        for signed_path, status in [
            ("/api/echo/upload?uid=1", 200),
            ("/api/echo/upload?uid=1&t=3", 200),
            ("/api/echo/upload?t=3", 401),
            ("/api/echo/upload?uid=2", 401),
            ("/api/echo/upload?uid=1&t", 401),
        ]:
            with self.subTest(signed_path):
                headers = self.signed_headers(key, token, "GET", signed_path)
                self.assertEqual(self.call_json("GET", "/api/echo/upload?uid=1&t=3", None, headers)[0], status)
        _, log = self.call_json("GET", "/__test__/requests")
        self.assertFalse(log["requests"][0]["auth"]["ok"])
        self.assertEqual(log["requests"][-1]["signedMessage"].split("\n")[0], "GET /api/echo/upload")

    # --- CSRF form pages ---

    def csrf_token_of(self, page):
        # The search the client does: name="csrfmiddlewaretoken" value=" up to the next quote.
        found = re.search(r'name="csrfmiddlewaretoken" value="([^"]+)"', page)
        return found.group(1) if found else None

    def form_post(self, path, fields, cookie=None, referer=True):
        headers = {"Content-Type": "application/x-www-form-urlencoded"}
        if cookie:
            headers["Cookie"] = cookie
        if referer:
            headers["Referer"] = f"http://127.0.0.1:{self.service.port}{path}"
        return self.call_json("POST", path, urllib.parse.urlencode(fields), headers)

    def open_form(self, path):
        status, headers, page = self.call("GET", path)
        self.assertEqual(status, 200)
        cookie = headers.get("Set-Cookie", "").split(";")[0]
        return self.csrf_token_of(page.decode()), cookie

    def test_login_with_csrf_token_and_code(self):
        token, cookie = self.open_form("/user/login")
        self.assertTrue(token)
        fields = {"email": "a+b@example.test", "csrfmiddlewaretoken": token}
        status, answer = self.form_post("/user/login", fields, cookie)
        self.assertEqual((status, answer["success"]), (200, True))
        _, last = self.call_json("GET", "/__test__/code")
        self.assertEqual((last["email"], last["token"]), ("a+b@example.test", answer["token"]))

        token, cookie = self.open_form("/user/login/otp?email=a%2Bb%40example.test")
        wrong = "000000" if last["code"] != "000000" else "111111"
        for code, success in [(wrong, False), (last["code"], True)]:
            fields = {"otp": code, "email": "a+b@example.test", "csrfmiddlewaretoken": token}
            self.assertEqual(self.form_post("/user/login/otp", fields, cookie)[1]["success"], success)

    def test_form_posts_without_a_valid_token_are_refused(self):
        token, cookie = self.open_form("/user/login")
        cases = {
            "no token": ({"email": "a@example.test"}, cookie, True),
            "wrong token": ({"email": "a@example.test", "csrfmiddlewaretoken": token + "x"}, cookie, True),
            "no cookie": ({"email": "a@example.test", "csrfmiddlewaretoken": token}, None, True),
            "no referer": ({"email": "a@example.test", "csrfmiddlewaretoken": token}, cookie, False),
        }
        for name, (fields, jar, referer) in cases.items():
            with self.subTest(name):
                status, answer = self.form_post("/user/login", fields, jar, referer)
                self.assertEqual(status, 403)
                self.assertIn("CSRF", answer["message"])

    def test_page_can_omit_the_token(self):
        self.call_json("POST", "/__test__/csrf", {"omitToken": True})
        token, cookie = self.open_form("/user/login")
        self.assertEqual((token, cookie), (None, ""))
        self.assertEqual(self.form_post("/user/login", {"email": "a@example.test"})[0], 403)

    # --- controls ---

    def test_request_log_records_and_clears(self):
        self.call("POST", "/api/tunnels/nowhere", "hello", {"X-Probe": "1"})
        _, log = self.call_json("GET", "/__test__/requests")
        (entry,) = log["requests"]
        self.assertEqual((entry["method"], entry["path"], entry["body"]), ("POST", "/api/tunnels/nowhere", "hello"))
        self.assertEqual(entry["headers"]["x-probe"], "1")
        self.call("POST", "/__test__/requests/clear")
        self.assertEqual(self.call_json("GET", "/__test__/requests")[1], {"requests": []})

    def test_scripted_faults(self):
        busy = {"path": "/api/tunnels", "status": 503, "body": {"message": "busy"}, "times": 1}
        self.call_json("POST", "/__test__/faults", busy)
        self.assertEqual(self.call_json("GET", "/api/tunnels?size=1"), (503, {"message": "busy"}))
        self.assertEqual(self.call_json("GET", "/api/tunnels?size=1")[0], 200)  # used up

        self.call_json("POST", "/__test__/faults", {"path": "/api/tunnels", "action": "malformed"})
        status, _, data = self.call("GET", "/api/tunnels?size=1")
        self.assertEqual(status, 200)
        with self.assertRaises(ValueError):
            json.loads(data)
        self.call("POST", "/__test__/faults/clear")

        self.call_json("POST", "/__test__/faults", {"path": "/api/tunnels", "action": "close"})
        with self.assertRaises((http.client.RemoteDisconnected, ConnectionError)):
            self.call("GET", "/api/tunnels?size=1")
        self.call("POST", "/__test__/faults/clear")

        self.call_json("POST", "/__test__/faults", {"path": "/api/tunnels", "action": "hang"})
        with self.assertRaises(socket.timeout):
            self.call("GET", "/api/tunnels?size=1", timeout=0.5)
        self.call("POST", "/__test__/faults/clear")  # lets the hanging request go
        self.assertEqual(self.call_json("GET", "/api/tunnels?size=1")[0], 200)

    def test_hostile_answers(self):
        deep = {"path": "/api/tunnels", "action": "deep", "status": 200, "depth": 3, "prefix": '{"message": ',
                "suffix": "}", "times": 1}
        self.call_json("POST", "/__test__/faults", deep)
        self.assertEqual(self.call_json("GET", "/api/tunnels?size=1"), (200, {"message": [[[]]]}))

        for action, wanted in (("endless", 300_000), ("drip", 4)):
            with self.subTest(action):
                fault = {"path": "/api/tunnels", "action": action, "status": 200, "prefix": "[", "delayMs": 100}
                self.call_json("POST", "/__test__/faults", fault)
                connection = http.client.HTTPConnection("127.0.0.1", self.service.port, timeout=5)
                try:
                    connection.request("GET", "/api/tunnels?size=1")
                    response = connection.getresponse()
                    self.assertIsNone(response.getheader("Content-Length"))
                    got = b""
                    while len(got) < wanted:
                        got += response.read1(65536)
                    self.assertTrue(got.startswith(b"[xxx"), got[:10])
                finally:
                    connection.close()
                self.call("POST", "/__test__/faults/clear")

    def test_chunk_sink_without_verification_drops_bodies_but_keeps_the_connection(self):
        key, device = self.register()
        target = f"/api/upload?t=3h&uid=nv1&size=9&serialNumber={device['serialNumber']}&filename=f.bin&mode=push"
        status, answer = self.call_json("GET", target, headers=self.signed_headers(key, device["token"], "GET", target))
        self.assertEqual((status, answer["success"]), (200, True), answer)
        self.call_json("POST", "/__test__/upload", {"verify": False})
        sizes = {1: 3 * 2**20 + 5, 2: 7}
        connection = http.client.HTTPConnection("127.0.0.1", self.service.port, timeout=20)
        try:
            for index, size in sizes.items():  # both on one connection: each body read to its end, no further
                headers = {"X-Upload-UID": "nv1", "X-Upload-Chunk-Index": str(index), "X-Upload-Total-Chunks": "2",
                           "X-Upload-Checksum": "7"}  # not the bytes' CRC-32C: unchecked
                connection.request("PUT", f"/upload/chunk?uid=nv1&n={index}", body=b"\xff" * size, headers=headers)
                response = connection.getresponse()
                self.assertEqual((response.status, json.loads(response.read())["checksum"]), (200, 7))
        finally:
            connection.close()
        self.assertEqual(self.call_json("GET", "/__test__/upload/nv1")[1]["chunks"], [1, 2])
        logged = [e for e in self.call_json("GET", "/__test__/requests")[1]["requests"] if e["path"] == "/upload/chunk"]
        self.assertEqual([(e["bodyLength"], e["body"]) for e in logged], [(sizes[1], ""), (sizes[2], "")])
        self.call("POST", "/__test__/upload/reset")

    def test_bad_controls_are_refused(self):
        self.assertEqual(self.call_json("POST", "/__test__/faults", {"action": "explode", "path": "/x"})[0], 400)
        self.assertEqual(self.call_json("POST", "/__test__/devices", {"publicKey": "bm90IGEga2V5"})[0], 400)
        self.assertEqual(self.call_json("GET", "/__test__/nothing")[0], 404)


class HttpsServiceTest(unittest.TestCase):
    def test_serves_https_with_a_test_ca_certificate(self):
        with tempfile.TemporaryDirectory() as ca:
            subprocess.run(["bash", MAKE_TEST_CA, ca, "service.test"], check=True)
            service = ServiceProcess("--cert", f"{ca}/service.test.pem", "--key", f"{ca}/service.test.key")
            try:
                self.assertEqual(service.startup["scheme"], "https")
                context = ssl.create_default_context(cafile=f"{ca}/ca.pem")
                with socket.create_connection(("127.0.0.1", service.port), timeout=20) as raw:
                    with context.wrap_socket(raw, server_hostname="service.test") as tls:
                        tls.sendall(b"GET /api/tunnels?size=1 HTTP/1.1\r\nHost: service.test\r\n")
                        tls.sendall(b"Connection: close\r\n\r\n")
                        answer = b""
                        while chunk := tls.recv(4096):
                            answer += chunk
                self.assertTrue(answer.startswith(b"HTTP/1.1 200"), answer[:100])
                self.assertTrue(answer.endswith(b"[]"))
            finally:
                service.stop()


if __name__ == "__main__":
    unittest.main()
