#!/usr/bin/env python3
# Plays a service manager's notify socket for a test: binds a datagram socket at the path given,
# prints "bound" once, then one line per message: "<CLOCK_MONOTONIC ms> <wall ms> <message>",
# the message's line ends written as "|".
import socket
import sys
import time

sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
sock.bind(sys.argv[1])
print("bound", flush=True)
while True:
    data = sock.recv(4096)
    now = time.monotonic() * 1000
    wall = time.time() * 1000
    text = data.decode("utf-8", "replace").strip("\n").replace("\n", "|")
    print(f"{now:.0f} {wall:.0f} {text}", flush=True)
