"""The sealed payload format, written independently of the C++ codec with `cryptography`.

AES-128-GCM, one fixed 12-byte nonce, 16-byte tag appended, no associated data, padded
standard base64 of the whole.
"""
import base64
import binascii

from cryptography.hazmat.primitives.ciphers.aead import AESGCM


class Codec:
    def __init__(self, key_hex: str, nonce_hex: str):
        self.key = bytes.fromhex(key_hex)
        self.nonce = bytes.fromhex(nonce_hex)
        if len(self.key) != 16 or len(self.nonce) != 12:
            raise ValueError("key must be 16 bytes and nonce 12 bytes")
        self.aead = AESGCM(self.key)

    def seal(self, text: bytes) -> str:
        return base64.b64encode(self.aead.encrypt(self.nonce, text, None)).decode("ascii")

    def open(self, sealed: str) -> bytes:
        cleaned = sealed.replace("\r", "").replace("\n", "")
        try:
            raw = base64.b64decode(cleaned, validate=True)
        except binascii.Error as exc:
            raise ValueError(f"bad base64: {exc}") from exc
        return self.aead.decrypt(self.nonce, raw, None)
