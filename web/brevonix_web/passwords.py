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
import stat
import threading
import time
from dataclasses import dataclass
from typing import Callable, Dict, Optional, Tuple

SCHEME = "scrypt"
COST_N, BLOCK_R, PARALLEL_P = 1 << 14, 8, 1
SALT_BYTES, HASH_BYTES = 16, 32
MAX_MEMORY = 256 << 20  # what one check may take (scrypt needs 128 * r * (N + p) bytes)
# The work one check may cost, as N * r * p: four times that of the entries --hash-password
# makes, so that an entry cannot make each check (and each guess) take seconds.
MAX_WORK = 4 * COST_N * BLOCK_R * PARALLEL_P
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


def _entry(path: str, number: int, line: str) -> Tuple[str, Entry]:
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
    if entry.n * entry.r * entry.p > MAX_WORK:
        raise PasswordFileError(f"{path}, line {number}: N * R * P is above {MAX_WORK} (each check "
                                "would take too long; make entries with --hash-password NAME)")
    return name, entry


def secret_file_refusal(info: os.stat_result, path: str, others_may_read: bool) -> Optional[str]:
    """Why a file of secrets is not to be trusted, or None: it must be a regular file of the
    server's user or root that neither group nor others may write (nor others read, unless
    `others_may_read`)."""
    if not stat.S_ISREG(info.st_mode):
        return f"{path} is not a regular file"
    if info.st_uid not in (os.geteuid(), 0):
        return f"{path} belongs to user {info.st_uid}, neither this server's user nor root"
    if info.st_mode & (stat.S_IWGRP | stat.S_IWOTH):
        return f"{path} is writable by group or others: chmod go-w {path}"
    if not others_may_read and info.st_mode & stat.S_IRWXO:
        return f"{path} is readable or writable by others: chmod o= {path}"
    return None


def load(path: str) -> Dict[str, Entry]:
    """The file's entries by user name; a file that is not regular, is another user's, or that
    group or others may change (or others read) is refused."""
    try:
        # Opened without waiting (a FIFO would hang the start), then judged by what was opened.
        descriptor = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC | os.O_NOCTTY)
        with open(descriptor, encoding="utf-8") as file:
            refusal = secret_file_refusal(os.fstat(file.fileno()), path, others_may_read=False)
            if refusal:
                raise PasswordFileError(refusal)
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
    """Checks HTTP Basic credentials against the entries. A header checked right is remembered
    while it is used (and VERIFIED_S after), apart from the wrong ones, so that no flood of
    guesses can push a remembered login out; `remembered` answers those on the event loop, and
    only a header not known yet goes to `verify` (on the checker thread)."""

    def __init__(self, entries: Dict[str, Entry], clock: Callable[[], float] = time.monotonic):
        self._entries = entries
        self._key = secrets.token_bytes(32)
        self._clock = clock
        self._right: Dict[bytes, Tuple[float, Optional[str]]] = {}
        self._wrong: Dict[bytes, Tuple[float, Optional[str]]] = {}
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

    def _tag(self, authorization: str) -> bytes:
        # Remembered by a keyed hash of the header, never the header itself.
        return hmac.new(self._key, authorization.encode(errors="surrogateescape"),
                        hashlib.sha256).digest()

    def remembered(self, authorization: Optional[str]) -> Tuple[bool, Optional[str]]:
        """(True, user or None) when the header needs no check: it is not Basic, or it was
        checked a while ago; (False, None) when it must go to verify()."""
        scheme, _, _ = (authorization or "").partition(" ")
        if scheme.lower() != "basic" or authorization is None:
            return True, None
        tag, now = self._tag(authorization), self._clock()
        right = self._right.get(tag)
        if right is not None and right[0] > now:
            self._right[tag] = (now + VERIFIED_S, right[1])  # kept while in use
            return True, right[1]
        wrong = self._wrong.get(tag)
        return (True, None) if wrong is not None and wrong[0] > now else (False, None)

    def verify(self, authorization: str) -> Optional[str]:
        """Checks a header not remembered (blocks for scrypt) and remembers the answer."""
        _, _, credentials = authorization.partition(" ")
        try:
            decoded = base64.b64decode(credentials.strip(), validate=True).decode("utf-8")
        except (ValueError, UnicodeError):  # not base64 (or not ASCII), not UTF-8
            return None
        name, colon, password = decoded.partition(":")
        user = name if colon and self.check(name, password) else None
        self._remember(self._tag(authorization), user)
        return user

    def _remember(self, tag: bytes, user: Optional[str]) -> None:
        now = self._clock()
        table = self._right if user is not None else self._wrong
        if len(table) >= VERIFIED_LIMIT:
            kept = {key: value for key, value in table.items() if value[0] > now}
            if len(kept) >= VERIFIED_LIMIT:
                kept = dict(list(kept.items())[VERIFIED_LIMIT // 2:])  # the older half goes
            table.clear()
            table.update(kept)
        table[tag] = (now + VERIFIED_S, user)

    def user_of(self, authorization: Optional[str]) -> Optional[str]:
        """The user an `Authorization: Basic ...` header names when its password is right."""
        known, user = self.remembered(authorization)
        if known or authorization is None:
            return user
        return self.verify(authorization)
