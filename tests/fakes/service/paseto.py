"""PASETO version 3, public purpose: the service's session tokens.

A token is "v3.public." + base64url-without-padding(message || signature) [+ "." + base64url(footer)].
The signature is ECDSA on P-384 with SHA-384 over the pre-authentication encoding of
[compressed public key (49 bytes), "v3.public.", message, footer, implicit assertion], written as
r || s, 48 bytes each. Pure functions; safe from any thread.
"""

import base64
import json
import struct

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import decode_dss_signature, encode_dss_signature

HEADER = b"v3.public."
SCALAR = 48
SIGNATURE_LENGTH = 2 * SCALAR


class TokenError(Exception):
    """A token that is not a v3.public token or whose signature does not verify."""


def b64url(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode("ascii")


def unb64url(text: str) -> bytes:
    if "=" in text or "+" in text or "/" in text:
        raise TokenError("not base64url without padding")
    try:
        return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))
    except ValueError as e:
        raise TokenError(f"not base64url: {e}") from e


def pae(*pieces: bytes) -> bytes:
    """Pre-authentication encoding: the count, then each piece's length, as 64-bit little-endian
    numbers with the top bit clear, each length followed by its piece."""

    def le64(n: int) -> bytes:
        return struct.pack("<Q", n & 0x7FFFFFFFFFFFFFFF)

    return le64(len(pieces)) + b"".join(le64(len(p)) + p for p in pieces)


def compressed_point(public_key: ec.EllipticCurvePublicKey) -> bytes:
    return public_key.public_bytes(serialization.Encoding.X962, serialization.PublicFormat.CompressedPoint)


def _to_bytes(value) -> bytes:
    return value.encode("utf-8") if isinstance(value, str) else value


def sign(message, private_key: ec.EllipticCurvePrivateKey, footer=b"", implicit=b"") -> str:
    message, footer, implicit = _to_bytes(message), _to_bytes(footer), _to_bytes(implicit)
    signed = pae(compressed_point(private_key.public_key()), HEADER, message, footer, implicit)
    r, s = decode_dss_signature(private_key.sign(signed, ec.ECDSA(hashes.SHA384())))
    token = HEADER.decode() + b64url(message + r.to_bytes(SCALAR, "big") + s.to_bytes(SCALAR, "big"))
    return token + ("." + b64url(footer) if footer else "")


def verify(token: str, public_key: ec.EllipticCurvePublicKey, implicit=b"") -> bytes:
    """The message of a token that `public_key` signed; raises TokenError otherwise."""
    if not token.startswith(HEADER.decode()):
        raise TokenError("not a v3.public token")
    parts = token[len(HEADER) :].split(".")
    if len(parts) > 2 or not parts[0]:
        raise TokenError("malformed v3.public token")
    body = unb64url(parts[0])
    footer = unb64url(parts[1]) if len(parts) == 2 else b""
    if len(body) <= SIGNATURE_LENGTH:
        raise TokenError("token body too short")
    message, raw = body[:-SIGNATURE_LENGTH], body[-SIGNATURE_LENGTH:]
    signature = encode_dss_signature(int.from_bytes(raw[:SCALAR], "big"), int.from_bytes(raw[SCALAR:], "big"))
    signed = pae(compressed_point(public_key), HEADER, message, footer, _to_bytes(implicit))
    try:
        public_key.verify(signature, signed, ec.ECDSA(hashes.SHA384()))
    except InvalidSignature as e:
        raise TokenError("token signature does not verify") from e
    return message


def issue(claims: dict, private_key: ec.EllipticCurvePrivateKey) -> str:
    return sign(json.dumps(claims, separators=(",", ":")), private_key)


def claims_of(token: str, public_key: ec.EllipticCurvePublicKey) -> dict:
    message = verify(token, public_key)
    try:
        claims = json.loads(message.decode("utf-8"))
    except ValueError as e:  # also UnicodeDecodeError
        raise TokenError(f"claims are not JSON: {e}") from e
    if not isinstance(claims, dict):
        raise TokenError("claims are not a JSON object")
    return claims
