"""brevonix-web: a station's units on one web page, served with aiohttp.

Modules, one concept each: options (the command line), passwords (the password file), admission
(who may connect), hub (the units and their events), fanout (bounded per-page queues), vcd (a
port's history as a Value Change Dump), routes (the HTTP and WebSocket edge) and main (startup).
"""
