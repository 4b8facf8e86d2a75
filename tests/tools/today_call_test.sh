#!/usr/bin/env bash
# The daily to-do list end to end through qw-call with the clock fixed: a birthday tomorrow listed with its
# message, snoozed away and back after the snooze, done and logged, and loaded templates used in rotation.
set -u
qw_call=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
d="$dir/data"
failures=0
noon=1779249600  # 2026-05-20 12:00 in UTC+8, business day 2026-05-20

# call DAY_OFFSET METHOD [ARGS]: qw-call at noon of that day.
call() {
  local at=$((noon + 86400 * $1))
  shift
  "$qw_call" --data "$d" --now "$at" "$@"
}
fail() { echo "FAIL $1"; failures=$((failures + 1)); }
# expect NAME HAYSTACK NEEDLE: the reply holds the text.
expect() { case "$2" in *"$3"*) ;; *) fail "$1: $3 not in $2" ;; esac; }
reject() { case "$2" in *"$3"*) fail "$1: $3 in $2" ;; esac; }
fan_id() { sqlite3 "$d/qingwu.sqlite" "select id from fans where nick = '$1'"; }

call 0 fans.save '{"patch":{"platform":"douyin","nick":"chen","call":"陈哥","birthday":"05-21"}}' >/dev/null ||
  fail "fans.save chen"
call 0 fans.save '{"patch":{"platform":"douyin","nick":"li","call":"李姐","birthday":"05-21"}}' >/dev/null ||
  fail "fans.save li"
call 0 fans.save '{"patch":{"platform":"douyin","nick":"wu","call":"吴叔","birthday":"05-27"}}' >/dev/null ||
  fail "fans.save wu"
chen=$(fan_id chen)
li=$(fan_id li)
wu=$(fan_id wu)

list=$(call 0 today.list '{"limit":20}')
expect list "$list" '"today":"2026-05-20","total":3,'
expect list "$list" '"key":"birthday","occasion":"birthday_soon","fan_id":"'"$chen"'"'
expect list "$list" '"title":"陈哥 的生日还有 1 天","action":"提前一句问候比当天的群发更走心","channel":"私信","script":"陈哥，你生日快到了，那天来直播间，我给你留个位置。","template_id":""'
expect list "$list" '"title":"李姐 的生日还有 1 天"'

# Snoozed for three days: gone on that day and the next three, back on the fourth.
[ "$(call 0 today.snooze '{"fan_id":"'"$li"'","key":"birthday","days":3}')" = '{"ok":true}' ] || fail "snooze li"
[ "$(call 0 today.snooze '{"fan_id":"'"$wu"'","key":"birthday","days":3}')" = '{"ok":true}' ] || fail "snooze wu"
for off in 0 1 2 3; do
  l=$(call $off today.list)
  reject "snoozed li day $off" "$l" "\"fan_id\":\"$li\""
  reject "snoozed wu day $off" "$l" "\"fan_id\":\"$wu\""
done
l=$(call 4 today.list)
expect "back wu day 4" "$l" '"title":"吴叔 的生日还有 3 天"'

# Done: gone from the list, and the contact is in the fan's log.
[ "$(call 0 today.done '{"fan_id":"'"$chen"'","key":"birthday"}')" = '{"ok":true}' ] || fail "done chen"
l=$(call 0 today.list)
reject "done chen" "$l" "\"fan_id\":\"$chen\""
expect "done_today" "$l" '"done_today":1,'
expect "contact log" "$(call 0 fans.get '{"id":"'"$chen"'"}')" '"contact_log":[{"day":"2026-05-20","how":"私信","item":"birthday"}]'

# Templates: the count, then the two texts shared out over two fans whose birthday is that day.
[ "$(call 1 templates.load '{"items":[{"id":"t1","occasion":"birthday_today","script":"{call}，生日快乐"},{"id":"t2","occasion":"birthday_today","script":"{call}，又长一岁"}]}')" = '{"count":2}' ] ||
  fail "templates.load"
call 1 fans.save '{"patch":{"platform":"douyin","nick":"zhao","call":"赵哥","birthday":"05-21"}}' >/dev/null
call 1 fans.save '{"patch":{"platform":"douyin","nick":"qian","call":"钱姐","birthday":"05-21"}}' >/dev/null
l=$(call 1 today.list)
t1=$(grep -o '"template_id":"t1"' <<<"$l" | wc -l)
t2=$(grep -o '"template_id":"t2"' <<<"$l" | wc -l)
[ "$t1" = 1 ] && [ "$t2" = 1 ] || fail "rotation: t1 $t1 times, t2 $t2 times in $l"
expect "template text" "$l" '"script":"赵哥，'
expect "template text" "$l" '"script":"钱姐，'
[ "$(call 1 templates.load '{"items":[{"id":7,"occasion":"x"}]}')" = '话术条目格式不对：{"id":7,"occasion":"x"}' ] ||
  fail "bad template item"

if [ "$failures" -ne 0 ]; then
  echo "$failures failed"
  exit 1
fi
echo "all passed"
