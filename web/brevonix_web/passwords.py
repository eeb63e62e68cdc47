"""The password file: one user per line, `NAME:scrypt:N:R:P:SALT:HASH` (salt and hash in hex),
made with `brevonix-web --hash-password NAME`. Lines starting with # and empty lines are skipped.
Passwords are checked with hashlib.scrypt and compared in constant time."""
from __future__ import annotations

import base64
import binascii
import hashlib
import hmac
import os
import secrets
from dataclasses import dataclass
from typing import Dict, Optional

SCHEME = "scrypt"
COST_N, BLOCK_R, PARALLEL_P = 1 << 14, 8, 1
SALT_BYTES, HASH_BYTES = 16, 32
# Up to this many verified Authorization headers are remembered, so that a page's requests do not
# each pay for scrypt again.
VERIFIED_LIMIT = 256


class PasswordFileError(Exception):
    """The file cannot be read or a line is not an entry; the message says which."""


@dataclass(frozen=True)
class Entry:
    n: int
    r: int
    p: int
    salt: bytes
    digest: bytes


def _derive(password: str, salt: bytes, n: int, r: int, p: int) -> bytes:
    return hashlib.scrypt(password.encode(), salt=salt, n=n, r=r, p=p, maxmem=256 << 20,
                          dklen=HASH_BYTES)


def make_line(name: str, password: str) -> str:
    """A password-file line for the user."""
    if not name or ":" in name or any(c.isspace() for c in name):
        raise ValueError(f"'{name}' is not a user name (no colon, no spaces)")
    salt = secrets.token_bytes(SALT_BYTES)
    digest = _derive(password, salt, COST_N, BLOCK_R, PARALLEL_P)
    return f"{name}:{SCHEME}:{COST_N}:{BLOCK_R}:{PARALLEL_P}:{salt.hex()}:{digest.hex()}"


def _entry(path: str, number: int, line: str) -> tuple:
    fields = line.split(":")
    try:
        name, scheme, n, r, p, salt, digest = fields
        if scheme != SCHEME or not name:
            raise ValueError
        entry = Entry(int(n), int(r), int(p), bytes.fromhex(salt), bytes.fromhex(digest))
        if entry.n < 2 or entry.n & (entry.n - 1) or not entry.salt or not entry.digest:
            raise ValueError
    except ValueError:
        raise PasswordFileError(f"{path}, line {number}: not NAME:scrypt:N:R:P:SALT:HASH "
                                "(make entries with brevonix-web --hash-password NAME)") from None
    return name, entry


def load(path: str) -> Dict[str, Entry]:
    """The file's entries by user name; a file others may read or write is refused."""
    try:
        if os.stat(path).st_mode & 0o007:
            raise PasswordFileError(f"{path} is readable or writable by others: chmod o= {path}")
        with open(path, encoding="utf-8") as file:
            lines = file.read().splitlines()
    except OSError as error:
        raise PasswordFileError(f"cannot read {path}: {error.strerror}") from None
    entries: Dict[str, Entry] = {}
    for number, line in enumerate(lines, 1):
        if line.strip() and not line.startswith("#"):
            name, entry = _entry(path, number, line.strip())
            entries[name] = entry
    if not entries:
        raise PasswordFileError(f"{path} has no entries")
    return entries


class Passwords:
    """Checks HTTP Basic credentials against the entries."""

    def __init__(self, entries: Dict[str, Entry]):
        self._entries = entries
        self._key = secrets.token_bytes(32)
        self._verified: Dict[bytes, str] = {}

    def check(self, name: str, password: str) -> bool:
        entry = self._entries.get(name)
        if entry is None:  # the same work for an unknown name as for a known one
            _derive(password, b"\0" * SALT_BYTES, COST_N, BLOCK_R, PARALLEL_P)
            return False
        digest = _derive(password, entry.salt, entry.n, entry.r, entry.p)
        return hmac.compare_digest(digest, entry.digest)

    def user_of(self, authorization: Optional[str]) -> Optional[str]:
        """The user an `Authorization: Basic ...` header names when its password is right."""
        if not authorization or not authorization.startswith("Basic "):
            return None
        tag = hmac.new(self._key, authorization.encode(), hashlib.sha256).digest()
        if tag in self._verified:
            return self._verified[tag]
        try:
            name, _, password = base64.b64decode(authorization[6:], validate=True).decode().partition(":")
        except (binascii.Error, UnicodeDecodeError):
            return None
        if not self.check(name, password):
            return None
        if len(self._verified) >= VERIFIED_LIMIT:
            self._verified.clear()
        self._verified[tag] = name
        return name
