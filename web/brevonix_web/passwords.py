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
import threading
import time
from dataclasses import dataclass
from typing import Callable, Dict, Optional, Tuple

SCHEME = "scrypt"
COST_N, BLOCK_R, PARALLEL_P = 1 << 14, 8, 1
SALT_BYTES, HASH_BYTES = 16, 32
MAX_MEMORY = 256 << 20  # what one check may take (scrypt needs 128 * r * (N + p) bytes)
# Up to this many Authorization headers checked are remembered, right or wrong, for VERIFIED_S
# seconds, so that a page's requests (and a repeated wrong guess) do not each pay for scrypt.
VERIFIED_LIMIT = 256
VERIFIED_S = 60.0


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
    return hashlib.scrypt(password.encode(), salt=salt, n=n, r=r, p=p, maxmem=MAX_MEMORY,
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
        if entry.r < 1 or entry.p < 1 or 128 * entry.r * (entry.n + entry.p) >= MAX_MEMORY:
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
    except UnicodeDecodeError:
        raise PasswordFileError(f"{path} is not UTF-8 text") from None
    entries: Dict[str, Entry] = {}
    first_line: Dict[str, int] = {}
    for number, line in enumerate(lines, 1):
        if line.strip() and not line.strip().startswith("#"):
            name, entry = _entry(path, number, line.strip())
            if name in entries:
                raise PasswordFileError(f"{path}, line {number}: user {name} again (first on line "
                                        f"{first_line[name]})")
            entries[name], first_line[name] = entry, number
    if not entries:
        raise PasswordFileError(f"{path} has no entries")
    return entries


class Passwords:
    """Checks HTTP Basic credentials against the entries."""

    def __init__(self, entries: Dict[str, Entry], clock: Callable[[], float] = time.monotonic):
        self._entries = entries
        self._key = secrets.token_bytes(32)
        self._clock = clock
        self._checked: Dict[bytes, Tuple[float, Optional[str]]] = {}
        self._one_at_a_time = threading.Lock()

    def check(self, name: str, password: str) -> bool:
        """One check at a time: a flood of guesses takes one core, whatever the threads."""
        with self._one_at_a_time:
            entry = self._entries.get(name)
            if entry is None:  # the same work for an unknown name as for a known one
                _derive(password, b"\0" * SALT_BYTES, COST_N, BLOCK_R, PARALLEL_P)
                return False
            digest = _derive(password, entry.salt, entry.n, entry.r, entry.p)
            return hmac.compare_digest(digest, entry.digest)

    def user_of(self, authorization: Optional[str]) -> Optional[str]:
        """The user an `Authorization: Basic ...` header names when its password is right."""
        scheme, _, credentials = (authorization or "").partition(" ")
        if scheme.lower() != "basic":
            return None
        # Remembered by a keyed hash of the header, never the header itself.
        tag = hmac.new(self._key, authorization.encode(errors="surrogateescape"),
                       hashlib.sha256).digest()
        now = self._clock()
        known = self._checked.get(tag)
        if known is not None and known[0] > now:
            return known[1]
        try:
            decoded = base64.b64decode(credentials.strip(), validate=True).decode("utf-8")
        except (ValueError, UnicodeError):  # not base64 (or not ASCII), not UTF-8
            return None
        name, colon, password = decoded.partition(":")
        user = name if colon and self.check(name, password) else None
        if len(self._checked) >= VERIFIED_LIMIT:
            self._checked = {key: value for key, value in self._checked.items() if value[0] > now}
            if len(self._checked) >= VERIFIED_LIMIT:
                self._checked.clear()
        self._checked[tag] = (now + VERIFIED_S, user)
        return user
