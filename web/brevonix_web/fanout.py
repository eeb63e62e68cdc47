"""Messages to every open page, each page with a bounded queue of its own: a page that reads
slowly or not at all loses its own messages (and is told how many) and delays nobody else."""
from __future__ import annotations

import asyncio
from collections import deque
from typing import Deque, List, Set


class PageQueue:
    """One page's messages (JSON texts). put() never waits: when `limit` messages wait already,
    the message is dropped and counted; the next take() then begins with a "lost" message."""

    def __init__(self, limit: int):
        self.limit = limit
        self._messages: Deque[str] = deque()
        self._lost = 0
        self.lost_total = 0
        self._ready = asyncio.Event()
        self.closed = False

    def put(self, message: str) -> None:
        if self.closed:
            return
        if len(self._messages) >= self.limit:
            self._lost += 1
            self.lost_total += 1
        else:
            self._messages.append(message)
        self._ready.set()

    async def take(self) -> List[str]:
        """Every message waiting (at least one), a loss notice first; [] once closed."""
        while not self._messages and not self._lost:
            if self.closed:
                return []
            self._ready.clear()
            await self._ready.wait()
        batch = []
        if self._lost:
            batch.append('{"t":"lost","count":%d}' % self._lost)
            self._lost = 0
        batch.extend(self._messages)
        self._messages.clear()
        return batch

    def close(self) -> None:
        self.closed = True
        self._ready.set()


class Fanout:
    """The pages connected now."""

    def __init__(self, limit: int):
        self.limit = limit
        self._pages: Set[PageQueue] = set()

    def join(self) -> PageQueue:
        page = PageQueue(self.limit)
        self._pages.add(page)
        return page

    def leave(self, page: PageQueue) -> None:
        page.close()
        self._pages.discard(page)

    def send(self, message: str) -> None:
        for page in self._pages:
            page.put(message)

    def __len__(self) -> int:
        return len(self._pages)
