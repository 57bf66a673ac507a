#!/usr/bin/env python3
# SPDX-License-Identifier: LGPL-2.1-or-later
"""Checks which recorded devices the udev rule applies to, and what it sets.

Usage: rule_test.py RULES_FILE DEVICES_FILE

The devices are `udevadm info --export-db` style records. The rule's match
keys are evaluated the way udev evaluates them (globs with "|" alternatives,
GOTO to a LABEL), so the test needs neither the device nor root.
"""
import fnmatch
import re
import sys

# (kernel name, action) -> whether the rule must apply.
CASES = {
    ("ttyACM0", "add"): True,      # the device as the maker ships it
    ("ttyACM1", "add"): True,      # longer maker and product strings, interface 02
    ("ttyACM2", "add"): True,      # model word, other maker: automatic discovery takes it too
    ("ttyACM3", "add"): False,     # a CDC-ACM modem
    ("ttyUSB0", "add"): False,     # model word on a ttyUSB port: discovery wants ttyACM
    ("ttyACM0", "remove"): False,  # nothing to set when it goes
    ("ttyACM9", "add"): False,     # no USB properties, no by-id link
}
EXPECTED_ASSIGNMENTS = {"GROUP": "dialout", "MODE": "0660", "ENV{ID_MM_DEVICE_IGNORE}": "1"}

TOKEN = re.compile(r'\s*([A-Z_]+(?:\{[^}]*\})?)\s*(==|!=|\+=|:=|=)\s*"([^"]*)"\s*(?:,|$)')


def parse_rules(path):
    rules = []
    text = open(path, encoding="utf-8").read().replace("\\\n", " ")
    for line in text.splitlines():
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        pos, keys = 0, []
        while pos < len(line):
            m = TOKEN.match(line, pos)
            if not m:
                raise SystemExit(f"cannot parse rule line: {line!r}")
            keys.append(m.groups())
            pos = m.end()
        rules.append(keys)
    return rules


def parse_devices(path):
    devices, current = [], None
    for line in open(path, encoding="utf-8").read().splitlines() + [""]:
        if not line.strip():
            if current:
                devices.append(current)
            current = None
            continue
        current = current or {"env": {}, "links": []}
        kind, _, value = line.partition(": ")
        if kind == "E":
            k, _, v = value.partition("=")
            current["env"][k] = v
        elif kind == "N":
            current["kernel"] = value
        elif kind == "S":
            current["links"].append(value)
    return devices


def glob_match(value, pattern):
    return any(fnmatch.fnmatchcase(value, p) for p in pattern.split("|"))


def device_value(device, key):
    env = device["env"]
    if key == "KERNEL":
        return device["kernel"]
    if key in ("SUBSYSTEM", "ACTION"):
        return env.get(key, "")
    m = re.fullmatch(r"ENV\{(.+)\}", key)
    if m:
        return env.get(m.group(1), "")
    raise SystemExit(f"match key {key} is not known to this test")


def run(rules, device):
    """Returns the assignments the rules make for the device."""
    assigned, skip_to = {}, None
    for keys in rules:
        if skip_to is not None:
            if ("LABEL", "=", skip_to) in keys:
                skip_to = None
            continue
        matches = all(
            glob_match(device_value(device, k), v) == (op == "==")
            for k, op, v in keys if op in ("==", "!="))
        if not matches:
            continue
        for k, op, v in keys:
            if op in ("=", ":=", "+=") and k == "GOTO":
                skip_to = v
            elif op in ("=", ":=", "+=") and k != "LABEL":
                assigned[k] = v
    if skip_to is not None:
        raise SystemExit(f"GOTO to a missing LABEL {skip_to}")
    return assigned


def main():
    rules = parse_rules(sys.argv[1])
    devices = parse_devices(sys.argv[2])
    failures, seen = [], set()
    for device in devices:
        case = (device["kernel"], device["env"].get("ACTION", ""))
        if case not in CASES:
            failures.append(f"{case}: recorded device has no expectation")
            continue
        seen.add(case)
        got = run(rules, device)
        want = EXPECTED_ASSIGNMENTS if CASES[case] else {}
        if got != want:
            failures.append(f"{case}: rule set {got}, expected {want}")
    failures += [f"{c}: no recorded device" for c in CASES if c not in seen]
    for f in failures:
        print("FAIL", f)
    if failures:
        return 1
    print(f"udev rule: {len(devices)} recorded devices matched as expected")
    return 0


if __name__ == "__main__":
    sys.exit(main())
