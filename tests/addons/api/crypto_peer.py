#!/usr/bin/python3
"""An independent party for the account cryptography tests, built on python3-cryptography.

Reads one JSON request per line on standard input and answers each with one JSON line. Byte
values travel as standard base64; key and signature texts are already base64. Requests:

  {"op": "verify", "message", "signature", "publicKey"}      -> {"valid", "der"}
  {"op": "keypair_sign", "message", "curve"?}                  -> {"privateKey", "publicKey", "signature"}
  {"op": "voucher", "token", "serverKey", "hashed"?}           -> {"endorsementKey", "voucher"}
      (hashed false: the endorsement key signs the text itself instead of its SHA-256 digest)
  {"op": "ecies_decrypt", "privateKey", "ciphertext"}          -> {"plaintext"}
  {"op": "pkcs8", "privateKey"}                                -> {"pkcs8", "sec1", "publicKey", "curve"}
  {"op": "hkdf", "material", "info", "length"}                 -> {"key"}
  {"op": "gcm_encrypt", "key", "nonce", "plaintext"}           -> {"ciphertext"}
  {"op": "gcm_decrypt", "key", "nonce", "ciphertext"}          -> {"plaintext"}
  {"op": "cbc_decrypt", "key", "data"}                         -> {"plaintext"}
  {"op": "cbc_raw", "key", "iv", "blocks"}                     -> {"data"}  (no padding added)
  {"op": "credential_open", "path", "deviceId", "email"}
      -> {"members", "canonical", "plaintext", "compact", "sealedLength"}
      (a credential file read from its format alone; canonical: the text is exactly the indented
      ASCII form of its members; compact: the plaintext is exactly the compact form)
  {"op": "credential_seal", "path", "deviceId", "email", "serverPublicKey", "record"}
      -> {}  (record: [name, value] pairs in order; writes the file from its format alone)

A failure answers {"error": text}.
"""

import base64
import hashlib
import json
import os
import sys

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import decode_dss_signature, encode_dss_signature
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF


def b64(data):
    return base64.b64encode(data).decode("ascii")


def unb64(text):
    return base64.b64decode(text, validate=True)


def public_text(key):
    return b64(key.public_bytes(serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo))


def private_text(key):
    return b64(
        key.private_bytes(
            serialization.Encoding.DER, serialization.PrivateFormat.PKCS8, serialization.NoEncryption()
        )
    )


def hkdf(material, info, length):
    return HKDF(algorithm=hashes.SHA256(), length=length, salt=None, info=info).derive(material)


def verify(req):
    key = serialization.load_der_public_key(unb64(req["publicKey"]))
    signature = unb64(req["signature"])
    r, s = decode_dss_signature(signature)
    try:
        key.verify(signature, req["message"].encode("utf-8"), ec.ECDSA(hashes.SHA256()))
        valid = True
    except InvalidSignature:
        valid = False
    return {"valid": valid, "der": encode_dss_signature(r, s) == signature}


CURVES = {"secp384r1": ec.SECP384R1, "secp256r1": ec.SECP256R1, "secp521r1": ec.SECP521R1}


def keypair_sign(req):
    key = ec.generate_private_key(CURVES[req.get("curve", "secp384r1")]())
    signature = key.sign(req["message"].encode("utf-8"), ec.ECDSA(hashes.SHA256()))
    return {"privateKey": private_text(key), "publicKey": public_text(key.public_key()), "signature": b64(signature)}


def voucher(req):
    key = ec.generate_private_key(ec.SECP384R1())
    text = (req["token"] + req["serverKey"]).encode("utf-8")
    digest = hashlib.sha256(text).digest() if req.get("hashed", True) else text
    return {"endorsementKey": public_text(key.public_key()), "voucher": b64(key.sign(digest, ec.ECDSA(hashes.SHA256())))}


def ecies_decrypt(req):
    key = serialization.load_der_private_key(unb64(req["privateKey"]), password=None)
    data = unb64(req["ciphertext"])
    ephemeral = serialization.load_der_public_key(data[:120])
    shared = key.exchange(ec.ECDH(), ephemeral)
    content_key = hkdf(shared, b"ecies-encryption", 32)
    plain = AESGCM(content_key).decrypt(data[120:132], data[132:], None)
    return {"plaintext": plain.decode("utf-8")}


