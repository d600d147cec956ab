#!/usr/bin/env bash
# The main job: sets up the machine, builds Nimbix and shows what it does: starts nimbix-cloud
# on a free loopback port with its own database of sample verdicts for the bundled sample
# APKs, asks it about them with `nimbix query`, prints the verdict table and stops the
# service again, leaving nothing running.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
build=${NIMBIX_BUILD_DIR:-$root/build}
"$root/scripts/build.sh" "$build"

cloud=$build/tools/cloud/nimbix-cloud
nimbix=$build/tools/cli/nimbix
samples=$root/tests/fixtures/apk
for tool in "$cloud" "$nimbix"; do
  [ -x "$tool" ] || { echo "demo: $tool was not built" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/nimbix-demo.XXXXXX")
service=
cleanup() {
  if [ -n "$service" ] && kill -0 "$service" 2>/dev/null; then
    kill -TERM "$service" 2>/dev/null || true
    wait "$service" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

# Sample verdicts, keyed by each sample's manifest SHA-1 as the library computes it:
# file | level | sub-level | malware name | software class | description
verdicts=(
  "apksigner_rsa_v1.apk|70|1|Trojan.AndroidOS.SmsPay.a|trojan|Sends premium-rate SMS without asking"
  "jarsigner_ec.apk|60|2|Backdoor.AndroidOS.Remote.b|backdoor|Opens a remote shell to its server"
  "apksigner_two_signers_v1.apk|45|0|Adware.AndroidOS.Popup.c|adware|Shows full-screen advertisements"
  "jarsigner_rsa.apk|10|0||tool|Known clean file manager"
)
for entry in "${verdicts[@]}"; do
  IFS='|' read -r file level sub name class desc <<<"$entry"
  digest=$("$nimbix" apk-info "$samples/$file" | awk '/mf-sha1:/ {print $2}')
  "$cloud" verdicts add --db "$work/cloud.db" --kind mf_sha1 --digest "$digest" \
    --level "$level" --sub-level "$sub" --trojan-name "$name" --soft-class "$class" \
    --desc "$desc" >/dev/null
done

"$cloud" --port 0 --db "$work/cloud.db" --uploads "$work/uploads" --log "$work/requests.jsonl" \
  >"$work/cloud.out" 2>"$work/cloud.err" &
service=$!
port=
for _ in $(seq 1 100); do
  port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/cloud.out")
  [ -n "$port" ] && break
  kill -0 "$service" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$port" ]; then
  echo "demo: nimbix-cloud did not start:" >&2
  cat "$work/cloud.err" >&2
  exit 1
fi

url=http://127.0.0.1:$port/MobiVirusCheck
echo "nimbix-cloud is listening on 127.0.0.1:$port with ${#verdicts[@]} sample verdicts"
echo "\$ nimbix query --server $url tests/fixtures/apk/*.apk"
echo
(cd "$root" && "$nimbix" query --server "$url" tests/fixtures/apk/*.apk)
echo
packet_versions=$(grep -o '"packet":{[^}]*}' "$work/requests.jsonl" | grep -o '"version":[0-9]*' || true)
exchanges=$(grep -c ':6$' <<<"$packet_versions" || true)
packets=$(grep -c ':11$' <<<"$packet_versions" || true)
echo "The service saw $(wc -l <"$work/requests.jsonl") request(s) for the whole batch:" \
  "$exchanges key exchange(s), $packets version-11 packet(s)."
kill -TERM "$service"
wait "$service" || true
service=
echo "nimbix-cloud stopped."
