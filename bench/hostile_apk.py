#!/usr/bin/env python3
"""Writes a set of hostile APKs (each at most 10 MB) into a folder, one file per case:

    bench/hostile_apk.py OUT_DIR [FIXTURE_APK]

Zip bombs of overlapping entries, entries whose recorded sizes are huge, manifests and
MANIFEST.MF of zeros, 65,535 entries, and Zip64 forms of these. Prints one line per APK:
its name and size. FIXTURE_APK (a signed APK) lends its signature block to the cases that
repeat one; without it they are left out.
"""
import base64
import os
import random
import struct
import sys
import zipfile
import zlib

MiB = 1 << 20
CHUNK = 1 * MiB


def zeros_stream(prefix, n):
    """Raw deflate stream of prefix + n zero bytes, its CRC-32 and size. One full-flushed block
    of zeros is repeated, so a gigabyte costs a megabyte and no deflating of it."""
    head = zlib.compressobj(9, zlib.DEFLATED, -15)
    out = [head.compress(prefix) + head.flush(zlib.Z_FULL_FLUSH)] if prefix else []
    block = zlib.compressobj(9, zlib.DEFLATED, -15)
    piece = block.compress(bytes(CHUNK)) + block.flush(zlib.Z_FULL_FLUSH)
    crc = zlib.crc32(prefix)
    zero = bytes(CHUNK)
    whole, rest = divmod(n, CHUNK)
    out.extend([piece] * whole)
    for _ in range(whole):
        crc = zlib.crc32(zero, crc)
    tail = zlib.compressobj(9, zlib.DEFLATED, -15)
    out.append(tail.compress(bytes(rest)) + tail.flush(zlib.Z_FINISH))
    crc = zlib.crc32(bytes(rest), crc)
    return b"".join(out), crc & 0xFFFFFFFF, len(prefix) + n


def deflated(data):
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    return c.compress(data) + c.flush(), zlib.crc32(data) & 0xFFFFFFFF, len(data)


class Zip:
    """A zip written by hand: entries may share one local record (overlapping entries), record
    any sizes, and use Zip64 fields."""

    def __init__(self, zip64=False):
        self.body = bytearray()
        self.central = []
        self.zip64 = zip64

    def local(self, name, stream, crc, size, method=8):
        """Writes a local record with its data; returns what central records point at."""
        offset = len(self.body)
        name = name.encode()
        if self.zip64:
            extra = struct.pack("<HHQQ", 1, 16, size, len(stream))
            sizes = (0xFFFFFFFF, 0xFFFFFFFF)
        else:
            extra = b""
            sizes = (len(stream), size)
        self.body += struct.pack("<IHHHHHIIIHH", 0x04034B50, 45 if self.zip64 else 20, 0, method,
                                 0, 0, crc, sizes[0], sizes[1], len(name), len(extra))
        self.body += name + extra + stream
        return dict(offset=offset, crc=crc, csize=len(stream), size=size, method=method)

    def entry(self, name, record, size=None):
        """A central record naming `record`'s data (its recorded size may differ)."""
        self.central.append((name.encode(), dict(record, size=record["size"] if size is None
                                                  else size)))

    def add(self, name, data):
        rec = self.local(name, *deflated(data))
        self.entry(name, rec)
        return rec

    def build(self):
        cd = bytearray()
        for name, r in self.central:
            if self.zip64:
                extra = struct.pack("<HHQQQ", 1, 24, r["size"], r["csize"], r["offset"])
                csize = size = offset = 0xFFFFFFFF
            else:
                extra = b""
                csize, size, offset = r["csize"], r["size"], r["offset"]
            cd += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 45 if self.zip64 else 20,
                              45 if self.zip64 else 20, 0, r["method"], 0, 0, r["crc"], csize,
                              size, len(name), len(extra), 0, 0, 0, 0, offset)
            cd += name + extra
        start = len(self.body)
        out = bytes(self.body) + bytes(cd)
        count = len(self.central)
        if self.zip64:
            end64 = len(out)
            out += struct.pack("<IQHHIIQQQQ", 0x06064B50, 44, 45, 45, 0, 0, count, count,
                               len(cd), start)
            out += struct.pack("<IIQI", 0x07064B50, 0, end64, 1)
            out += struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 0xFFFF, 0xFFFF, 0xFFFFFFFF,
                               0xFFFFFFFF, 0)
        else:
            assert count <= 0xFFFF
            out += struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, count, count, len(cd), start, 0)
        return out


def small_payload(z):
    """The payload, after the hostile entries: manifest extraction reaches them too."""
    z.add("AndroidManifest.xml", b"\x03\x00\x08\x00" + bytes(60))
    z.add("classes.dex", b"dex\n035\x00" + bytes(100))


