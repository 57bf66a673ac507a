#!/usr/bin/env python3
# SPDX-License-Identifier: LGPL-2.1-or-later
"""Drives a SAT device through libsatlink from Python, with ctypes.

    satlink_ctypes.py ACTIVATION_CODE [CNPJ [cUF]]

Every function called below has its restype and argtypes set first. Without
restype, ctypes takes the returned text address for a C int: on x86-64 that
cuts the pointer to 32 bits and reading it crashes the interpreter.

Settings (port, log) come from "sattervo.ini" in the working directory, or
from the file that SATLINK_CONFIG names. SATLINK_LIBRARY overrides which
library is loaded (default libsatlink.so.4, from the libsatlink4 package).
"""
import ctypes
import os
import sys

lib = ctypes.CDLL(os.environ.get("SATLINK_LIBRARY", "libsatlink.so.4"))

# Library-owned texts: c_char_p copies each into a Python bytes object at
# once, before the next command can reuse the library's storage.
SIGNATURES = {
    "VersaoLib": (ctypes.c_char_p, []),
    "DLLloadConfig": (None, []),
    "DLLFree": (None, []),
    "GeraNumeroSessao": (ctypes.c_int, []),
    "ConsultarSAT": (ctypes.c_char_p, [ctypes.c_int]),
    "AtivarSAT": (ctypes.c_char_p, [ctypes.c_int, ctypes.c_int, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int]),
    "ConsultarStatusOperacional": (ctypes.c_char_p, [ctypes.c_int, ctypes.c_char_p]),
    "ExtrairLogs": (ctypes.c_char_p, [ctypes.c_int, ctypes.c_char_p]),
    "Base64ToAscii": (ctypes.c_char_p, []),
}
for name, (restype, argtypes) in SIGNATURES.items():
    function = getattr(lib, name)
    function.restype = restype
    function.argtypes = argtypes


def text(raw):
    """The library's texts are UTF-8; None stands for a missing argument."""
    return None if raw is None else raw.decode("utf-8", errors="replace")


def fields(reply):
    """A device reply: session|code|message|SEFAZ code|SEFAZ message|..."""
    return [] if reply is None or "|" not in reply else reply.split("|")


def main(argv):
    if len(argv) < 2 or len(argv) > 4 or not argv[1]:
        print(f"usage: {argv[0]} ACTIVATION_CODE [CNPJ [cUF]]", file=sys.stderr)
        return 2
    code = argv[1].encode()
    cnpj = (argv[2] if len(argv) > 2 else "61099008000141").encode()
    uf = int(argv[3]) if len(argv) > 3 else 35

    print("library:", text(lib.VersaoLib()))
    lib.DLLloadConfig()
    try:
        reply = fields(text(lib.ConsultarSAT(lib.GeraNumeroSessao())))
        print("ConsultarSAT:", reply[1:3])
        if reply[1:2] != ["08000"]:
            return 1

        reply = fields(text(lib.AtivarSAT(lib.GeraNumeroSessao(), 1, code, cnpj, uf)))
        print("AtivarSAT:", reply[1:3])
        if reply[1:2] not in (["04000"], ["04003"]):
            return 1

        reply = fields(text(lib.ConsultarStatusOperacional(lib.GeraNumeroSessao(), code)))
        if reply[1:2] != ["10000"] or len(reply) < 28:
            print("ConsultarStatusOperacional:", reply)
            return 1
        print("serial number:", reply[5], "| software:", reply[18], "| last CF-e:", reply[20] or "none")

        reply = fields(text(lib.ExtrairLogs(lib.GeraNumeroSessao(), code)))
        if reply[1:2] != ["15000"]:
            print("ExtrairLogs:", reply[:3])
            return 1
        log = text(lib.Base64ToAscii())  # the decoded log, fetched before the next command
        lines = log.splitlines()
        print(f"device log: {len(lines)} lines; last: {lines[-1] if lines else '(empty)'}")
        return 0
    finally:
        lib.DLLFree()


if __name__ == "__main__":
    sys.exit(main(sys.argv))
