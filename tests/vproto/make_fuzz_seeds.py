#!/usr/bin/env python3
"""Writes the seed corpora of the vproto fuzzers (fuzz/corpus/vproto_*): python3 make_fuzz_seeds.py
from the repository root. Raw replies are enciphered with `openssl enc -aes-128-ecb`."""
import os
import struct
import subprocess
import zlib

FUZZ_KEY = bytes(range(0x30, 0x40)).hex()  # the key of fuzz/vproto_unpack.cc


def block(payload, declared=None):
    return struct.pack('>I', len(payload) if declared is None else declared) + zlib.compress(payload)


def aes(data):
    return subprocess.run(['openssl', 'enc', '-aes-128-ecb', '-K', FUZZ_KEY, '-nosalt'],
                          input=data, stdout=subprocess.PIPE, check=True).stdout


def write(target, name, data):
    folder = os.path.join('fuzz', 'corpus', target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), 'wb') as f:
        f.write(data)


message = b'\x0a\x06header\x12\x04body' * 8

# ExpandBlock: good, short, over-long, limit-sized and damaged blocks.
write('vproto_expand', 'good', block(message))
write('vproto_expand', 'empty_payload', block(b''))
write('vproto_expand', 'shorter_than_declared', block(b'abc', 40))
write('vproto_expand', 'longer_than_declared', block(message, 10))
write('vproto_expand', 'declares_limit', block(b'x', 0x10000000))
write('vproto_expand', 'declares_over_limit', block(b'x', 0x10000001))
write('vproto_expand', 'length_only', b'\x00\x00\x00\x05')

# Unpack, even first byte: header + plain body (the fuzzer enciphers it).
def v11_header(flags, payload):
    return bytes([12, 11, flags, 3, 1, 2]) + struct.pack('>I', zlib.crc32(payload)) + b'\0\0'

write('vproto_unpack', 'plain_compressed', b'\x00' + v11_header(0x01, message) + block(message))
write('vproto_unpack', 'plain_uncompressed', b'\x00' + v11_header(0x00, message) + message)
write('vproto_unpack', 'plain_status3', b'\x00' + v11_header(0x31, message) + block(message))
# Odd first byte: the reply as it arrives, enciphered under the fuzzer's key.
write('vproto_unpack', 'raw_compressed', b'\x01' + v11_header(0x01, message) + aes(block(message)))
write('vproto_unpack', 'raw_uncompressed', b'\x01' + v11_header(0x00, message) + aes(message))


# UnpackExchange, even first byte (bits 1-2 pick the slot): 16-byte header + plain body.
def v6_header(flags, data, prefix, key_id=0x2345, lifetime=30):
    return (bytes([16, 6, 0, flags]) + struct.pack('>I', zlib.crc32(data)) + b'\0\0\0' +
            bytes([prefix]) + struct.pack('>HH', key_id, lifetime))

with_key = bytes(range(0xA0, 0xB0)) + message
write('vproto_unpack_exchange', 'key_compressed', b'\x00' + v6_header(1, with_key, 16) + block(with_key))
write('vproto_unpack_exchange', 'key_uncompressed_slot1',
      b'\x02' + v6_header(0, with_key, 16) + with_key)
write('vproto_unpack_exchange', 'no_key_slot2', b'\x04' + v6_header(1, message, 0) + block(message))
write('vproto_unpack_exchange', 'raw_header_only', b'\x01' + v6_header(1, message, 0))
