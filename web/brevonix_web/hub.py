"""The units a server shows: opened when they come, closed when they go, their trigger hits sent to
every page as they happen, and their state read again now and then (directions, ports, watchdog
and who has them open change without an event). Calls that talk to a unit run on that unit's own
worker thread, so a unit that does not answer holds up nobody else."""
from __future__ import annotations

import asyncio
import json
import logging
import os
import time
from collections import deque
from concurrent.futures import ThreadPoolExecutor
from typing import Any, Callable, Dict, List, Optional, Set

import brevonix

from .commands import BadRequest, done_text, perform
from .fanout import Fanout
from .names import Names
from .station_unit import NoEffect, NotOpen, StationUnit

log = logging.getLogger("brevonix-web")


WATCHED_READS = 4  # reads of a unit whose watchdog runs, per refresh
STATION_LOG = 100  # entries of the station's change log a page is given


def encode(message: Dict[str, Any]) -> str:
    return json.dumps(message, separators=(",", ":"))


class Hub:
    def __init__(self, units: Optional[List[int]], fanout: Fanout, allow_writes: bool,
                 refresh_s: float = 1.0, names: Optional[Names] = None):
        self.fanout = fanout
        self.allow_writes = allow_writes
        self.refresh_s = refresh_s
        numbers = units if units is not None else list(range(brevonix.MAX_DEVICES))
        self.units: Dict[int, StationUnit] = {n: StationUnit(n) for n in numbers}
        self._workers = {n: ThreadPoolExecutor(1, thread_name_prefix=f"unit{n}") for n in numbers}
        self._locks = {n: asyncio.Lock() for n in numbers}
        self._event_tasks: Dict[int, "asyncio.Task[None]"] = {}
        self._tasks: List["asyncio.Task[None]"] = []
        self._going: Set["asyncio.Task[None]"] = set()
        self._presence = brevonix.EventQueue()
        self.driver_running = True  # until a read of the units finds no driver answering
        # The station's change log: units coming and going, the driver, writes from the pages.
        self.station_log: "deque[Dict[str, Any]]" = deque(maxlen=STATION_LOG)
        self.name_units(names or Names())

    def name_units(self, names: Names) -> None:
        """Takes the operator's names (at start, and from the file read again on SIGHUP)."""
        for number, unit in self.units.items():
            unit.name = names.unit(number)
            unit.port_names = [names.port(number, port) for port in range(len(unit.port_names))]

    def rename(self, names: Names) -> None:
        self.name_units(names)
        for unit in self.units.values():
            self._send_unit(unit)
        self.note("names read again")

    def note(self, text: str) -> None:
        """An entry of the station's change log, sent to every page."""
        entry = {"at": round(time.time(), 3), "text": text}
        self.station_log.append(entry)
        self.fanout.send(encode({"t": "log", **entry}))

    async def on_unit(self, number: int, call: Callable[..., Any], *arguments: Any) -> Any:
        """Runs a blocking call on the unit's worker thread."""
        loop = asyncio.get_running_loop()
        return await loop.run_in_executor(self._workers[number], call, *arguments)

    def snapshot(self) -> Dict[str, Any]:
        return {"t": "snapshot", "writes": self.allow_writes, "driver": self.driver_running,
                "units": [unit.describe() for unit in self.units.values()],
                "log": list(self.station_log), "now": round(time.time(), 3)}

    def _send_unit(self, unit: StationUnit) -> None:
        self.fanout.send(encode({"t": "unit", **unit.describe()}))

    async def start(self) -> None:
        await self._refresh_presence()
        self._tasks = [asyncio.create_task(self._follow_presence()),
                       asyncio.create_task(self._refresh_loop())]

    async def stop(self) -> None:
        for task in self._tasks:
            task.cancel()
        await asyncio.gather(*self._tasks, return_exceptions=True)
        for number, unit in self.units.items():
            await self.on_unit(number, unit.close)
        for task in [*self._event_tasks.values(), *self._going]:
            task.cancel()
        await asyncio.gather(*self._event_tasks.values(), *self._going, return_exceptions=True)
        self._presence.close()
        for worker in self._workers.values():
            worker.shutdown(wait=False)

    # Coming and going.
    async def arrived(self, number: int) -> None:
        unit = self.units[number]
        async with self._locks[number]:
            unit.present = True
            if unit.unit is not None:
                return
            try:
                await self.on_unit(number, unit.open)
                log.info("unit %d opened", number)
                self.note(f"unit {number} came and was opened")
                assert unit.unit is not None
                self._event_tasks[number] = asyncio.create_task(self._events(unit, unit.unit))
            except brevonix.BrevonixError as error:
                unit.error = str(error)
                log.warning("unit %d cannot be opened: %s", number, error)
                self.note(f"unit {number} came but cannot be opened: {error}")
        self._send_unit(unit)

    async def gone(self, number: int) -> None:
        unit = self.units[number]
        async with self._locks[number]:
            was_open = unit.unit is not None
            unit.present = False
            unit.error = None
            unit.openers = []
            await self.on_unit(number, unit.close)
            task = self._event_tasks.pop(number, None)
        if task is not None:
            await asyncio.gather(task, return_exceptions=True)
        if was_open:
            log.info("unit %d gone", number)
            self.note(f"unit {number} gone")
        self._send_unit(unit)

    async def _events(self, unit: StationUnit, opened: brevonix.Unit) -> None:
        """Trigger hits to every page, as they come, until the unit is closed."""
        async for record in opened.aevents():
            if isinstance(record, brevonix.Event):
                self.fanout.send(encode(unit.hit(record)))

    async def _follow_presence(self) -> None:
        async for record in self._presence.aiterate():
            if isinstance(record, brevonix.DeviceChange) and record.unit in self.units:
                if record.arrived:
                    await self.arrived(record.unit)
                else:
                    await self.gone(record.unit)

    # Reading again what changes without an event.
    async def _refresh_presence(self) -> Optional[Dict[int, List[Dict[str, Any]]]]:
        """Opens units the driver serves that are not open yet; returns their openers (None when
        no driver answers)."""
        try:
            served = await asyncio.get_running_loop().run_in_executor(None, brevonix.units)
        except PermissionError:
            raise
        except OSError:
            self._driver_seen(False)
            return None
        self._driver_seen(True)
        openers = {entry.number: [{"pid": o.pid, "uid": o.uid, "program": o.program,
                                   "self": o.pid == os.getpid()} for o in entry.openers]
                   for entry in served if entry.number in self.units}
        for number in openers:
            if self.units[number].unit is None and self.units[number].error is None:
                await self.arrived(number)
        return openers

    def _driver_seen(self, running: bool) -> None:
        """Tells the pages when the driver stops or starts answering: units then not present
        because no driver serves any are told apart from units pulled out."""
        if running != self.driver_running:
            self.driver_running = running
            log.info("the driver %s", "answers again" if running else "does not answer")
            self.note("the driver runs again" if running else "the driver is not running")
            self.fanout.send(encode({"t": "driver", "running": running}))

    async def _refresh_loop(self) -> None:
        """Everything every refresh_s; a unit whose watchdog runs four times as often, so that
        outputs gone to their time-over values show within a quarter of it."""
        tick = 0
        while True:
            await asyncio.sleep(self.refresh_s / WATCHED_READS)
            tick = (tick + 1) % WATCHED_READS
            if tick:
                for number, unit in self.units.items():
                    if unit.unit is not None and unit.watchdog["running"]:
                        await self._refresh_unit(number, unit, unit.openers)
                continue
            try:
                openers = await self._refresh_presence()
            except PermissionError as error:
                log.error("%s", error)
                continue
            for number, unit in self.units.items():
                await self._refresh_unit(number, unit, None if openers is None else openers.get(number, []))

    async def _refresh_unit(self, number: int, unit: StationUnit,
                            openers: Optional[List[Dict[str, Any]]]) -> None:
        changed = openers is not None and openers != unit.openers
        if openers is not None:
            unit.openers = openers
        if unit.unit is None and unit.error is not None and openers is not None:
            unit.error = None  # tried again at the next refresh
            changed = True
        if unit.unit is not None:
            try:
                changed |= unit.apply(await self.on_unit(number, unit.read_values))
            except brevonix.UnitGone:
                await self.gone(number)
                return
            except brevonix.BrevonixError as error:
                log.warning("unit %d: %s", number, error)
            except NotOpen:  # closed while this read waited: its going is sent by gone()
                return
        if changed:
            self._send_unit(unit)

    # What pages ask for.
    async def command(self, request: Dict[str, Any], who: str = "a page") -> Dict[str, Any]:
        """Carries out a page's request; the reply says what was done (`PB4 set to 1`), or the
        refusal in the library's (or the server's) words. Writes tried go to the station's log."""
        reply: Dict[str, Any] = {"t": "result", "id": request.get("id")}
        if not self.allow_writes:
            return {**reply, "ok": False, "error": "refused: this server is read-only "
                    "(start it with --allow-writes to change units)"}
        try:
            number, action = perform(self.units, request)
        except BadRequest as error:  # a request that is not one (or no longer)
            return {**reply, "ok": False, "error": str(error)}
        unit, done = self.units[number], done_text(request)
        try:
            await self.on_unit(number, action)
            unit.apply(await self.on_unit(number, unit.read_values))
        except NotOpen as error:
            return {**reply, "ok": False, "error": str(error)}
        except NoEffect as error:  # nothing changed, or not as asked: said so, and shown as it is
            try:
                unit.apply(await self.on_unit(number, unit.read_values))
                self._send_unit(unit)
            except (brevonix.BrevonixError, NotOpen):
                pass  # the next refresh tells
            self.note(f"unit {number}: {done} by {who}: no effect ({error})")
            return {**reply, "ok": False, "error": str(error)}
        except brevonix.BrevonixError as error:
            if isinstance(error, brevonix.UnitGone):  # held until done: a task only the loop
                going = asyncio.create_task(self.gone(number))  # knows may be collected
                self._going.add(going)
                going.add_done_callback(self._going.discard)
            self.note(f"unit {number}: {done} by {who}: refused ({error})")
            return {**reply, "ok": False, "error": str(error)}
        self._send_unit(unit)
        self.note(f"unit {number}: {done} by {who}")
        return {**reply, "ok": True, "done": done}
