"""Prints trigger events on PA of the first free unit until Ctrl+C.
    /usr/bin/python3 watch_pa.py"""
import brevonix
from brevonix import TriggerMode

with brevonix.open(events=True) as unit:
    unit.directions = unit.directions | 0x01  # PA in
    unit.set_trigger("PA", TriggerMode.ALT)   # any change of any bit
    print(f"unit {unit.number}: watching PA")
    try:
        for record in unit.events():
            if isinstance(record, brevonix.DeviceChange):
                print(f"unit {record.unit} {'arrived' if record.arrived else 'was pulled out'}")
                continue
            print(f"#{record.sequence} PA=0x{record.data:02X} (lost so far: {record.lost})")
    except KeyboardInterrupt:
        pass
