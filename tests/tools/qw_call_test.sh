#!/usr/bin/env bash
# qw-call end to end on a fresh data folder: the reply and exit code of a few methods, the new store's
# tables, and a reopening under another machine identity that must change nothing.
set -u
qw_call=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
failures=0

check() {  # name, expected output, expected exit code, command...
  local name=$1 want=$2 want_rc=$3
  shift 3
  local got rc
  got=$("$@" 2>&1)
  rc=$?
  if [ "$got" != "$want" ] || [ "$rc" != "$want_rc" ]; then
    echo "FAIL $name: exit $rc, output: $got"
    echo "     wanted exit $want_rc, output: $want"
    failures=$((failures + 1))
  fi
}

d="$dir/data/sub"
info=$("$qw_call" --data "$d" --now 1779249600 app.info)
case "$info" in
  '{"version":"0.1.4","today":"2026-05-20","weekday":"三","fans":0,"settings":{"day_start_hour":5,'*'"platforms":[{"key":"douyin","name":"抖音"},{"key":"kuaishou","name":"快手"},{"key":"bili","name":"B站"},{"key":"shipinhao","name":"视频号"},{"key":"xiaohongshu","name":"小红书"}],"has_templates":false,"online":false}') ;;
  *) echo "FAIL app.info: $info"; failures=$((failures + 1)) ;;
esac
check unknown "不认识的命令：fans.lst" 1 "$qw_call" --data "$d" fans.lst
check offline "这是本机演示版，不联网" 1 "$qw_call" --data "$d" cloud.refresh '{}'
check hour "一天从几点开始：0~12" 1 "$qw_call" --data "$d" settings.set '{"day_start_hour":13}'
check click '{"ok":true}' 0 "$qw_call" --data "$d" usage.click '{"name":"x"}'
for m in cloud.sync cloud.refresh guild.consent phone.bind advice.reply advice.done feedback.send; do
  check "offline $m" "这是本机演示版，不联网" 1 "$qw_call" --data "$d" "$m" '{"text":"卡住了","id":"a1"}'
done
check advice '{"items":[],"joined":false,"guild":null,"consent":null}' 0 "$qw_call" --data "$d" advice.list
check tables "14" 0 sqlite3 "$d/qingwu.sqlite" "select count(*) from sqlite_master where type='table'"
check wal "wal" 0 sqlite3 "$d/qingwu.sqlite" "pragma journal_mode"
check seal "v1" 0 sqlite3 "$d/qingwu.sqlite" "select value from meta where key='field_seal'"
check folder-mode "700" 0 stat -c %a "$d"
check store-mode "600" 0 stat -c %a "$d/qingwu.sqlite"

# The live panel's methods with no capture running and no 云雀台 (its folder is a fresh data home).
live() { XDG_DATA_HOME="$dir/xdg" "$qw_call" --data "$d" "$@"; }
check danmu.status '{"status":{"running":false,"source":""},"feed":[],"session":null,"money":0.0,"came":[],"rules":false,"ask":null}' 0 live danmu.status
check danmu.peek '{"running":false,"source":"","ask":null,"notices":[],"last_notice":0}' 0 live danmu.peek '{"after":-1}'
check danmu.rooms '{"rooms":[]}' 0 live danmu.rooms
check danmu.hide '{"ok":true}' 0 live danmu.hide
check danmu.stop '{"running":false}' 0 live danmu.stop
check "danmu.start blank" "先在设置里填你的直播间地址" 1 live danmu.start '{"url":"   "}'
check "danmu unknown" "不认识的命令：danmu.frobnicate" 1 live danmu.frobnicate

before=$(sqlite3 "$d/qingwu.sqlite" "select key, value from meta order by key")
check foreign "这份粉丝数据是在另一台电脑上加密的，这台电脑解不开。原文件一点没动；回原来那台电脑「导出全部」，再到这台电脑「导入」就能接着用。" 1 \
  "$qw_call" --data "$d" --identity someone-else app.info
