"""A program with a unit open and trigger events on, as any application would have it.

    event_opener.py UNIT COUNT QUIET_SECONDS [PORT:MODE:MASK:DATA]

Sets its own trigger condition (PA:ALT:255:0 unless given: conditions belong to the opener that
sets them) and prints "ready" once the unit is open and the condition set, then one JSON line per trigger hit ({"port", "data",
"sequence", "lost"}); ends after COUNT hits or QUIET_SECONDS without one, with a last line
{"done": HITS, "lost": RECORDS_LOST}."""
import json
import sys

import brevonix

unit_number, wanted, quiet = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
port, mode, mask, data = (sys.argv[4] if len(sys.argv) > 4 else "PA:ALT:255:0").split(":")
with brevonix.open(unit_number, events=True) as unit:
    unit.set_trigger(port, mode, int(mask, 0), int(data, 0))
    print("ready", flush=True)
    hits = 0
    if wanted > 0:
        for record in unit.events(timeout=quiet):
            if isinstance(record, brevonix.Event):
                print(json.dumps({"port": record.port, "data": record.data,
                                  "sequence": record.sequence, "lost": record.lost}), flush=True)
                hits += 1
                if hits == wanted:
                    break
    else:
        sys.stdin.readline()  # holds the unit open until told to end
    print(json.dumps({"done": hits, "lost": unit.events_lost}), flush=True)
