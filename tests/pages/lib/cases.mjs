// The formatters' table of cases, shared by the tests against the fake host and against qw-serve.

export const FORMAT_CASES = [
  ["initial", ["  "], "?"],
  ["initial", ["abc"], "A"],
  ["initial", ["ab张"], "张"],
  ["initial", ["😀x"], "😀"],
  ["initial", [null], "?"],
  ["ago", [-2], "今天"],
  ["ago", [0], "今天"],
  ["ago", [1], "昨天"],
  ["ago", [29], "29 天前"],
  ["ago", [30], "1 个月前"],
  ["ago", [364], "12 个月前"],
  ["ago", [365], "很久以前"],
  ["ago", [undefined], "没来过"],
  ["ago", [null], "没来过"],
  ["money", [0], "0"],
  ["money", [0.1], "0.1"],
  ["money", [3], "3"],
  ["money", [9.96], "10"],
  ["money", [1234], "1,234"],
  ["money", [9999.6], "10,000"],
  ["money", [10000], "1.0 万"],
  ["money", [12345], "1.2 万"],
  ["money", [99999], "10.0 万"],
  ["money", [100000], "10 万"],
  ["money", [123456], "12 万"],
  ["money", [null], "—"],
  ["money", [undefined], "—"],
  ["money", [5, false], "—"],
  ["money", [-0.2], "0"],
];

// [got, want], each a list of [function, arguments, value], from the page's own ui.js.
export async function formatted(page) {
  const values = await page.evaluate(async (cs) => {
    const ui = await import("/js/ui.js");
    return cs.map(([fn, args]) => ui[fn](...args));
  }, FORMAT_CASES);
  return [
    values.map((v, i) => [FORMAT_CASES[i][0], FORMAT_CASES[i][1], v]),
    FORMAT_CASES.map(([fn, args, want]) => [fn, args, want]),
  ];
}