after=$(sqlite3 "$d/qingwu.sqlite" "select key, value from meta order by key")
[ "$before" = "$after" ] || { echo "FAIL foreign: meta changed"; failures=$((failures + 1)); }

"$qw_call" app.info >/dev/null 2>&1
[ $? = 2 ] || { echo "FAIL usage: no --data must exit 2"; failures=$((failures + 1)); }
"$qw_call" --data "$d" app.info 'not json' >/dev/null 2>&1
[ $? = 2 ] || { echo "FAIL usage: bad ARGS_JSON must exit 2"; failures=$((failures + 1)); }

# Seven processes creating fans at once on one store: every save that answered keeps its own fan.
m="$dir/many"
"$qw_call" --data "$m" app.info >/dev/null
for p in 1 2 3 4 5 6 7; do
  (
    for i in 1 2 3 4 5 6; do
      "$qw_call" --data "$m" fans.save "{\"patch\":{\"platform\":\"douyin\",\"nick\":\"p$p-$i\"}}" >/dev/null ||
        echo "save p$p-$i failed"
    done
  ) > "$dir/many-$p.log" 2>&1 &
done
wait
lost=$(cat "$dir"/many-*.log)
[ -z "$lost" ] || { echo "FAIL many writers: $lost"; failures=$((failures + 1)); }
check many-fans "42" 0 sqlite3 "$m/qingwu.sqlite" "select count(*) from fans"
check many-nicks "42" 0 sqlite3 "$m/qingwu.sqlite" "select count(distinct nick) from fans where nick like 'p_-_'"

# Arguments nested far too deep get the reader's message (one argument may hold 128 KB); the store works on.
deep="{\"patch\":{\"platform\":\"douyin\",\"nick\":\"深\",\"note\":$(printf '[%.0s' $(seq 60000))$(printf ']%.0s' $(seq 60000))}}"
check deep-args "JSON 嵌套超过 512 层，不读" 1 "$qw_call" --data "$d" fans.save "$deep"
check after-deep "0" 0 sqlite3 "$d/qingwu.sqlite" "select count(*) from fans where nick = '深'"

# A log of more than the checkpoint's 1,000 pages left by a program that ended without closing the store:
# the next write asks the checkpoint thread, and qw-call, ending at once after its answer, still folds the
# whole log into the file and removes it, with nothing on standard error.
w="$dir/left-log"
"$qw_call" --data "$w" app.info >/dev/null
python3 - "$w/qingwu.sqlite" <<'PY'
import os, sqlite3, sys
con = sqlite3.connect(sys.argv[1], isolation_level=None)
con.execute("PRAGMA wal_autocheckpoint = 0")
con.execute("BEGIN")
for i in range(3000):
    con.execute("INSERT INTO meta (key, value) VALUES (?, ?)", ("pad%d" % i, "x" * 2000))
con.execute("COMMIT")
con.execute("DELETE FROM meta WHERE key LIKE 'pad%'")
os._exit(0)
PY
[ "$(stat -c %s "$w/qingwu.sqlite-wal")" -gt 4096000 ] || { echo "FAIL left-log: no long log to start from"; failures=$((failures + 1)); }
check left-log-save '{"ok":true}' 0 "$qw_call" --data "$w" usage.click '{"name":"x"}'
[ -e "$w/qingwu.sqlite-wal" ] && { echo "FAIL left-log: a log of $(stat -c %s "$w/qingwu.sqlite-wal") bytes is left"; failures=$((failures + 1)); }
check left-log-file "1" 0 sqlite3 "file:$w/qingwu.sqlite?immutable=1" "select count(*) from meta where key = 'usage_clicks'"

if [ "$failures" -ne 0 ]; then
  echo "$failures failed"
  exit 1
fi
echo "qw-call: all checks passed"
