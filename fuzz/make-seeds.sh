#!/usr/bin/env bash
# Writes the seeds of the reply fuzzers (query_response, upload_answers) from Response messages
# in protobuf text form, and copies the small sample archives for mfsha1_path: fuzz/make-seeds.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
proto=$root/src/proto
encode() { protoc --proto_path="$proto" --encode=mobile.info.Response cloudquery.proto; }

q=$root/fuzz/corpus/query_response
mkdir -p "$q"
app='app_infos { id: 5 aux_bytes2: "" file_sha1: "0123456789abcdefghij" level: 42 sub_level: 1
  upload_flag: true soft_class: "trojan" trojan_name: "Trojan.AndroidOS.A" desc: "desc"
  ext_info: "ext" action_revises { aux_int1: 1 aux_int2: 2 } }'
vesk='vesk_infos { id: 9 file_sha1: "" level: 10 sub_level: 3 score: 77 soft_class: "riskware"
  trojan_name: "Telo.B" ext_info: "x" aux_str9: "nine" }'
# item bytes: count, then (parts | apk id << 2, telo id) per item
{ printf '\x02\x17\x09\x03\x09'; echo "header { error_code: 0 } cloud_query_body { $app $vesk }" | encode; } >"$q/apk_and_telo"
{ printf '\x01\x15\x00'; echo "header { error_code: 0 } cloud_query_body { $app $app }" | encode; } >"$q/duplicate_ids"
{ printf '\x01\x02\x09'; echo "header { error_code: 3 } cloud_query_body { $vesk }" | encode; } >"$q/telo_only_error"
{ printf '\x01\x17\x09'; echo "header { error_code: 0 }" | encode; } >"$q/no_body"

u=$root/fuzz/corpus/upload_answers
mkdir -p "$u"
reply() {  # reply KIND TEXT: one reply of the upload_answers input
  local bytes
  bytes=$(mktemp)
  echo "$2" | encode >"$bytes"
  local n
  n=$(stat -c %s "$bytes")
  printf "\\x$(printf %02x "$1")\\x$(printf %02x $((n & 255)))\\x$(printf %02x $((n >> 8)))"
  cat "$bytes"
  rm -f "$bytes"
}
token() {  # token INDEX COUNT SIZE NEED
  echo "header { error_code: 0 } token_body { app_infos { aux_bytes1: \"t\" need_upload: $4
    upload_url: \"http://stand-in/up\" chunk_count: $2 chunk_size: $3 chunk_index: $1 } }"
}
ack='header { error_code: 0 } upload_body { result_code: 0 }'
{ printf '\x00'; reply 0 "$(token 1 2 2000 true)"; reply 0 "$ack"; reply 0 "$(token 2 2 2000 true)"; reply 0 "$ack"; } >"$u/two_chunks_path"
{ printf '\x01'; reply 0 "$(token 1 1 4096 true)"; reply 0 "$ack"; } >"$u/one_chunk_memory"
{ printf '\x00'; reply 0 "$(token 1 1 100 false)"; } >"$u/not_wanted"
{ printf '\x06'; reply 0 "$ack"; } >"$u/direct"
{ printf '\x08'; reply 0 "$(token 1 3 1000 true)"; reply 0 "$ack"; reply 3 "$(token 2 3 1000 true)"; } >"$u/refused_second"

p=$root/fuzz/corpus/mfsha1_path
mkdir -p "$p"
# The memory fuzzer's seeds (the sample APKs and the archive forms of the tests) but the large
# one, and the repacked samples.
for f in "$root"/fuzz/corpus/mfsha1_memory/*.apk \
  "$root"/fuzz/corpus/mfsha1_memory/*.zip "$root"/tests/fixtures/apk/repacked/infozip_fz_*.apk; do
  [ "$(stat -c %s "$f")" -le 16384 ] || continue
  cp "$f" "$p/$(basename "$f")"
done