def digest_manifest(n):
    lines = ["Manifest-Version: 1.0\r\n\r\n"]
    lines += ["Name: f%d\r\nSHA1-Digest: QUJDREVGR0hJSktMTU5PUFFSU1Q=\r\n\r\n" % i
              for i in range(n)]
    return "".join(lines).encode()


def overlapping(name_format, count, stream, crc, size, zip64=False, payload=True):
    # A format without a field names every entry alike.
    name_of = (lambda i: name_format % i) if "%" in name_format else (lambda i: name_format)
    z = Zip(zip64)
    rec = z.local(name_of(0), stream, crc, size)
    for i in range(count - (2 if payload else 0)):
        z.entry(name_of(i), rec)
    if payload:
        small_payload(z)
    return z.build()


def axml(strings, body):
    """Compiled XML: a UTF-8 string pool, then the node chunks in body."""
    data = bytearray()
    offsets = []
    for text in strings:
        offsets.append(len(data))
        n = len(text)
        for length in (n, n):  # UTF-16 units, then bytes (the text is ASCII)
            data += bytes([length]) if length < 0x80 else bytes([0x80 | length >> 8, length & 0xFF])
        data += text + b"\0"
    data += bytes(-len(data) % 4)
    start = 28 + 4 * len(strings)
    pool = struct.pack("<HHIIIIII", 1, 28, start + len(data), len(strings), 0, 0x100, start, 0)
    pool += b"".join(struct.pack("<I", o) for o in offsets) + bytes(data)
    content = pool + body
    return struct.pack("<HHI", 3, 8, 8 + len(content)) + content


def axml_start(name, attributes):
    """A start-element chunk; attributes are (name, string value) pool indexes."""
    chunk = struct.pack("<IIIIHHHHHH", 0, 0xFFFFFFFF, 0xFFFFFFFF, name, 20, 20, len(attributes),
                        0, 0, 0)
    for attr_name, value in attributes:
        chunk += struct.pack("<IIIHBBI", 0xFFFFFFFF, attr_name, value, 8, 0, 3, value)
    return struct.pack("<HHI", 0x0102, 16, 8 + len(chunk)) + chunk


def axml_end(name):
    return struct.pack("<HHIIIII", 0x0103, 16, 24, 0, 0xFFFFFFFF, 0xFFFFFFFF, name)


