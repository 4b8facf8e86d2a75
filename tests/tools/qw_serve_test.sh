#!/usr/bin/env bash
# qw-serve end to end: a body nested far too deep gets the reader's message and the server answers the
# next call as before.
set -u
qw_serve=$1
dir=$(mktemp -d)
"$qw_serve" --data "$dir/data" --port 0 >"$dir/out" 2>"$dir/err" &
pid=$!
trap 'kill $pid 2>/dev/null; wait $pid 2>/dev/null; rm -rf "$dir"' EXIT

url=
for _ in $(seq 100); do
  url=$(sed -n 's|^qw-serve: \(http://127.0.0.1:[0-9]*/\)$|\1|p' "$dir/out")
  [ -n "$url" ] && break
  kill -0 $pid 2>/dev/null || break
  sleep 0.1
done
[ -n "$url" ] || { echo "FAIL qw-serve did not start: $(cat "$dir/err")"; exit 1; }

python3 - "$url" <<'PY'
import json, sys, urllib.request
url = sys.argv[1] + "api/call"
def post(body):
    req = urllib.request.Request(url, data=body.encode(), headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=60) as res:
        return json.loads(res.read())
failures = 0
deep = '{"cmd":"fans.save","args":{"patch":{"platform":"douyin","nick":"x","note":' + "[" * 200000 + "]" * 200000 + "}}}"
got = post(deep)
if got != {"ok": False, "error": "JSON 嵌套超过 512 层，不读"}:
    print("FAIL deep body:", got); failures += 1
got = post('{"cmd":"fans.list","args":{}}')
if got.get("ok") is not True or got["data"]["rows"] != []:
    print("FAIL after the deep body:", got); failures += 1
sys.exit(1 if failures else 0)
PY
rc=$?
[ $rc = 0 ] && echo "qw-serve: all checks passed"
exit $rc
