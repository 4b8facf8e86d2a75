// A fixture store for the whole-flow tests and the screenshots: a few dozen fans of every tier with their
// visit days, gifts, birthdays and contacts, people seen, and recorded sessions, written as one export
// document and loaded through data.import. Everything is fixed: the same document every time, on the
// business day 2026-05-20 (qw-serve runs with --now NOW).

// 2026-05-20 12:00 in UTC+8.
export const NOW = 1779249600;
export const TODAY = "2026-05-20";

const DAY0 = Date.UTC(2026, 4, 20);

// The date text `n` days before the business day.
export function daysAgo(n) {
  return new Date(DAY0 - n * 86400000).toISOString().slice(0, 10);
}

// A small deterministic generator, so that the document never changes between runs.
function rng(seed) {
  let s = seed >>> 0;
  return () => {
    s = (Math.imul(s, 1664525) + 1013904223) >>> 0;
    return s / 4294967296;
  };
}

const GIFTS = [
  ["小心心", 0.1],
  ["玫瑰", 1],
  ["抖音", 1],
  ["加油鸭", 1],
  ["比心", 2],
  ["星空灯", 30],
  ["咖啡杯", 19.9],
  ["嘉年华", 3000],
  ["火箭", 500],
  ["跑车", 120],
];

// [nick, call, platform, tier plan, last seen (days ago), extras]
// Plans: month money of the last 30 days roughly S ≥ 5000, A ≥ 1000, B ≥ 100, C below.
const PEOPLE = [
  ["陈哥哥哥", "陈哥", "douyin", "S", 0, { birthday: "05-24", tags: ["爬山", "周杰伦"], note: "做装修的，晚上十点后才有空", kind: "带节奏" }],
  ["小美今天不加班", "小美姐", "douyin", "S", 4, { tags: ["奶茶"], need: "想被看见" }],
  ["老王在路上", "老王", "kuaishou", "S", 1, { kind: "默默陪", taboo: "别提他前妻" }],
  ["橘子汽水", "橘子", "douyin", "A", 0, { birthday: "05-20", tags: ["猫", "追剧"] }],
  ["夜猫子阿杰", "阿杰", "douyin", "A", 0, { note: "在杭州读研" }],
  ["一只鹿", "", "douyin", "A", 7, {}],
  ["晴天娃娃", "晴天", "bili", "A", 2, { tags: ["手办"] }],
  ["大刘", "大刘", "douyin", "A", 0, { song: "后来" }],
  ["星星点灯", "星星", "douyin", "A", 12, {}],
  ["木子李", "李哥", "douyin", "B", 0, { birthday: "05-28" }],
  ["阿彬彬", "彬彬", "douyin", "B", 1, { tags: ["钓鱼"] }],
  ["南风知我意", "南风", "douyin", "B", 0, {}],
  ["小鱼干", "", "kuaishou", "B", 3, {}],
  ["芒果布丁", "布丁", "douyin", "B", 16, { tags: ["甜品"] }],
  ["山海", "山海", "douyin", "B", 5, {}],
  ["秋刀鱼", "秋秋", "douyin", "B", 0, {}],
  ["安静的胖子", "胖哥", "douyin", "B", 9, { kind: "默默陪" }],
  ["walker", "Walker", "bili", "B", 2, {}],
  ["云朵朵", "朵朵", "douyin", "B", 20, {}],
  ["路过的风", "", "douyin", "C", 0, {}],
  ["团子", "团子", "douyin", "C", 1, {}],
  ["糖糖", "", "douyin", "C", 2, { tags: ["新人"] }],
  ["喵了个咪", "", "douyin", "C", 3, {}],
  ["三点水", "水哥", "douyin", "C", 25, {}],
  ["北方的狼", "", "kuaishou", "C", 6, {}],
  ["柠檬不酸", "柠檬", "douyin", "C", 40, {}],
  ["大白兔", "", "douyin", "C", 0, {}],
  ["阿狸", "", "douyin", "C", 11, {}],
  ["旺仔", "旺仔", "douyin", "C", 70, {}],
  ["momo", "", "douyin", "C", 4, {}],
  ["青青草", "", "douyin", "C", 8, {}],
  ["小满", "小满", "douyin", "C", 0, {}],
  ["十一", "", "douyin", "C", 13, {}],
  ["米粒", "", "douyin", "C", 1, {}],
  ["土豆泥", "土豆", "douyin", "C", 30, {}],
  ["kiki", "Kiki", "douyin", "C", 2, {}],
];

const PLAN_MONTH = { S: [5200, 9000], A: [1100, 3600], B: [120, 800], C: [0, 60] };

