#!/usr/bin/env bash
# qw-serve end to end: a body nested far too deep gets the reader's message and the server answers the
# next call as before; stopped by SIGTERM or SIGINT, it ends normally with its store closed (the
# write-ahead log folded back into the file, nothing of the last write lost), also right after a large
# import; killed then, it loses nothing either.
set -u
qw_serve=$1
dir=$(mktemp -d)
pid=
trap '[ -n "$pid" ] && kill $pid 2>/dev/null; wait 2>/dev/null; rm -rf "$dir"' EXIT

# Starts qw-serve on $dir/data (or the folder given); sets pid and url.
start() {
  "$qw_serve" --data "${1:-$dir/data}" --port 0 >"$dir/out" 2>"$dir/err" &
  pid=$!
  url=
  for _ in $(seq 100); do
    url=$(sed -n 's|^qw-serve: \(http://127.0.0.1:[0-9]*/\)$|\1|p' "$dir/out")
    [ -n "$url" ] && break
    kill -0 $pid 2>/dev/null || break
    sleep 0.1
  done
  [ -n "$url" ] || { echo "FAIL qw-serve did not start: $(cat "$dir/err")"; exit 1; }
}

start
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
kill $pid; wait $pid; pid=

# Each stop signal: a fan saved, the signal, a normal end, no log left, the fan in the store file itself.
fans=0
for sig in TERM INT; do
  start
  fans=$((fans + 1))
  saved=$(python3 - "$url" "$sig" <<'PY'
import json, sys, urllib.request
body = json.dumps({"cmd": "fans.save", "args": {"patch": {"platform": "douyin", "nick": "停前存的" + sys.argv[2]}}})
req = urllib.request.Request(sys.argv[1] + "api/call", data=body.encode(), headers={"Content-Type": "application/json"})
with urllib.request.urlopen(req, timeout=60) as res:
    print(json.loads(res.read()).get("ok"))
PY
)
  [ "$saved" = True ] || { echo "FAIL fans.save before SIG$sig: $saved"; rc=1; }
  wal="$dir/data/qingwu.sqlite-wal"
  [ -s "$wal" ] || { echo "FAIL no write-ahead log to fold in before SIG$sig"; rc=1; }
  kill -$sig $pid
  # A program that does not heed the signal (a background job of a script starts with SIGINT ignored) is
  # ended after half a minute.
  for _ in $(seq 300); do kill -0 $pid 2>/dev/null || break; sleep 0.1; done
  kill -0 $pid 2>/dev/null && { echo "FAIL SIG$sig did not end qw-serve"; kill -KILL $pid; rc=1; }
  wait $pid
  code=$?
  pid=
  [ $code = 0 ] || { echo "FAIL SIG$sig: exit $code: $(cat "$dir/err")"; rc=1; }
  if [ -s "$wal" ]; then echo "FAIL SIG$sig left a log of $(stat -c %s "$wal") bytes"; rc=1; fi
  # Read without the log (immutable: no -wal or -shm is looked at or made): the save is in the file.
  count=$(sqlite3 "file:$dir/data/qingwu.sqlite?immutable=1" "SELECT COUNT(*) FROM fans")
  [ "$count" = $fans ] || { echo "FAIL SIG$sig: the store file has $count fans, not $fans"; rc=1; }
done

# A stop the moment the reply of a large import is read, while the checkpoint thread copies its log into
# the file: SIGTERM waits for that checkpoint, folds the whole log back and removes it, with nothing on
# standard error; SIGKILL at that moment loses nothing of the import either (the log holds it).
big=12000
for sig in TERM KILL; do
  data="$dir/import-$sig"
  start "$data"
  python3 - "$url" "$pid" "$sig" "$big" <<'PY' || rc=1
import json, os, signal, sys, urllib.request
url, pid, sig, n = sys.argv[1] + "api/call", int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
def post(cmd, args):
    body = json.dumps({"cmd": cmd, "args": args}).encode()
    req = urllib.request.Request(url, data=body, headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=300) as res:
        return json.loads(res.read())
# The empty store's own export document, filled with fans that have long notes.
doc = json.loads(post("data.export", {})["data"]["text"])
doc["fans"] = [{"id": "f%d" % i, "platform": "douyin", "nick": "导入%d" % i, "note": chr(97 + i % 26) * 1500}
               for i in range(n)]
doc["counts"]["fans"] = n
got = post("data.import", {"text": json.dumps(doc, ensure_ascii=False)})
os.kill(pid, getattr(signal, "SIG" + sig))
if got.get("ok") is not True or got["data"]["fans_new"] != n:
    print("FAIL import before SIG%s: %s" % (sig, str(got)[:300]))
    sys.exit(1)
PY
  for _ in $(seq 300); do kill -0 $pid 2>/dev/null || break; sleep 0.1; done
  kill -0 $pid 2>/dev/null && { echo "FAIL SIG$sig after the import did not end qw-serve"; kill -KILL $pid; rc=1; }
  wait $pid
  code=$?
  pid=
  wal="$data/qingwu.sqlite-wal"
  if [ $sig = TERM ]; then
    [ $code = 0 ] || { echo "FAIL SIGTERM after the import: exit $code"; rc=1; }
    [ -s "$dir/err" ] && { echo "FAIL SIGTERM after the import: $(cat "$dir/err")"; rc=1; }
    [ -e "$wal" ] && { echo "FAIL SIGTERM after the import left a log of $(stat -c %s "$wal") bytes"; rc=1; }
    count=$(sqlite3 "file:$data/qingwu.sqlite?immutable=1" "SELECT COUNT(*) FROM fans")
  else
    count=$(sqlite3 "$data/qingwu.sqlite" "SELECT COUNT(*) FROM fans")
  fi
  [ "$count" = $big ] || { echo "FAIL SIG$sig after the import: the store has $count fans, not $big"; rc=1; }
done

[ $rc = 0 ] && echo "qw-serve: all checks passed"
exit $rc
