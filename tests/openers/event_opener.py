"""A program with a unit open and trigger events on, as any application would have it.

    event_opener.py UNIT COUNT QUIET_SECONDS

Prints "ready" once the unit is open, then one JSON line per trigger hit ({"port", "data",
"sequence", "lost"}); ends after COUNT hits or QUIET_SECONDS without one, with a last line
{"done": HITS, "lost": RECORDS_LOST}."""
import json
import sys

import brevonix

unit_number, wanted, quiet = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
with brevonix.open(unit_number, events=True) as unit:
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