def pkcs8(req):
    """The key re-encoded as PKCS#8 by this library: equal bytes mean the text was PKCS#8."""
    key = serialization.load_der_private_key(unb64(req["privateKey"]), password=None)
    sec1 = key.private_bytes(
        serialization.Encoding.DER, serialization.PrivateFormat.TraditionalOpenSSL, serialization.NoEncryption()
    )
    return {
        "pkcs8": private_text(key),
        "sec1": b64(sec1),
        "publicKey": public_text(key.public_key()),
        "curve": key.curve.name,
    }


def cbc(key, iv):
    return Cipher(algorithms.AES(key[:32]), modes.CBC(iv))


def cbc_decrypt(req):
    data = unb64(req["data"])
    decryptor = cbc(unb64(req["key"]), data[:16]).decryptor()
    padded = decryptor.update(data[16:]) + decryptor.finalize()
    pad = padded[-1]
    if not 1 <= pad <= 16 or padded[-pad:] != bytes([pad]) * pad:
        raise ValueError("bad padding")
    return {"plaintext": padded[:-pad].decode("utf-8")}


def cbc_raw(req):
    iv = unb64(req["iv"])
    encryptor = cbc(unb64(req["key"]), iv).encryptor()
    return {"data": b64(iv + encryptor.update(unb64(req["blocks"])) + encryptor.finalize())}


CREDENTIAL_INFO = b"talvero-credential-store"


def credential_key(device_id, email):
    return hkdf((device_id + email).encode("utf-8"), CREDENTIAL_INFO, 32)


def credential_open(req):
    with open(req["path"], "rb") as f:
        text = f.read().decode("utf-8")
    document = json.loads(text)
    sealed = unb64(document["ciphertext"])
    aes = AESGCM(credential_key(req["deviceId"], req["email"]))
    plain = aes.decrypt(unb64(document["nonce"]), sealed, None).decode("utf-8")
    return {
        "members": list(document),
        "canonical": json.dumps(document, indent=2, ensure_ascii=True) == text,
        "plaintext": plain,
        "compact": json.dumps(json.loads(plain), separators=(",", ":"), ensure_ascii=True) == plain,
        "sealedLength": len(sealed),
    }


def credential_seal(req):
    record = dict((name, value) for name, value in req["record"])
    plain = json.dumps(record, separators=(",", ":"), ensure_ascii=True).encode("utf-8")
    nonce = os.urandom(12)
    sealed = AESGCM(credential_key(req["deviceId"], req["email"])).encrypt(nonce, plain, None)
    document = {
        "nonce": b64(nonce),
        "serverPublicKey": req["serverPublicKey"],
        "email": req["email"],
        "ciphertext": b64(sealed),
        "version": 1,
    }
    with open(req["path"], "w", encoding="utf-8") as f:
        f.write(json.dumps(document, indent=2, ensure_ascii=True))
    return {}


OPS = {
    "verify": verify,
    "keypair_sign": keypair_sign,
    "voucher": voucher,
    "ecies_decrypt": ecies_decrypt,
    "pkcs8": pkcs8,
    "hkdf": lambda req: {"key": b64(hkdf(unb64(req["material"]), unb64(req["info"]), req["length"]))},
    "gcm_encrypt": lambda req: {
        "ciphertext": b64(AESGCM(unb64(req["key"])).encrypt(unb64(req["nonce"]), unb64(req["plaintext"]), None))
    },
    "gcm_decrypt": lambda req: {
        "plaintext": b64(AESGCM(unb64(req["key"])).decrypt(unb64(req["nonce"]), unb64(req["ciphertext"]), None))
    },
    "cbc_decrypt": cbc_decrypt,
    "cbc_raw": cbc_raw,
    "credential_open": credential_open,
    "credential_seal": credential_seal,
}


def main():
    for line in sys.stdin:
        try:
            req = json.loads(line)
            answer = OPS[req["op"]](req)
        except Exception as e:  # the test reads the failure as an answer
            answer = {"error": f"{type(e).__name__}: {e}"}
        sys.stdout.write(json.dumps(answer) + "\n")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
