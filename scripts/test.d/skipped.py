#!/usr/bin/env python3
"""Lists every test a run of scripts/test skipped, with its reason, from ctest's JUnit files:
ctest tests not run, GoogleTest cases skipped, "skipped: <reason>" lines of test scripts, and the
run-time picked clones this processor cannot run. Exits 1, naming them, when a skip's reason
matches no line of the allowed list (the clones not run are only listed).
Usage: skipped.py ALLOWED-LIST JUNIT-FILE..."""
import re
import sys
import xml.etree.ElementTree as ET

GTEST_SKIP = re.compile(r"^\[ RUN      \] (\S+)\n(.*?)^\[  SKIPPED \] \1\b", re.M | re.S)
SCRIPT_SKIP = re.compile(r"^skipped: (.*)$", re.M)
CLONE_NOT_RUN = re.compile(r"^\[ CLONES   \] (.*: not run, .*)$", re.M)


def reason_of(body):
    """The text after GoogleTest's "file:line: Skipped" line, on one line."""
    text = body.split(": Skipped\n", 1)[1] if ": Skipped\n" in body else ""
    return " ".join(text.split()) or "(no reason given)"


def main():
    allowed = []
    with open(sys.argv[1], encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if line and not line.startswith("#"):
                allowed.append(re.compile(line))
    skips, clones = [], []
    for path in sys.argv[2:]:
        try:
            root = ET.parse(path).getroot()
        except (OSError, ET.ParseError) as e:
            print(f"skipped: cannot read {path}: {e}", file=sys.stderr)
            return 1
        for case in root.iter("testcase"):
            test = case.get("name")
            out = "".join(e.text or "" for e in case.iter("system-out"))
            status = case.get("status", "")
            if status in ("notrun", "disabled") or case.find("skipped") is not None:
                element = case.find("skipped")
                message = element.get("message") if element is not None else None
                skips.append((test, " ".join((message or "not run by ctest").split())))
            for m in GTEST_SKIP.finditer(out):
                skips.append((f"{test} {m.group(1)}", reason_of(m.group(2))))
            skips.extend((test, m.group(1).strip()) for m in SCRIPT_SKIP.finditer(out))
            clones.extend(f"{test}: {m.group(1)}" for m in CLONE_NOT_RUN.finditer(out))
    unexpected = []
    print("skipped: tests and checks left out, with their reasons:" if skips else "skipped: no test left out")
    for test, reason in sorted(set(skips)):
        ok = any(p.search(f"{test.split()[0]}: {reason}") for p in allowed)
        print(f"  {test}: {reason}" + ("" if ok else "   <- not allowed"))
        if not ok:
            unexpected.append(test)
    for line in sorted(set(clones)):
        print(f"  {line}")
    if unexpected:
        print("skipped: left out for what scripts/deps installs or scripts/test provides "
              f"(scripts/test.d/skips-allowed.txt lists the other reasons): {', '.join(sorted(set(unexpected)))}",
              file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