function fanItem(i, [nick, call, platform, plan, lastAgo, extra], rand) {
  const visits = 3 + Math.floor(rand() * 18);
  const dayOffsets = new Set([lastAgo]);
  while (dayOffsets.size < visits) dayOffsets.add(lastAgo + Math.floor(rand() * 80));
  const offsets = [...dayOffsets].sort((a, b) => b - a); // oldest first
  const [lo, hi] = PLAN_MONTH[plan];
  const target = lo + rand() * (hi - lo);
  const recent = offsets.filter((o) => o <= 29);
  const days = {};
  const gifts = [];
  let auto = 0;
  let lastGift = "";
  for (const o of offsets) {
    const day = daysAgo(o);
    let yuan = 0;
    const inMonth = o <= 29;
    const share = inMonth ? target / Math.max(1, recent.length) : target * 0.3 * rand();
    if (share >= 0.1 && rand() < (inMonth ? 0.85 : 0.5)) {
      // One or two gifts that make up roughly the day's share.
      const pick = GIFTS.filter(([, price]) => price <= Math.max(1, share)).pop() || GIFTS[0];
      const n = Math.max(1, Math.round(share / pick[1]));
      const amount = Math.round(n * pick[1] * 100) / 100;
      gifts.push({ day, gift: pick[0], n, yuan: amount });
      yuan += amount;
      if (rand() < 0.3) {
        gifts.push({ day, gift: "小心心", n: 10, yuan: 1 });
        yuan += 1;
      }
    }
    yuan = Math.round(yuan * 100) / 100;
    days[day] = yuan;
    auto += yuan;
    if (yuan > 0) lastGift = day;
  }
  const id = `f${String(i + 1).padStart(2, "0")}`;
  return {
    id,
    platform,
    nick,
    call,
    created: daysAgo(offsets[0]),
    first_seen: daysAgo(offsets[0]),
    last_seen: daysAgo(lastAgo),
    last_gift: lastGift,
    sessions: offsets.length,
    auto_yuan: Math.round(auto * 100) / 100,
    ...extra,
    days,
    gifts,
  };
}

const SEEN = [
  ["路人小张", 6, 0],
  ["爱吃火锅", 4, 1],
  ["夏天的风", 3, 0],
  ["蓝莓酱", 3, 2],
  ["小透明", 2, 1],
  ["不吃香菜", 2, 5],
  ["晚安呀", 1, 0],
  ["ABC123", 1, 3],
  ["看看不说话", 1, 9],
];

// One recorded session: start `ago` days back at `hour`:`minute` UTC+8, `length` minutes long.
function sessionItem(k, ago, hour, minute, length, rand) {
  const start = (DAY0 - ago * 86400000) / 1000 + (hour - 8) * 3600 + minute * 60;
  const minutes = {};
  const names = PEOPLE.map((p) => p[0]);
  const givers = {};
  const chatters = {};
  for (let m = 0; m < length; m += 1) {
    const wave = 0.5 + 0.5 * Math.sin((m / length) * Math.PI);
    const chat = Math.round(wave * (4 + rand() * 10));
    const gift = rand() < 0.06 ? Math.round((1 + rand() * 60) * 10) / 10 : 0;
    minutes[String(m)] = { chat, member: Math.round(2 + rand() * 6), social: rand() < 0.3 ? 1 : 0, gift_yuan: gift, gift_n: gift ? 1 : 0 };
    if (gift) {
      const who = names[Math.floor(rand() * 12)];
      givers[who] = { yuan: Math.round(((givers[who]?.yuan || 0) + gift) * 100) / 100 };
    }
    if (chat) chatters[names[Math.floor(rand() * names.length)]] = {};
  }
  return {
    id: `s${k}`,
    platform: "douyin",
    start,
    end: start + length * 60,
    logged_in: true,
    minutes,
    givers,
    chatters,
    actions: [],
    extra: k === 1 ? { manual: { acu: 86 } } : {},
  };
}

// The whole fixture as an export document.
export function fixtureDocument() {
  const rand = rng(20260520);
  const fans = PEOPLE.map((p, i) => fanItem(i, p, rand));
  const seen = SEEN.map(([nick, sessions, lastAgo]) => ({
    platform: "douyin",
    nick,
    first_seen: daysAgo(lastAgo + sessions * 3),
    last_seen: daysAgo(lastAgo),
    sessions,
    auto_yuan: 0,
    extra: {},
    days: {},
    gifts: [],
  }));
  const contact_log = [
    { day: daysAgo(3), fan_id: "f01", how: "私信", item: "daily_care:2026-05" },
    { day: daysAgo(9), fan_id: "f01", how: "发语音", item: "birthday_soon:5-24" },
    { day: daysAgo(5), fan_id: "f04", how: "直播里说", item: "" },
  ];
  const sessions = [
    sessionItem(1, 1, 20, 5, 95, rand),
    sessionItem(2, 2, 19, 40, 130, rand),
    sessionItem(3, 4, 21, 0, 75, rand),
    sessionItem(4, 6, 20, 30, 150, rand),
    sessionItem(5, 8, 23, 30, 60, rand),
    sessionItem(6, 11, 20, 0, 110, rand),
  ];
  const giftEntries = fans.reduce((n, f) => n + f.gifts.length, 0);
  return {
    format: "wutong-export",
    format_version: 1,
    exported_at: NOW,
    source: { app_id: "qw", app_version: "0.1.0" },
    settings: { day_start_hour: 5 },
    counts: {
      fans: fans.length,
      seen: seen.length,
      gift_entries: giftEntries,
      contact_log: contact_log.length,
      sessions: sessions.length,
      stream_boards: 0,
    },
    fans,
    seen,
    contact_log,
    confirmed_days: [],
    sessions,
    stream_boards: [],
  };
}

// Loads the fixture into the store behind qw-serve at `url`; resolves the import counts.
export async function seed(url) {
  const res = await fetch(`${url}/api/call`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ cmd: "data.import", args: { text: JSON.stringify(fixtureDocument()) } }),
  });
  const reply = await res.json();
  if (!reply.ok) throw new Error(`fixture import failed: ${reply.error}`);
  return reply.data;
}

// One call to qw-serve from the test side.
export async function api(url, cmd, args = {}) {
  const res = await fetch(`${url}/api/call`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ cmd, args }),
  });
  const reply = await res.json();
  if (!reply.ok) throw new Error(reply.error);
  return reply.data;
}
