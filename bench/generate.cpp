// The data generator: a whole record as an export document, deterministic for given options.
#include "bench/generate.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <string_view>

#include "qw-core/date.h"
#include "qw-core/export.h"
#include "qw-core/num.h"
#include "qw-core/records.h"
#include "qw-core/schema.h"

namespace qw::bench {

namespace {

// splitmix64: a counter-based mixer, so every entity has its own stream whatever the others draw.
uint64_t mix(uint64_t x) {
  // The constant is added first so that an input of 0 does not stay 0. Each step can be undone (an
  // addition, xor-shifts, products with odd numbers), so two different inputs never give the same
  // result.
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// A generator made afresh for each entity. Each draw moves the state on, so the order and number
// of draws are part of the output: one more draw in the middle of make_fan changes everything that
// fan draws after it, but no other fan.
class Rng {
 public:
  // The index is mixed before the stream number is added, so that neighbouring indexes and streams
  // do not run into each other as plain sums would.
  Rng(uint64_t seed, uint64_t stream, uint64_t index) : s_(mix(seed ^ mix(stream * 0x51ed27 + mix(index)))) {}
  uint64_t next() { return s_ = mix(s_); }
  // 0 .. n-1 (n > 0).
  int64_t below(int64_t n) { return static_cast<int64_t>(next() % static_cast<uint64_t>(n)); }
  // lo .. hi inclusive.
  int64_t range(int64_t lo, int64_t hi) { return lo + below(hi - lo + 1); }
  // Keeps the top 53 bits, which a double holds exactly, and scales them by 2^-53. The result is
  // at least 0 and below 1, so chance(0) never holds and chance(1) always does.
  double unit() { return static_cast<double>(next() >> 11) * (1.0 / 9007199254740992.0); }
  bool chance(double p) { return unit() < p; }
  template <class T, size_t N>
  const T& pick(const std::array<T, N>& a) {
    return a[static_cast<size_t>(below(static_cast<int64_t>(N)))];
  }

 private:
  // Both the state and the last number returned, since next() feeds its result back in.
  uint64_t s_;
};

// The numbers go into the hash, so changing one changes the data drawn from it. 9 is taken as
// well: seen_nick uses kNick + 1.
enum Stream : uint64_t { kFan = 1, kSeen = 2, kSession = 3, kLive = 4, kNick = 8 };

// The size must match the number of texts in these tables: with fewer texts the rest would be
// empty views, which pick() would hand out like any other.
constexpr std::array<std::string_view, 24> kNickHead = {
    "快乐的", "安静", "小", "阿", "大", "老", "爱吃", "不想", "今天也", "会飞的", "迷路的", "温柔",
    "Sunny", "夜猫", "星河", "一只", "橘子味", "深海", "晚风", "山间", "奶茶", "云朵", "清风", "甜甜"};
constexpr std::array<std::string_view, 24> kNickTail = {
    "橘子", "星星", "猫咪", "鲸鱼", "小熊", "兔子", "土豆", "月亮", "少年", "姐姐", "哥哥", "柠檬",
    "Leo", "汽水", "果冻", "饺子", "火锅", "西瓜", "麻薯", "糯米", "海盐", "白菜", "豆包", "包子"};

// `unit` is the price of one piece in yuan. A price below 1 also marks the gifts that are sent in
// larger numbers.
struct GiftKind {
  std::string_view name;
  double unit;
};
// The order is tied to the two weight tables below, which are matched by position.
constexpr std::array<GiftKind, 10> kGifts = {{{"小心心", 0.1},
                                               {"玫瑰", 0.1},
                                               {"棒棒糖", 0.9},
                                               {"人气票", 1},
                                               {"加油鸭", 1.5},
                                               {"爱心信封", 9.9},
                                               {"礼花筒", 19.9},
                                               {"超级跑车", 120},
                                               {"嘉年华", 300},
                                               {"火箭", 500}}};
// Cumulative weights (out of 1000) of the gifts above, for generous and for ordinary givers.
constexpr std::array<int, 10> kGenerous = {250, 420, 560, 680, 790, 880, 950, 985, 996, 1000};
// The table reaches 1000 one place early, so ordinary givers never draw the last gift, and the one
// before it comes up 2 times in 1000.
constexpr std::array<int, 10> kOrdinary = {380, 620, 760, 850, 920, 965, 990, 998, 1000, 1000};

constexpr std::array<std::string_view, 16> kTags = {"唱歌", "聊天", "游戏", "钓鱼", "夜猫子", "大哥",
                                                     "宝妈", "学生", "上班族", "老粉", "榜一", "爱听情歌",
                                                     "东北", "广东", "喜欢猫", "喜欢狗"};
constexpr std::array<std::string_view, 12> kNotes = {
    "上次说最近在换工作", "喜欢听周末场", "每次进来都先打招呼", "说过生日那天想听老歌", "家里有两只猫",
    "上夜班，一般凌晨来", "提过建议换背景音乐", "孩子刚上小学", "在外地读研", "开出租车，下班后来",
    "过年回老家了一阵", "喜欢点歌，不太说话"};
constexpr std::array<std::string_view, 12> kCalls = {"陈哥", "小王", "阿杰", "琳姐", "老张", "小雨",
                                                      "宝子", "大刘", "阿慧", "小美", "强哥", "婷婷"};
constexpr std::array<std::string_view, 8> kRegions = {"广东", "四川", "东北", "上海",
                                                      "浙江", "湖南", "河南", "山东"};
constexpr std::array<std::string_view, 8> kJobs = {"程序员", "护士", "老师", "司机",
                                                   "厨师", "学生", "设计师", "销售"};
constexpr std::array<std::string_view, 4> kKinds = {"话痨", "潜水", "大方", "热心"};
constexpr std::array<std::string_view, 3> kNeeds = {"陪聊", "听歌", "被记住"};
constexpr std::array<std::string_view, 3> kHows = {"私信", "微信", "评论区"};
constexpr std::array<std::string_view, 5> kItems = {"thank_gift", "birthday_soon", "revisit", "churn_warn",
                                                    "anniversary"};

// The seed is fixed at 1, not taken from the options, so a name follows from the index alone and
// can be worked out again without building the fan. No head or tail holds a digit, so the number
// at the end keeps the names of one stream distinct, and `sep` keeps those of the people seen
// apart from those of the fans.
std::string nick_from(uint64_t stream, int64_t i, std::string_view sep) {
  Rng r(1, stream, static_cast<uint64_t>(i));
  std::string s(r.pick(kNickHead));
  s += r.pick(kNickTail);
  s += sep;
  s += std::to_string(i);
  return s;
}

// Picks `count` distinct days of [lo, hi] (count <= hi - lo + 1) in ascending order; `hi` is always one.
std::vector<int64_t> pick_days(Rng& r, int64_t lo, int64_t hi, int64_t count) {
  std::vector<int64_t> out;
  out.reserve(static_cast<size_t>(count));
  // `hi` is set aside, so count - 1 days remain to be found among the `left` days before it.
  int64_t need = count - 1;
  int64_t left = hi - lo;
  for (int64_t d = lo; d < hi && need > 0; ++d, --left) {
    // Takes day d with probability need/left. Once need equals left the test always holds, so the
    // quota is always met. For lo 10, hi 13, count 3: day 10 is taken with probability 2/3; if it
    // is skipped, need and left are both 2, and 11 and 12 must follow.
    if (r.below(left) < need) {
      out.push_back(d);
      --need;
    }
  }
  out.push_back(hi);
  return out;
}

const GiftKind& pick_gift(Rng& r, bool generous) {
  const auto& w = generous ? kGenerous : kOrdinary;
  // The first weight above x wins. x = 700 gives index 4 (680 to 789) for a generous giver and
  // index 2 (620 to 759) for an ordinary one.
  int x = static_cast<int>(r.below(1000));
  for (size_t k = 0; k < w.size(); ++k)
    if (x < w[k]) return kGifts[k];
  // Not reached while the last weight is 1000, as x is at most 999.
  return kGifts[0];
}

// What the visits of one fan add up to. The day texts and names stay empty when there was no such
// gift, and make_fan tests for that.
struct History {
  std::vector<int64_t> days;
  Json days_obj = Json::object();
  Json gifts = Json::array();
  double total = 0;
  std::string first_gift_day, first_gift_name, first_big_day, first_big_name, last_gift;
};

// Days and gifts: `p_gift` of the days carry 1..max_kinds gift entries.
History make_history(Rng& r, std::vector<int64_t> days, double p_gift, int max_kinds, bool generous,
                     size_t gift_cap) {
  History h;
  h.days = std::move(days);
  // The days must be ascending: the "first" fields keep the earliest match, and last_gift is
  // overwritten until the latest gift day remains.
  for (int64_t d : h.days) {
    std::string day = core::format_day(d);
    double yuan = 0;
    if (r.chance(p_gift)) {
      int kinds = static_cast<int>(r.range(1, max_kinds));
      std::vector<std::string_view> used;
      for (int k = 0; k < kinds; ++k) {
        const GiftKind& g = pick_gift(r, generous);
        // A gift drawn twice on one day is dropped, so a day can hold fewer entries than `kinds`,
        // but at least one, since the first draw cannot be a repeat.
        if (std::find(used.begin(), used.end(), g.name) != used.end()) continue;
        used.push_back(g.name);
        int64_t n = g.unit < 1 ? r.range(1, 66) : r.range(1, 3);
        double amount = round_cents(g.unit * static_cast<double>(n));
        yuan += amount;
        h.gifts.push_back(Json{{"day", day}, {"gift", g.name}, {"n", n}, {"yuan", amount}});
        if (h.first_gift_day.empty()) {
          h.first_gift_day = day;
          h.first_gift_name = g.name;
        }
        // The limit applies to one entry, not to the sum of the day: three gifts at 19.9 make 59.7
        // and do not count, a single one at 120 does.
        if (amount >= 100 && h.first_big_day.empty()) {
          h.first_big_day = day;
          h.first_big_name = g.name;
        }
        h.last_gift = day;
      }
    }
    yuan = round_cents(yuan);
    h.total += yuan;
    // Days without a gift are entered too, with 0, so the object has one key for every visit.
    h.days_obj[day] = yuan;
  }
  h.total = round_cents(h.total);
  // Drops the oldest entries. The day sums and the total are left as they are, so for a capped fan
  // the remaining entries can add up to less than the total. The size test is needed, because
  // otherwise end() minus the cap would lie before begin().
  if (h.gifts.size() > gift_cap) h.gifts.erase(h.gifts.begin(), h.gifts.end() - static_cast<ptrdiff_t>(gift_cap));
  return h;
}

std::string birthday(Rng& r) {
  // Month and day are drawn in statements of their own, because C++ leaves the order open in which
  // function arguments are evaluated; two draws inside one snprintf call could swap between
  // compilers.
  int month = static_cast<int>(r.range(1, 12));
  // Stops at 28 so that the day exists in every month.
  int day = static_cast<int>(r.range(1, 28));
  char buf[16];
  if (r.chance(0.3))
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", static_cast<int>(r.range(1970, 2006)), month, day);
  else
    std::snprintf(buf, sizeof buf, "%02d-%02d", month, day);
  return buf;
}

// Puts the members of `rec` (and of `optional`, for the optional-text columns) in FanRecord order.
Json in_fan_order(const Json& rec, const Json& optional) {
  // A key in neither object is left out. A key that is neither a fan column nor one of the five
  // named here is dropped silently, so a new field set in make_fan shows up only if FAN_COLUMNS
  // has it. Where both objects have a key, `rec` wins.
  Json out = Json::object();
  auto put = [&](std::string_view key) {
    std::string k(key);
    if (auto it = rec.find(k); it != rec.end())
      out[k] = *it;
    else if (auto jt = optional.find(k); jt != optional.end())
      out[k] = *jt;
  };
  put("id");
  put("platform");
  put("nick");
  for (const auto& c : core::FAN_COLUMNS) put(c.name);
  put("days");
  put("gifts");
  return out;
}

// Contacts are returned beside the record because the document keeps them in one list of its own
// for all fans.
struct FanOut {
  Json record;
  Json contacts = Json::array();
};

// Draws the visits first and derives the dates, sums and counts of the record from them, so that
// these agree with each other. The personal fields are then drawn independently.
FanOut make_fan(const GenOptions& o, int64_t i) {
  Rng r(o.seed, kFan, static_cast<uint64_t>(i));
  const int64_t today = o.today;
  // 364 days back, so that the year has 365 days with today included.
  const int64_t year_start = today - 364;

  // Activity class and the visit days.
  int64_t cls = r.below(100);
  History h;
  if (cls < 8) {  // regular
    int64_t count = r.range(120, 365);
    int64_t last = r.chance(0.85) ? today - r.range(0, 3) : today - r.range(6, 40);
    int64_t first = std::max(year_start, last - r.range(count - 1, 364));
    // Moving `first` up to the start of the year can leave fewer days than were drawn, and
    // pick_days needs count to fit. With count 365 and last = today - 10, first becomes today -
    // 364, which leaves 355 days, so count drops to 355.
    count = std::min(count, last - first + 1);
    h = make_history(r, pick_days(r, first, last, count), 0.4, 3, true, 300);
  } else if (cls < 35) {  // occasional
    int64_t count = r.range(15, 80);
    int64_t last = today - (r.chance(0.5) ? r.range(0, 14) : r.range(15, 120));
    int64_t first = std::max(year_start, last - r.range(count + 10, 300));
    count = std::min(count, last - first + 1);
    h = make_history(r, pick_days(r, first, last, count), 0.2, 2, false, 300);
  } else {  // rare
    int64_t count = r.range(1, 12);
    // The last visit can fall on the first day of the year; first then equals last and count
    // becomes 1. It never falls below 1, as `last` is never before year_start.
    int64_t last = today - r.range(0, 364);
    int64_t first = std::max(year_start, last - r.range(count, 60));
    count = std::min(count, last - first + 1);
    h = make_history(r, pick_days(r, first, last, count), 0.3, 1, false, 300);
  }
  const std::string first_day = core::format_day(h.days.front());
  const std::string last_day = core::format_day(h.days.back());

  std::string id = fan_id(i);
  Json rec = core::new_fan_record(id, fan_platform(o, i), fan_nick(i), first_day);
  // Fields that are present only when they have a value; in_fan_order leaves out those not set
  // here.
  Json opt = Json::object();

  // The remainder is at most 899999999999998, so the sum always has 15 digits and the uid 16. The
  // digits come from the index alone and not from the seed; only whether there is a uid is drawn
  // from `r`.
  if (r.chance(0.8)) rec["uid"] = "7" + std::to_string(100000000000000LL + static_cast<int64_t>(mix(i) % 899999999999999LL));
  if (r.chance(0.15)) rec["aliases"] = Json::array({std::string(r.pick(kNickTail)) + std::to_string(i % 100)});
  if (r.chance(0.5)) rec["call"] = std::string(r.pick(kCalls));
  rec["birthday"] = birthday(r);
  {
    Json tags = Json::array();
    int64_t n = r.range(1, 3);
    for (int64_t k = 0; k < n; ++k) {
      std::string t(r.pick(kTags));
      // A tag drawn again is skipped, so a fan ends up with one to three distinct tags.
      if (std::find(tags.begin(), tags.end(), Json(t)) == tags.end()) tags.push_back(t);
    }
    rec["tags"] = std::move(tags);
  }
  {
    std::string note(r.pick(kNotes));
    if (r.chance(0.5)) {
      note += "；";
      note += r.pick(kNotes);
    }
    rec["note"] = note;
  }
  if (r.chance(0.1)) rec["taboo"] = "别问工作的事";
  if (r.chance(0.5)) rec["kind"] = std::string(r.pick(kKinds));
  if (r.chance(0.3)) rec["need"] = std::string(r.pick(kNeeds));
  if (r.chance(0.2)) rec["contact"] = "微信 wx_" + std::to_string(mix(i * 7 + 1) % 100000000);
  if (r.chance(0.2)) rec["song"] = "那首老歌";
  if (r.chance(0.05)) rec["real_name"] = "王小明";
  if (r.chance(0.6)) rec["gender"] = r.chance(0.5) ? "男" : "女";
  if (r.chance(0.2)) rec["age"] = r.chance(0.5) ? "90后" : "00后";
  if (r.chance(0.4)) rec["region"] = std::string(r.pick(kRegions));
  if (r.chance(0.2)) rec["job"] = std::string(r.pick(kJobs));
  if (r.chance(0.1)) rec["company"] = "某某科技";
  if (r.chance(0.3)) rec["gift_pref"] = "喜欢送" + std::string(pick_gift(r, false).name);
  if (r.chance(0.3)) {
    rec["badge_level"] = std::to_string(r.range(1, 30));
    rec["fans_club"] = "橘子团";
    opt["join_group_day"] = first_day;
  }
  if (r.chance(0.2)) rec["in_group"] = true;
  if (r.chance(0.5)) {
    rec["wealth_level"] = r.range(1, 40);
    rec["wealth_name"] = "荣耀";
  }
  if (r.chance(0.5)) rec["first_known"] = first_day;
  if (r.chance(0.05)) {
    rec["manual_yuan"] = static_cast<double>(r.range(200, 5000));
    rec["manual_note"] = "以前在别的号上送过";
  }
  rec["first_seen"] = first_day;
  rec["last_seen"] = last_day;
  rec["last_gift"] = h.last_gift;
  rec["sessions"] = static_cast<int64_t>(h.days.size());
  // Covers the generated gifts only; manual_yuan above is a separate amount and is not included.
  rec["auto_yuan"] = h.total;
  if (!h.first_gift_day.empty()) {
    opt["first_gift_day"] = h.first_gift_day;
    opt["first_gift_name"] = h.first_gift_name;
  }
  if (!h.first_big_day.empty()) {
    opt["first_big_day"] = h.first_big_day;
    opt["first_big_name"] = h.first_big_name;
  }
  if (r.chance(0.4)) rec["extra"] = Json{{"auto_filed", first_day}};
  // Only the day object and the gifts are moved out. h.days must stay intact, as the contacts
  // below still pick from it.
  rec["days"] = std::move(h.days_obj);
  rec["gifts"] = std::move(h.gifts);

  FanOut out;
  if (r.chance(0.3)) {
    int64_t n = r.range(1, 5);
    std::string last;
    for (int64_t k = 0; k < n; ++k) {
      // Contacts fall on days the fan was there. They are drawn independently, so they can repeat
      // a day and are not in date order.
      int64_t d = h.days[static_cast<size_t>(r.below(static_cast<int64_t>(h.days.size())))];
      std::string day = core::format_day(d);
      // Compares the days as text, which relies on format_day giving texts that sort by date. This
      // finds the latest contact although the days come unordered.
      if (day > last) last = day;
      out.contacts.push_back(Json{{"day", day}, {"fan_id", id}, {"how", r.pick(kHows)}, {"item", r.pick(kItems)}});
    }
    // Has to be set before in_fan_order, which copies the values out of `rec`.
    rec["last_contact"] = last;
  }
  out.record = in_fan_order(rec, opt);
  return out;
}

// The same scheme as make_fan in a window of 60 days, today included, with at most one gift entry,
// on the last day seen.
Json make_seen(const GenOptions& o, int64_t i) {
  Rng r(o.seed, kSeen, static_cast<uint64_t>(i));
  int64_t count = r.range(1, 6);
  int64_t last = o.today - r.range(0, 59);
  int64_t first = std::max(o.today - 59, last - r.range(count, 40));
  // Cut to the window as in make_fan: with last = today - 59, first is the same day and count
  // becomes 1.
  count = std::min(count, last - first + 1);
  std::vector<int64_t> days = pick_days(r, first, last, count);
  Json days_obj = Json::object();
  Json gifts = Json::array();
  double total = 0;
  std::string last_gift;
  for (int64_t d : days) days_obj[core::format_day(d)] = 0.0;
  if (r.chance(0.2)) {  // a few hearts, less than a yuan, so not filed yet
    std::string day = core::format_day(days.back());
    int64_t n = r.range(1, 5);
    // At most five pieces at 0.1, so 0.5 yuan.
    total = round_cents(0.1 * static_cast<double>(n));
    days_obj[day] = total;
    gifts.push_back(Json{{"day", day}, {"gift", "小心心"}, {"n", n}, {"yuan", total}});
    last_gift = day;
  }
  Json extra = Json::object();
  if (r.chance(0.3)) {
    extra["fans_level"] = r.range(1, 10);
    extra["fans_club"] = "橘子团";
  }
  if (total > 0) extra["max_gift"] = total;
  if (r.chance(0.05)) extra["ignored"] = true;
  // The leading 8 keeps these uids apart from those of the fans, which start with 7.
  Json uid = r.chance(0.7) ? Json("8" + std::to_string(mix(i * 13 + 5) % 1000000000000000LL)) : Json(nullptr);
  Json s = Json::object();
  // Always this platform; make_live_session relies on it when it takes people seen without
  // checking where they belong.
  s["platform"] = "douyin";
  s["nick"] = seen_nick(i);
  s["uid"] = std::move(uid);
  s["first_seen"] = core::format_day(days.front());
  s["last_seen"] = core::format_day(days.back());
  s["last_gift"] = last_gift;
  s["sessions"] = static_cast<int64_t>(days.size());
  s["auto_yuan"] = total;
  s["extra"] = std::move(extra);
  s["days"] = std::move(days_obj);
  s["gifts"] = std::move(gifts);
  return s;
}

// About five streams a week over the year: one session row each, with per-minute figures.
Json make_sessions(const GenOptions& o) {
  Json list = Json::array();
  for (int64_t d = o.today - 364; d <= o.today; ++d) {
    // The index is the day number itself, not the position in the year, so moving `today` leaves
    // the start and length of the stream on a given day unchanged.
    Rng r(o.seed, kSession, static_cast<uint64_t>(d));
    if (!r.chance(5.0 / 7.0)) continue;
    // Midnight UTC of day d, back 8 hours to midnight at UTC+8, then on to 20:00 there, plus up to
    // half an hour. For d = 0 the base is 43200, which is 12:00 UTC. With at most 180 minutes a
    // stream ends by 23:30, still on the same day.
    double start = static_cast<double>(d * 86400 - 8 * 3600 + 20 * 3600 + r.range(0, 1800));
    int64_t minutes = r.range(90, 180);
    double end = start + static_cast<double>(minutes * 60);
    Json per_minute = Json::array();
    // The three draws sit in a braced list, which C++ evaluates from left to right, so their order
    // is fixed.
    for (int64_t m = 0; m < minutes; ++m) per_minute.push_back(Json::array({r.range(0, 40), r.range(0, 20), r.range(0, 5)}));
    Json givers = Json::array();
    // Names and amounts are drawn for the session alone: they are not taken from the gift entries
    // of the fans, and a name can come up twice. The lower bound of 1 keeps below() from dividing
    // by zero when there are no fans.
    for (int k = 0; k < 10; ++k)
      givers.push_back(Json{{"nick", fan_nick(r.below(std::max<int64_t>(o.fans, 1)))}, {"yuan", round_cents(r.unit() * 300)}});
    char sid[32];
    // The start is a whole number of seconds, so the cast loses nothing, and with at most one
    // stream a day the ids are distinct.
    std::snprintf(sid, sizeof sid, "s%lld", static_cast<long long>(start));
    list.push_back(Json{{"id", sid},
                        {"platform", "douyin"},
                        {"start", start},
                        {"end", end},
                        {"logged_in", true},
                        {"minutes", std::move(per_minute)},
                        {"givers", std::move(givers)},
                        {"chatters", r.range(50, 600)},
                        {"actions", Json::array()},
                        {"extra", Json::object()}});
  }
  return list;
}

}  // namespace

std::string fan_nick(int64_t i) { return nick_from(kNick, i, ""); }
std::string seen_nick(int64_t i) { return nick_from(kNick + 1, i, "_"); }

std::string fan_platform(const GenOptions& o, int64_t i) {
  // Worked out apart from the draws of make_fan, so that make_live_session can ask for the
  // platform of a fan without generating the record. Of 100 values, 90 give the first platform, 6
  // the second and 4 the third.
  uint64_t x = mix(o.seed ^ mix(static_cast<uint64_t>(i) + 77)) % 100;
  return x < 90 ? "douyin" : x < 96 ? "kuaishou" : "bili";
}

std::string fan_id(int64_t i) {
  char buf[32];
  // Thirteen hex digits after the "f". The ids rise with i in steps of 977 (hex 3d1), so fan 1 is
  // "f18f00000003d1".
  std::snprintf(buf, sizeof buf, "f%013llx", static_cast<unsigned long long>(0x18f0000000000ULL + i * 977));
  return buf;
}

Json make_export_document(const GenOptions& o) {
  Json fans = Json::array();
  Json contacts = Json::array();
  for (int64_t i = 0; i < o.fans; ++i) {
    FanOut f = make_fan(o, i);
    fans.push_back(std::move(f.record));
    // The log follows the order of the fans, not of the days.
    for (auto& c : f.contacts) contacts.push_back(std::move(c));
  }
  Json seen = Json::array();
  for (int64_t i = 0; i < o.seen; ++i) seen.push_back(make_seen(o, i));
  Json sessions = make_sessions(o);

  const int64_t gift_entries = core::count_gift_entries(fans, seen);

  Json doc = Json::object();
  doc["format"] = std::string(core::kExportFormat);
  doc["format_version"] = core::kExportFormatVersion;
  // Taken from the options and not from the clock, as the same options must give the same
  // document.
  doc["exported_at"] = static_cast<double>(o.today * 86400);
  doc["source"] = Json{{"app_id", "qw"}, {"app_version", "0.1.0"}};
  doc["settings"] = Json{{"day_start_hour", 5}, {"show_money", true}};
  // The sizes have to be read here, before the lists are moved into the document below.
  doc["counts"] = Json{{"fans", fans.size()},
                       {"seen", seen.size()},
                       {"gift_entries", gift_entries},
                       {"contact_log", contacts.size()},
                       {"sessions", sessions.size()},
                       {"stream_boards", 0}};
  doc["fans"] = std::move(fans);
  doc["seen"] = std::move(seen);
  doc["contact_log"] = std::move(contacts);
  doc["confirmed_days"] = Json::array();
  doc["sessions"] = std::move(sessions);
  doc["stream_boards"] = Json::array();
  return doc;
}

std::vector<core::PersonEvent> make_live_session(const GenOptions& o, int64_t events, double start_ts,
                                                 uint64_t salt) {
  // The people of the room: every slot is a fan of the record, a person seen or a newcomer.
  const int64_t people = std::max<int64_t>(1, events * 3 / 10);
  // Three slots for every ten events, so 600 events make 180 people. There is at least one slot,
  // which keeps nicks.size() - 1 from wrapping below.
  std::vector<std::string> nicks(static_cast<size_t>(people));
  for (int64_t p = 0; p < people; ++p) {
    Rng r(o.seed ^ mix(salt), kLive, static_cast<uint64_t>(p));
    int64_t c = r.below(100);
    std::string nick;
    if (c < 60 && o.fans > 0) {
      // Fans of other platforms are drawn again, up to eight times. If none fits, the slot goes to
      // a newcomer, so the loop ends even for a record without a matching fan.
      for (int tries = 0; tries < 8 && nick.empty(); ++tries) {
        int64_t i = r.below(o.fans);
        if (fan_platform(o, i) == "douyin") nick = fan_nick(i);
      }
    } else if (c < 85 && o.seen > 0) {
      nick = seen_nick(r.below(o.seen));
    }
    // Salt and slot number make the newcomer's name differ between slots and between sessions.
    if (nick.empty()) nick = "新来的" + std::string(r.pick(kNickTail)) + std::to_string(salt) + "_" + std::to_string(p);
    nicks[static_cast<size_t>(p)] = std::move(nick);
  }

  std::vector<core::PersonEvent> out;
  out.reserve(static_cast<size_t>(events));
  // The events draw from an index far above ordinary slot numbers, so that they do not repeat the
  // stream of a person.
  Rng r(o.seed ^ mix(salt), kLive, 0xffffffffULL);
  for (int64_t k = 0; k < events; ++k) {
    double u = r.unit();
    // Squaring u crowds the low slots: u = 0.5 gives slot 45 of 180, so the first quarter of the
    // slots gets about half of the events.
    auto p = static_cast<size_t>(static_cast<double>(people) * u * u);  // a few people are much busier
    core::PersonEvent e;
    // The bound catches a product that rounds up to `people`, one past the last slot.
    e.nick = nicks[std::min(p, nicks.size() - 1)];
    int64_t kind = r.below(100);
    e.kind = kind < 25 ? "member" : kind < 80 ? "chat" : kind < 95 ? "money" : "social";
    if (e.kind == "money") {
      const GiftKind& g = pick_gift(r, false);
      e.gift = g.name;
      e.count = g.unit < 1 ? r.range(1, 30) : 1;
      e.yuan = round_cents(g.unit * static_cast<double>(e.count));
    }
    if (r.chance(0.3)) {
      // Levels are drawn for each event and not for each person, so one nickname can carry
      // different levels within a session.
      e.fans_level = r.range(1, 30);
      e.fans_club = "橘子团";
    }
    if (r.chance(0.4)) {
      e.wealth_level = r.range(1, 40);
      e.wealth_name = "荣耀";
    }
    // Spreads the events evenly in ascending order. Four events come at 0, 1800, 3600 and 5400
    // seconds, so the last one lies before the end of the two hours.
    e.ts = start_ts + 7200.0 * static_cast<double>(k) / static_cast<double>(std::max<int64_t>(events, 1));
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace qw::bench