def cases(fixture):
    zeros_255, crc_255, n_255 = zeros_stream(b"", 255 * MiB)

    z = Zip()
    rec = z.local("AndroidManifest.xml", zeros_255, crc_255, n_255)
    z.entry("AndroidManifest.xml", rec)
    z.add("classes.dex", b"dex")
    z.add("META-INF/MANIFEST.MF", digest_manifest(2))
    yield "zeros-androidmanifest-255m", z.build()

    z = Zip()
    s = zeros_stream(b"", 1000 * MiB)
    z.entry("META-INF/MANIFEST.MF", z.local("META-INF/MANIFEST.MF", *s))
    small_payload(z)
    yield "zeros-manifest-mf-1000m", z.build()

    z = Zip()
    s = zeros_stream(b"Manifest-Version: 1.0\r\n\r\nName: a\r\nSHA1-Digest: QUJD\r\n", 255 * MiB)
    z.entry("META-INF/MANIFEST.MF", z.local("META-INF/MANIFEST.MF", *s))
    small_payload(z)
    yield "zeros-manifest-mf-255m", z.build()

    # A MANIFEST.MF of digest lines, all that a few megabytes of deflated text can hold.
    lines = b"SHA1-Digest: x\n" * (300 * MiB // 15)
    z = Zip()
    z.entry("META-INF/MANIFEST.MF", z.local("META-INF/MANIFEST.MF", *deflated(lines)))
    small_payload(z)
    yield "digest-lines-300m", z.build()

    # One deflated block of zeros named by every entry of the central directory.
    yield "overlap-meta-inf-65535", overlapping("META-INF/X%05d.BIN", 65535, zeros_255, crc_255,
                                                n_255)
    yield "overlap-manifest-mf-65535", overlapping(
        "META-INF/MANIFEST.MF", 65535,
        *zeros_stream(b"Name: a\r\nSHA1-Digest: QUJD\r\n", 255 * MiB))
    # Text that deflates poorly inflates slowest per byte.
    text = base64.b64encode(random.Random(1).randbytes(3 * MiB))
    yield "overlap-literals-65535", overlapping("META-INF/L%05d.BIN", 65535, *deflated(text))
    yield "overlap-androidmanifest-65535", overlapping("AndroidManifest.xml", 65535, zeros_255,
                                                       crc_255, n_255, payload=False)
    yield "overlap-signature-zeros-65535", overlapping("META-INF/C%05d.RSA", 65535, zeros_255,
                                                       crc_255, n_255)
    if fixture:
        with zipfile.ZipFile(fixture) as apk:
            block_name = next(n for n in apk.namelist()
                              if n.upper().startswith("META-INF/")
                              and n.upper().endswith((".RSA", ".DSA", ".EC")))
            block = apk.read(block_name)
        yield "overlap-signature-blocks-65535", overlapping("META-INF/C%05d.RSA", 65535,
                                                            *deflated(block))

    # Compiled XML whose decoded form is large: attributes that all name one long string, and
    # a manifest of as many small elements as the hand-out allows.
    long_text = axml([b"a", b"x" * 30000], axml_start(0, [(0, 1)] * 65535) + axml_end(0))
    z = Zip()
    z.add("AndroidManifest.xml", long_text)
    yield "axml-one-string-many-times", z.build()
    # Decoded text just below the printer's bound: it succeeds.
    big_text = axml([b"a", b"x" * 30000], axml_start(0, [(0, 1)] * 2100) + axml_end(0))
    z = Zip()
    z.add("AndroidManifest.xml", big_text)
    yield "axml-text-63m", z.build()
    pair = axml_start(0, []) + axml_end(0)
    many = axml([b"a"], pair * ((15 << 20) // len(pair)))
    z = Zip()
    z.add("AndroidManifest.xml", many)
    yield "axml-many-elements", z.build()

    # Recorded sizes far beyond what the data inflates to.
    z = Zip()
    tiny = deflated(b"x" * 100)
    for i in range(2000):
        z.entry("META-INF/H%04d.BIN" % i, z.local("META-INF/H%04d.BIN" % i, *tiny),
                size=0xFFFFFFF0)
    z.entry("META-INF/CERT.RSA", z.local("META-INF/CERT.RSA", *tiny), size=250 * MiB)
    z.entry("META-INF/MANIFEST.MF", z.local("META-INF/MANIFEST.MF", *tiny), size=250 * MiB)
    small_payload(z)
    yield "huge-declared-sizes", z.build()

    z = Zip()
    rec = z.local("AndroidManifest.xml", *tiny)
    z.entry("AndroidManifest.xml", rec, size=250 * MiB)
    yield "huge-declared-androidmanifest", z.build()

    # 65,535 entries, each a small META-INF file, and a MANIFEST.MF listing them all.
    z = Zip()
    for i in range(65535 - 3):
        z.add("META-INF/e%05d" % i, b"%d" % i)
    z.add("META-INF/MANIFEST.MF", digest_manifest(65535))
    small_payload(z)
    yield "entries-65535", z.build()

    # Zip64 forms: every size in Zip64 fields, sizes beyond 4 GiB (which the library does not
    # read), and more entries than the plain end record counts.
    z = Zip(zip64=True)
    z.entry("AndroidManifest.xml", z.local("AndroidManifest.xml", zeros_255, crc_255, n_255))
    z.entry("META-INF/MANIFEST.MF", z.local("META-INF/MANIFEST.MF", *zeros_stream(
        b"Name: a\r\nSHA1-Digest: QUJD\r\n", 255 * MiB)))
    small_payload(z)
    yield "zip64-zeros-manifests-255m", z.build()

    big, big_crc, big_n = zeros_stream(b"", 8 * 1024 * MiB)
    z = Zip(zip64=True)
    z.entry("AndroidManifest.xml", z.local("AndroidManifest.xml", big, big_crc, big_n))
    yield "zip64-zeros-androidmanifest-8g", z.build()

    z = Zip(zip64=True)
    z.entry("META-INF/MANIFEST.MF", z.local("META-INF/MANIFEST.MF", big, big_crc, big_n))
    small_payload(z)
    yield "zip64-zeros-manifest-mf-8g", z.build()

    z = Zip(zip64=True)
    rec = z.local("META-INF/CERT.RSA", big, big_crc, big_n)
    z.entry("META-INF/CERT.RSA", rec)
    z.entry("META-INF/BLOB.BIN", rec)
    small_payload(z)
    yield "zip64-zeros-meta-inf-8g", z.build()

    yield "zip64-overlap-100000", overlapping("META-INF/X%06d.BIN", 100000, zeros_255, crc_255,
                                              n_255, zip64=True)

    z = Zip(zip64=True)
    tiny_rec = z.local("AndroidManifest.xml", *tiny)
    z.entry("AndroidManifest.xml", tiny_rec, size=1 << 62)
    rec = z.local("META-INF/MANIFEST.MF", *tiny)
    z.entry("META-INF/MANIFEST.MF", rec, size=1 << 62)
    yield "zip64-huge-declared-sizes", z.build()


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__)
    out = sys.argv[1]
    fixture = sys.argv[2] if len(sys.argv) == 3 else None
    os.makedirs(out, exist_ok=True)
    for name, data in cases(fixture):
        if len(data) > 10 * 1000 * 1000:
            sys.exit("hostile_apk: %s is %d bytes, above 10 MB" % (name, len(data)))
        with open(os.path.join(out, name + ".apk"), "wb") as f:
            f.write(data)
        print(name, len(data))


if __name__ == "__main__":
    main()
