#!/usr/bin/env python3
"""nimbix manifest --decode and apk-info --details beside Debian's own tools on every fixture: the
decoded tree (element names, attributes and values) against `aapt dump xmltree` where aapt reads
the manifest, and a refusal where it does not (the older fixtures carry synthetic manifest
bytes); the framework attribute-name table against the ids aapt reports; the v2/v3 signers'
digests and subjects against `apksigner verify --print-certs -v`.

Usage: witness_test.py NIMBIX FIXTURES_DIR TABLE_SOURCE
Exits 77 (skipped, with the reason) only when aapt or apksigner is not installed.
"""
import glob
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET
import zipfile

ANDROID = "http://schemas.android.com/apk/res/android"
failures = []


def check(condition, what):
    if not condition:
        failures.append(what)


def run(args, allow_failure=False):
    """The program's output; with allow_failure, exit status 1 (a listing with a named failure)
    also counts."""
    done = subprocess.run(args, capture_output=True, text=True, timeout=120)
    if done.returncode not in ((0, 1) if allow_failure else (0,)):
        sys.exit(f"witness_test: {' '.join(args)} exited {done.returncode}: {done.stderr}")
    return done.stdout


def aapt_tree(apk):
    """The manifest as aapt reads it: (name, [(attribute, id or None, value)], children), or None
    when aapt finds it corrupt. aapt is given the manifest alone, in an archive of its own, so
    that what it judges is the manifest and not the resource table beside it."""
    with tempfile.TemporaryDirectory() as work:
        alone = os.path.join(work, "manifest-only.apk")
        with zipfile.ZipFile(apk) as source, zipfile.ZipFile(alone, "w") as target:
            target.writestr("AndroidManifest.xml", source.read("AndroidManifest.xml"))
        done = subprocess.run(["aapt", "dump", "xmltree", alone, "AndroidManifest.xml"],
                              capture_output=True, text=True, timeout=120)
    if done.returncode != 0:
        check("AndroidManifest.xml is corrupt" in done.stdout + done.stderr,
              f"{apk}: aapt failed for another reason: {done.stdout}{done.stderr}")
        return None
    root = None
    stack = []  # (indent, element)
    for line in done.stdout.splitlines():
        indent = len(line) - len(line.lstrip())
        text = line.strip()
        if text.startswith("E: "):
            element = (re.match(r"E: (\S+)", text).group(1), [], [])
            while stack and stack[-1][0] >= indent:
                stack.pop()
            if stack:
                stack[-1][1][2].append(element)
            else:
                root = element
            stack.append((indent, element))
        elif text.startswith("A: "):
            m = re.match(r"A: ([\w:.-]+?)(?:\((0x[0-9a-f]{8})\))?=(.*)$", text)
            if not m:
                sys.exit(f"witness_test: cannot read aapt's line {text!r}")
            while stack[-1][0] >= indent:
                stack.pop()
            stack[-1][1][1].append((m.group(1), m.group(2), m.group(3)))
    return root


def same_value(aapt_value, ours):
    """Whether our text of a value is what aapt's typed form says."""
    m = re.match(r'^"(.*?)" \(Raw: ', aapt_value)
    if m:
        return ours == m.group(1)
    m = re.match(r"^\(type (0x[0-9a-f]+)\)(0x[0-9a-f]+)", aapt_value)
    if m:
        kind, data = int(m.group(1), 16), int(m.group(2), 16)
        if kind == 0x10:
            return int(ours) == (data - (1 << 32) if data >= 1 << 31 else data)
        if kind == 0x11:
            return int(ours, 16) == data
        if kind == 0x12:
            return ours == ("true" if data else "false")
        return False
    m = re.match(r"^([@?])(0x[0-9a-f]{8})$", aapt_value)
    if m:
        return ours == f"{m.group(1)}0x{int(m.group(2), 16):08x}"
    return False


def our_name(key):
    if key.startswith("{"):
        uri, local = key[1:].split("}", 1)
        return ("android:" if uri == ANDROID else "{" + uri + "}") + local
    return key


def compare(witness, ours, where):
    name, attributes, children = witness
    check(ours.tag == name, f"{where}: element <{ours.tag}>, aapt <{name}>")
    got = {our_name(k): v for k, v in ours.attrib.items()}
    check(sorted(got) == sorted(a[0] for a in attributes),
          f"{where} <{name}>: attributes {sorted(got)}, aapt {sorted(a[0] for a in attributes)}")
    for attribute, _, value in attributes:
        if attribute in got:
            check(same_value(value, got[attribute]),
                  f"{where} <{name}> {attribute}: {got[attribute]!r}, aapt {value!r}")
    mine = list(ours)
    check(len(mine) == len(children),
          f"{where} <{name}>: {len(mine)} children, aapt {len(children)}")
    for i, (w, o) in enumerate(zip(children, mine)):
        compare(w, o, f"{where}/{i}")


