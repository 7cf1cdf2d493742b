"""The account cryptography as the service side composes it, written independently of the
client so that a mistake made the same way on both sides still shows up in the tests.

Every key, signature and ciphertext crossing the wire is standard base64 text:
private keys as DER PKCS#8, public keys as DER SubjectPublicKeyInfo (uncompressed point),
signatures as DER ECDSA (not r||s), all on P-384 with SHA-256 as the signature hash.
Pure functions; safe from any thread.
"""

import base64
import hashlib
import json
import os

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

CURVE = ec.SECP384R1()
ECIES_INFO = b"ecies-encryption"
SPKI_LENGTH = 120  # DER SubjectPublicKeyInfo of an uncompressed P-384 point
NONCE_LENGTH = 12
TAG_LENGTH = 16
BODY_SAMPLE_HALF = 128


class CryptoError(Exception):
    """A key, signature or ciphertext that does not decode or does not verify."""


def b64(data: bytes) -> str:
    return base64.b64encode(data).decode("ascii")


def unb64(text: str) -> bytes:
    try:
        return base64.b64decode(text, validate=True)
    except (ValueError, TypeError) as e:
        raise CryptoError(f"not base64: {e}") from e


# --- keys -----------------------------------------------------------------------------------


def generate_private_key() -> ec.EllipticCurvePrivateKey:
    return ec.generate_private_key(CURVE)


def private_key_text(key: ec.EllipticCurvePrivateKey) -> str:
    return b64(
        key.private_bytes(
            serialization.Encoding.DER, serialization.PrivateFormat.PKCS8, serialization.NoEncryption()
        )
    )


def public_key_text(key) -> str:
    if isinstance(key, ec.EllipticCurvePrivateKey):
        key = key.public_key()
    return b64(key.public_bytes(serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo))


def load_private_key(text: str) -> ec.EllipticCurvePrivateKey:
    try:
        key = serialization.load_der_private_key(unb64(text), password=None)
    except ValueError as e:
        raise CryptoError(f"not a PKCS#8 private key: {e}") from e
    return _p384(key)


def load_public_key(text: str) -> ec.EllipticCurvePublicKey:
    try:
        key = serialization.load_der_public_key(unb64(text))
    except ValueError as e:
        raise CryptoError(f"not a SubjectPublicKeyInfo public key: {e}") from e
    return _p384(key)


def _p384(key):
    if not isinstance(key, (ec.EllipticCurvePrivateKey, ec.EllipticCurvePublicKey)) or not isinstance(
        key.curve, ec.SECP384R1
    ):
        raise CryptoError("not a P-384 key")
    return key


# --- signatures -----------------------------------------------------------------------------


def sign(message, private_key: ec.EllipticCurvePrivateKey) -> str:
    """DER ECDSA-SHA-256 over the UTF-8 bytes of `message` (or the bytes themselves)."""
    data = message.encode("utf-8") if isinstance(message, str) else message
    return b64(private_key.sign(data, ec.ECDSA(hashes.SHA256())))


def verify(message, signature_text: str, public_key: ec.EllipticCurvePublicKey) -> bool:
    data = message.encode("utf-8") if isinstance(message, str) else message
    try:
        signature = unb64(signature_text)
    except CryptoError:
        return False
    try:
        public_key.verify(signature, data, ec.ECDSA(hashes.SHA256()))
        return True
    except (InvalidSignature, ValueError):
        return False


def voucher(session_token: str, server_public_key_text: str, endorsement_key: ec.EllipticCurvePrivateKey) -> str:
    """The endorsement key's word for a token and the server key issued with it: ECDSA-SHA-256
    whose message is SHA-256(token || server key text), so SHA-256 is applied twice."""
    digest = hashlib.sha256((session_token + server_public_key_text).encode("utf-8")).digest()
    return sign(digest, endorsement_key)


def check_voucher(session_token: str, server_public_key_text: str, voucher_text: str, endorsement_public) -> bool:
    digest = hashlib.sha256((session_token + server_public_key_text).encode("utf-8")).digest()
    return verify(digest, voucher_text, endorsement_public)


# --- request signatures ---------------------------------------------------------------------


def body_sample(body: bytes) -> bytes:
    """Signing covers at most 256 bytes: the whole body, or its first and last 128 bytes."""
    if len(body) <= 2 * BODY_SAMPLE_HALF:
        return body
    return body[:BODY_SAMPLE_HALF] + body[-BODY_SAMPLE_HALF:]


def body_hash(body: bytes) -> str:
    return hashlib.blake2b(body_sample(body), digest_size=64).hexdigest()


def compact_json(value) -> str:
    """The canonical text a JSON body is signed as: no whitespace, members in their order,
    non-ASCII as \\u escapes (lower-case hex)."""
    return json.dumps(value, separators=(",", ":"), ensure_ascii=True)


def request_message(method: str, signed_path: str, timestamp: str, body: bytes) -> str:
    return f"{method.upper()} {signed_path}\n{timestamp}\n{body_hash(body)}"


def public_device_id(device_id: str) -> str:
    return hashlib.blake2b(device_id.encode("utf-8"), digest_size=16).hexdigest()


# --- ECIES ----------------------------------------------------------------------------------


def _content_key(shared_secret: bytes) -> bytes:
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=None, info=ECIES_INFO).derive(shared_secret)


def ecies_encrypt(plaintext: str, recipient_public: ec.EllipticCurvePublicKey) -> str:
    ephemeral = generate_private_key()
    shared = ephemeral.exchange(ec.ECDH(), recipient_public)
    nonce = os.urandom(NONCE_LENGTH)
    sealed = AESGCM(_content_key(shared)).encrypt(nonce, plaintext.encode("utf-8"), None)
    spki = unb64(public_key_text(ephemeral))
    return b64(spki + nonce + sealed)


def ecies_decrypt(ciphertext_text: str, recipient_private: ec.EllipticCurvePrivateKey) -> str:
    data = unb64(ciphertext_text)
    if len(data) < SPKI_LENGTH + NONCE_LENGTH + TAG_LENGTH:
        raise CryptoError("ciphertext too short")
    ephemeral = load_public_key(b64(data[:SPKI_LENGTH]))
    nonce = data[SPKI_LENGTH : SPKI_LENGTH + NONCE_LENGTH]
    shared = recipient_private.exchange(ec.ECDH(), ephemeral)
    try:
        plain = AESGCM(_content_key(shared)).decrypt(nonce, data[SPKI_LENGTH + NONCE_LENGTH :], None)
    except Exception as e:  # InvalidTag carries no text
        raise CryptoError("ciphertext does not authenticate") from e
    return plain.decode("utf-8")


# --- relay secrets --------------------------------------------------------------------------


def xor_scramble(text: str, key: str) -> str:
    """The program's XOR routine; its own inverse for ASCII text. Each output character has the
    code point of one XORed byte (0..255)."""
    if not key:
        raise ValueError("empty XOR key")
    repeated = key * (len(text) // len(key) + 1)
    return "".join(chr(a ^ b) for a, b in zip(text.encode("utf-8"), repeated.encode("utf-8")))
