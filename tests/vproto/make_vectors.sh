#!/usr/bin/env bash
# Recomputes the independent vectors of v11_test.cc, compression_test.cc and cipher_test.cc
# with Python's zlib and the openssl command-line tool (neither shares code with the packet
# layer under test). Prints C++ hex.
set -euo pipefail
key=000102030405060708090a0b0c0d0e0f
payload='Nimbix packet vector: the quick brown fox jumps over the lazy dog, twice: the quick brown fox jumps over the lazy dog.'
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Compressed block: payload length (big-endian) + zlib stream at the default level.
python3 - "$payload" "$work" <<'PY'
import sys, zlib, struct
payload = sys.argv[1].encode()
work = sys.argv[2]
block = struct.pack('>I', len(payload)) + zlib.compress(payload)
open(work + '/block', 'wb').write(block)
open(work + '/crc', 'w').write('%08x' % zlib.crc32(payload))
PY
echo "block:  $(xxd -p "$work/block" | tr -d '\n')"
echo "crc:    $(cat "$work/crc")"

# Version-11 packet under key id 0x1234: header + AES-128-ECB (PKCS#7) of the block.
openssl enc -aes-128-ecb -K "$key" -nosalt -in "$work/block" -out "$work/cipher"
echo "packet: 0c0b0103""1234""$(cat "$work/crc")""0000""$(xxd -p "$work/cipher" | tr -d '\n')"

# Cipher of 16 plain bytes 00..0f: two blocks (the second is a whole block of padding).
printf '%s' "$key" | xxd -r -p > "$work/sixteen"
echo "aes16:  $(openssl enc -aes-128-ecb -K "$key" -nosalt -in "$work/sixteen" | xxd -p | tr -d '\n')"

# A block whose padding is invalid (last plain byte 0x11): raw AES without padding.
printf '000102030405060708090a0b0c0d0e11' | xxd -r -p > "$work/badpad"
echo "badpad: $(openssl enc -aes-128-ecb -K "$key" -nosalt -nopad -in "$work/badpad" | xxd -p | tr -d '\n')"

# Compressed block of an empty payload.
python3 -c "import zlib,struct; print('empty:  ' + (struct.pack('>I',0)+zlib.compress(b'')).hex())"