def witnessed_ids(tree, out):
    for attribute, rid, _ in tree[1]:
        if rid is not None and attribute.startswith("android:"):
            out[int(rid, 16)] = attribute[len("android:"):]
    for child in tree[2]:
        witnessed_ids(child, out)


def apksigner_signers(apk):
    # The older fixtures carry synthetic manifests, from which apksigner cannot read a minimum SDK.
    text = run(["apksigner", "verify", "--min-sdk-version", "24", "--print-certs", "-v", apk])
    signers = {}
    for m in re.finditer(r"^Signer #(\d+) certificate (DN|SHA-256 digest|SHA-1 digest|MD5 digest): "
                         r"(.*)$", text, re.M):
        key = {"DN": "subject", "SHA-256 digest": "sha256", "SHA-1 digest": "sha1",
               "MD5 digest": "md5"}[m.group(2)]
        signers.setdefault(int(m.group(1)), {})[key] = m.group(3)
    schemes = {s: bool(re.search(rf"^Verified using {s} scheme .*: true$", text, re.M))
               for s in ("v2", "v3")}
    return [signers[i] for i in sorted(signers)], schemes


def main():
    nimbix, fixtures, table_source = sys.argv[1:4]
    missing = [tool for tool in ("aapt", "apksigner") if shutil.which(tool) is None]
    if missing:
        print(f"SKIP: the witness tools {', '.join(missing)} are not installed "
              "(scripts/setup.sh installs them)")
        return 77
    apks = sorted(glob.glob(os.path.join(fixtures, "*.apk")) +
                  glob.glob(os.path.join(fixtures, "repacked", "*.apk")))
    compiled = [apk for apk in apks if os.path.basename(apk).startswith("insight_")]
    check(len(compiled) >= 3, f"expected the insight_*.apk fixtures in {fixtures}, found {apks}")

    table = {int(i, 16): n for i, n in
             re.findall(r'\{(0x0101[0-9a-f]{4}), "(\w+)"\}', open(table_source).read())}
    check(len(table) >= 40, f"the framework name table in {table_source} was not found")
    witnessed = {}
    decoded = 0
    for apk in apks:
        name = os.path.relpath(apk, fixtures)
        witness = aapt_tree(apk)
        check((witness is not None) == (apk in compiled),
              f"{name}: aapt {'read' if witness else 'refused'} its manifest")
        if witness is None:
            refused = subprocess.run([nimbix, "manifest", "--decode", apk], capture_output=True,
                                     text=True, timeout=120)
            check(refused.returncode == 1 and refused.stdout == "" and
                  "is not valid compiled XML" in refused.stderr,
                  f"{name}: aapt refuses the manifest, --decode exited {refused.returncode}: "
                  f"{refused.stderr!r}")
            continue
        ours = ET.fromstring(run([nimbix, "manifest", "--decode", apk]))
        compare(witness, ours, name)
        witnessed_ids(witness, witnessed)
        decoded += 1


    # Every signed fixture: the v2/v3 signers beside apksigner's listing.
    signed = sorted(glob.glob(os.path.join(fixtures, "*.certs.txt")))
    check(len(signed) >= len(compiled) + 5, f"expected the signed fixtures in {fixtures}")
    for certs in signed:
        apk = certs[:-len(".certs.txt")] + ".apk"
        name = os.path.basename(apk)
        listing = json.loads(run([nimbix, "apk-info", "--details", "--json", apk],
                                 allow_failure=True))[0]
        expected, schemes = apksigner_signers(apk)
        check(len(expected) >= 1, f"{name}: apksigner printed no signers")
        by_scheme = {s: [{k: x[k] for k in ("subject", "md5", "sha1", "sha256")}
                         for x in listing["signers"] if x["scheme"] == s] for s in ("v2", "v3")}
        # apksigner prints the signers of the newest scheme it verified; each verified scheme
        # here names the same signers.
        for scheme, verified in schemes.items():
            if verified:
                check(by_scheme[scheme] == expected,
                      f"{name} {scheme}: {by_scheme[scheme]}, apksigner {expected}")
            else:
                check(by_scheme[scheme] == [], f"{name}: {scheme} signers listed but not verified")
        if name.startswith("insight_"):
            manifest = listing.get("manifest", {})
            check(manifest.get("package") == "org.nimbix.fixture", f"{name}: package {manifest}")

    # The fixture's manifest uses the common attributes: each must be in the table, by aapt's id.
    for rid, attribute in witnessed.items():
        check(table.get(rid) == attribute,
              f"table names 0x{rid:08x} {table.get(rid)!r}, aapt {attribute!r}")
    for rid, attribute in table.items():
        check(witnessed.get(rid) == attribute,
              f"table entry 0x{rid:08x} {attribute!r} is not witnessed by aapt "
              f"({witnessed.get(rid)!r})")

    for failure in failures:
        print("FAIL:", failure)
    print(f"witness_test: {len(apks)} fixtures, {decoded} manifests decoded by both, "
          f"{len(apks) - decoded} refused by both, {len(signed)} signed fixtures, "
          f"{len(table)} table ids, {len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
