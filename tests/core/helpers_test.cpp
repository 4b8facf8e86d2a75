// The shared helpers: numbers, text, Base64, JSON accessors, crypto and the clock.
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "qw-core/base64.h"
#include "qw-core/clock.h"
#include "qw-core/crypto.h"
#include "qw-core/json.h"
#include "qw-core/num.h"
#include "qw-core/text.h"

using namespace qw;

TEST(Num, SaturatingConversions) {
  const double inf = std::numeric_limits<double>::infinity();
  // NaN has no nearest integer and gives 0, while values out of range stop at the nearer limit.
  EXPECT_EQ(sat_f64_to_i64(std::nan("")), 0);
  EXPECT_EQ(sat_f64_to_i64(inf), INT64_MAX);
  EXPECT_EQ(sat_f64_to_i64(-inf), INT64_MIN);
  EXPECT_EQ(sat_f64_to_i64(1e300), INT64_MAX);
  // The plain conversion cuts towards zero, so -3.9 gives -3. The floor variant goes down, so -3.1
  // gives -4.
  EXPECT_EQ(sat_f64_to_i64(-3.9), -3);
  EXPECT_EQ(sat_floor_i64(-3.1), -4);
  EXPECT_EQ(sat_add(INT64_MAX, 1), INT64_MAX);
  EXPECT_EQ(sat_add(INT64_MIN, -1), INT64_MIN);
  EXPECT_EQ(sat_sub(INT64_MIN, 1), INT64_MIN);
  // The sign of the true product decides which limit is taken.
  EXPECT_EQ(sat_mul(INT64_MAX, -2), INT64_MIN);
  // C++ division would give 0 for -1 / 400. Rounding down gives -1, so negative values fall into
  // the block below zero.
  EXPECT_EQ(floor_div(-1, 400), -1);
  EXPECT_EQ(floor_div(-400, 400), -1);
  EXPECT_EQ(floor_div(399, 400), 0);
}

TEST(Num, CentsAndTotalOrder) {
  EXPECT_EQ(round_cents(12.345), 12.35);
  EXPECT_EQ(round_cents(1.005), 1.0);  // binary 1.005 is just below; no decimal rounding
  // -0.125 is exact in binary, so this is a true half, and halves go away from zero.
  EXPECT_EQ(round_cents(-0.125), -0.13);
  // The ordinary < treats -0.0 and 0.0 as equal and is false for every comparison with NaN. The
  // total order gives each of them a fixed place, which sorting needs.
  EXPECT_TRUE(total_order_less(-0.0, 0.0));
  EXPECT_TRUE(total_order_less(1.0, std::nan("")));
  EXPECT_TRUE(total_order_less(-std::numeric_limits<double>::infinity(), -1e300));
  EXPECT_TRUE(total_order_less(-2.0, -1.0));
  EXPECT_EQ(total_order_cmp(3.0, 3.0), 0);
}

TEST(Num, StrictDecimalReader) {
  struct Case { const char* text; std::optional<double> want; };
  // An empty want means the text is refused. Leading blanks, hex and nan(1) are forms strtod would
  // take, and they must fail here. Numbers too large or too small are not refused: 1e400 reads as
  // infinity and 1e-400 as 0.
  const Case cases[] = {
      {"5", 5}, {"-5.25", -5.25}, {"+5", 5}, {".5", 0.5}, {"5.", 5}, {"1e2", 100}, {"1E-2", 0.01},
      {"", {}}, {" 5", {}}, {"5 ", {}}, {"0x10", {}}, {"1,5", {}}, {"e5", {}}, {".", {}}, {"1e", {}},
      {"nan(1)", {}}, {"+", {}}, {"1e400", std::numeric_limits<double>::infinity()}, {"1e-400", 0.0},
  };
  for (const auto& c : cases) {
    auto got = parse_decimal_f64(c.text);
    // The first check catches a text wrongly read or wrongly refused. The values are compared only
    // when both exist.
    EXPECT_EQ(got.has_value(), c.want.has_value()) << c.text;
    if (got && c.want) {
      EXPECT_EQ(*got, *c.want) << c.text;
    }
  }
  // NaN is unequal to itself, so it cannot stand in the table above.
  EXPECT_TRUE(std::isnan(*parse_decimal_f64("NaN")));
  EXPECT_EQ(*parse_decimal_f64("-Infinity"), -std::numeric_limits<double>::infinity());
}

TEST(Text, TrimCountCutAndClean) {
  // Trimming takes Unicode blanks too, here the ideographic and the no-break space, and leaves the
  // blank between the letters.
  EXPECT_EQ(trim_ws("\u3000 a b\u00a0\t"), "a b");
  EXPECT_EQ(trim_ws("   "), "");
  EXPECT_EQ(trim_ws("\u200Bx"), "\u200Bx");  // zero-width space is not White_Space
  // The text has 11 bytes (3 + 3 + 4 + 1) but four code points, so cutting at three must keep the
  // emoji whole.
  EXPECT_EQ(code_point_count("粉丝😀a"), 4u);
  EXPECT_EQ(take_code_points("粉丝😀a", 3), "粉丝😀");
  EXPECT_EQ(last_code_point("ab粉"), "粉");
  // The literal is split because "b" is a hex digit and would otherwise become part of the \xff
  // escape.
  EXPECT_EQ(clean_utf8("a\xff" "b"), "a\uFFFDb");
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));  // a surrogate
  EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));      // an overlong form
  EXPECT_EQ(lower_full("ÀB\u0130"), "àbi\u0307");
}

TEST(Text, LossyUtf8ReplacesEachMaximalInvalidSubpart) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a\xff" "b", "a\uFFFDb"},
      {"\xf0\x9f\x98" "A", "\uFFFDA"},            // a cut four-byte sequence is one subpart
      {"\xc0\x80", "\uFFFD\uFFFD"},                // C0 never starts a sequence
      {"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},      // a surrogate: ED takes only 80..9F
      {"\xe2\x82", "\uFFFD"},                      // cut at the end
      {"\xf4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"\xe2\x82\xac\xf0\x9f\x98\x80", "€😀"},
      {"", ""},
  };
  // The failure message shows the input in hex, since broken bytes would not print readably.
  for (const Case& c : cases) EXPECT_EQ(lossy_utf8(c.in), c.out) << to_hex(c.in);
}

TEST(Base64, StrictRoundTrip) {
  // Lengths 0 to 4 go through every kind of padding. The last text needs its explicit length, as
  // it begins with a NUL byte.
  for (const std::string& s : std::vector<std::string>{"", "a", "ab", "abc", "abcd", std::string("\0\xff\x10", 3)}) {
    auto enc = base64_encode(s);
    auto dec = base64_decode(enc);
    ASSERT_TRUE(dec) << enc;
    EXPECT_EQ(*dec, s);
  }
  EXPECT_EQ(base64_encode("ab"), "YWI=");
  // YWJ= differs from the valid YWI= only in the two bits left over after the last byte, which
  // must be zero. The others lack padding, have too much of it, contain foreign characters or go
  // on after the end.
  for (const char* bad : {"YWI", "YW I=", "YWJ=", "Y===", "!!!!", "YQ==YQ==", "YWI=\n"}) {
    EXPECT_FALSE(base64_decode(bad)) << bad;
  }
}

TEST(Json, CheckingAccessorsNeverThrow) {
  // "b" is a whole number written as a float and "c" is above INT64_MAX. Neither is an int64, and
  // get_i64 gives nothing rather than converting.
  auto j = *parse_json(R"({"a":3,"b":3.0,"c":18446744073709551615,"d":"x","e":-2,"f":true})");
  EXPECT_EQ(get_i64(j, "a"), 3);
  EXPECT_FALSE(get_i64(j, "b"));
  EXPECT_FALSE(get_i64(j, "c"));
  EXPECT_EQ(get_i64(j, "e"), -2);
  EXPECT_EQ(get_f64(j, "b"), 3.0);
  EXPECT_EQ(*get_str(j, "d"), "x");
  EXPECT_EQ(get_str(j, "a"), nullptr);
  EXPECT_EQ(get_bool(j, "f"), true);
  // Looking for a member in a value that is not an object finds nothing: a null pointer here, a
  // null value from member_or_null.
  EXPECT_EQ(member(Json(5), "a"), nullptr);
  EXPECT_EQ(member_or_null(j, "d"), Json("x"));
  EXPECT_TRUE(member_or_null(j, "z").is_null());
  EXPECT_TRUE(member_or_null(Json::array({1}), "a").is_null());
  // The library's default writer throws on invalid UTF-8, whereas to_text puts U+FFFD in place of
  // the byte.
  EXPECT_EQ(to_text(Json(std::string("a\xff"))), "\"a\xEF\xBF\xBD\"");
  auto bad = parse_json("{\n  \"a\": }");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("line 2"), std::string::npos);
}

TEST(Json, NestingDeeperThanTheLimitIsRefused) {
  // Builds depth levels around inner. For example, depth 2 with brackets gives [[1]], and with
  // braces every level is an object with the one key "k".
  auto nested = [](size_t depth, char open, char close, std::string inner = "1") {
    std::string text;
    for (size_t i = 0; i < depth; ++i) text += open == '{' ? std::string("{\"k\":") : std::string(1, open);
    text += inner;
    return text + std::string(depth, close);
  };
  struct Case {
    std::string text;
    bool reads;
  };
  // The mixed case has 300 arrays around 300 objects, 600 levels in all. In the last case one
  // outer array plus 511 levels makes exactly 512 for each sibling.
  const Case cases[] = {
      {nested(kMaxJsonDepth, '[', ']'), true},
      {nested(kMaxJsonDepth, '{', '}'), true},
      {nested(kMaxJsonDepth + 1, '[', ']'), false},
      {nested(kMaxJsonDepth + 1, '{', '}'), false},
      {nested(300, '[', ']', nested(300, '{', '}')), false},  // arrays and objects count together
      {nested(200000, '[', ']'), false},
      {std::string(200000, '['), false},  // refused before the missing ends would be noticed
      // Brackets inside texts are no nesting.
      {nested(kMaxJsonDepth, '[', ']', "\"" + std::string(1000, '[') + "\\\"{\""), true},
      // Siblings each at the limit are fine.
      {"[" + nested(kMaxJsonDepth - 1, '[', ']') + "," + nested(kMaxJsonDepth - 1, '[', ']') + "]", true},
  };
  for (const Case& c : cases) {
    auto r = parse_json(c.text);
    EXPECT_EQ(r.has_value(), c.reads) << c.text.substr(0, 40);
    // The reason matters as well as the refusal: the unclosed brackets must fail for their depth
    // and not as a syntax error.
    if (!c.reads && r.error() != too_deep_json_text()) ADD_FAILURE() << r.error();
  }
  EXPECT_EQ(too_deep_json_text(), "JSON 嵌套超过 512 层，不读");
  // A value at the limit goes through copies, comparison and the writer.
  Json deep = *parse_json(nested(kMaxJsonDepth, '[', ']'));
  Json copy = deep;
  EXPECT_EQ(copy, deep);
  EXPECT_EQ(to_text(copy), nested(kMaxJsonDepth, '[', ']'));
}

TEST(Json, PartsWrittenOneByOneGiveTheWholeTextsBytes) {
  const double inf = std::numeric_limits<double>::infinity();
  Json binary = Json::binary({1, 2, 3}, 7);
  // Numbers at their limits, both zeros, NaN and the infinities, control characters, broken UTF-8
  // in values and in keys, empty containers and binary data are the places where a separate writer
  // could stray from the library's output.
  const Json values[] = {
      nullptr, true, false, 0, -1, std::numeric_limits<int64_t>::min(), std::numeric_limits<uint64_t>::max(),
      0.0, -0.0, 1.0, 0.1, 1e300, 5e-324, -2.5e-7, std::nan(""), inf, -inf, "", "plain", "引号\"反斜杠\\/斜杠",
      "\b\f\n\r\t\x01\x1f\x7f", std::string("nul\0byte", 8), "😀 中文 ✓", "bad \xff byte", "cut \xe4\xb8",
      "surrogate \xed\xa0\x80", "overlong \xc0\x80", Json::array(), Json::object(), binary,
      *parse_json(R"({"a": [1, {"b": {}}, [], [[]], {"c": null}], "键\u0001": "值", "": {"x": [0.5, -3]}})"),
      Json{{"bad key \xfe", 1}, {"ok", {"nested \xff"}}},
  };
  for (const Json& v : values) {
    SCOPED_TRACE(to_text(v));
    // The text already there must survive, because these functions append.
    std::string alone = "prefix";
    append_pretty_text(alone, v, 2, 0);
    EXPECT_EQ(alone, "prefix" + to_pretty_text(v, 2));
    // Compact, as to_text writes it.
    std::string compact = "prefix";
    append_compact_text(compact, v);
    EXPECT_EQ(compact, "prefix" + to_text(v));
    // Two levels down in a bigger document, with another indent.
    Json doc = Json::array({Json{{"k", v}}});
    std::string whole = to_pretty_text(doc, 4);
    std::string part;
    // Level 2 at indent 4 puts the later lines of the part 8 spaces in. Its first line gets no
    // indent, since it follows the key on the same line.
    append_pretty_text(part, v, 4, 2);
    EXPECT_EQ(whole, "[\n    {\n        \"k\": " + part + "\n    }\n]");
    // The same part as it stands inside a JSON string holding the document.
    std::string escaped = "prefix";
    append_pretty_text_escaped(escaped, v, 4, 2);
    // Writing the part as a JSON string and dropping the two outer quotes gives the bytes expected
    // from the direct way.
    std::string want = to_text(Json(part));
    EXPECT_EQ(escaped, "prefix" + want.substr(1, want.size() - 2));
  }
}

TEST(Json, StringsWrittenAsTheLibraryWritesThem) {
  // Every first byte with boundary values after it: well-formed characters, truncated ones, overlong
  // forms, surrogates and code points past U+10FFFF, each as the library writes (or replaces) them.
  const unsigned char follow[] = {0x00, 0x7f, 0x80, 0x8f, 0x90, 0x9f, 0xa0, 0xbf, 0xc0};
  size_t checked = 0;
  for (int b0 = 0; b0 < 256; ++b0) {
    for (unsigned char b1 : follow) {
      for (unsigned char b2 : follow) {
        for (unsigned char b3 : follow) {
          for (size_t len = 1; len <= 4; ++len) {
            const char bytes[] = {'a', char(b0), char(b1), char(b2), char(b3)};
            // The length keeps the "a" and the first len bytes, and the "z" after them shows where
            // the writer resumes after a cut character.
            std::string text(bytes, len + 1);
            text += 'z';
            std::string got = "x";
            append_json_string(got, text);
            // ASSERT stops at the first mismatch, as one mistake could otherwise be reported many
            // thousands of times.
            ASSERT_EQ(got, "x" + to_text(Json(text))) << b0 << " " << int(b1) << " " << int(b2) << " " << int(b3);
            ++checked;
          }
        }
      }
    }
  }
  // Every byte at every place of texts longer than the eight bytes looked at together, among plain ones.
  for (int probe = 0; probe < 256; ++probe) {
    // 19 bytes are two full groups of eight and a rest of three, so the probed byte meets every
    // position in a group and in the rest.
    for (size_t len = 1; len <= 19; ++len) {
      for (size_t at = 0; at < len; ++at) {
        std::string text(len, 'a');
        text[at] = char(probe);
        std::string got;
        append_json_string(got, text);
        ASSERT_EQ(got, to_text(Json(text))) << probe << " at " << at << " of " << len;
        ++checked;
      }
    }
  }
  // Texts longer than the blocks the writer works in, with escapes and characters across their edges.
  std::string big;
  // The pieces have different byte lengths, so escapes and multi-byte characters drift across the
  // block edges instead of falling at the same offset each time.
  for (int k = 0; big.size() < 300000; ++k) big += k % 7 == 0 ? "中\"\\\n\x01" : (k % 3 ? "plain text " : "全角文字");
  std::string big_got;
  append_json_string(big_got, big);
  EXPECT_EQ(big_got, to_text(Json(big)));
  std::string big_twice;
  append_pretty_text_escaped(big_twice, Json(big), 2, 0);
  // Here the text is escaped twice. The expected bytes are its JSON form written as a JSON string
  // again, without the outer quotes.
  const std::string once = to_text(Json(big));
  EXPECT_EQ(big_twice, to_text(Json(once)).substr(1, to_text(Json(once)).size() - 2));
  const std::string long_text = "一段很长的中文，带着\"引号\"和\n换行，\t还有 emoji 😀 和控制字符 \x01 结束";
  std::string got;
  append_json_string(got, long_text + long_text);
  EXPECT_EQ(got, to_text(Json(long_text + long_text)));
  EXPECT_GT(checked, 0u);
  std::string content;
  // This one writes no quotes, and answers false to invalid UTF-8 instead of replacing it.
  EXPECT_TRUE(append_escaped_utf8(content, "a\"b\n中"));
  EXPECT_EQ(content, "a\\\"b\\n中");
  EXPECT_FALSE(append_escaped_utf8(content, "\xff"));
}

TEST(Crypto, GcmShaAndEd25519) {
  Key32 key{};
  key[0] = 7;
  std::string nonce(12, '\1');
  auto ct = aes256gcm_encrypt(key, nonce, "粉丝");
  ASSERT_TRUE(ct);
  // GCM output is as long as the plaintext, here 6 bytes, followed by the 16-byte tag, which
  // decryption takes separately.
  ASSERT_EQ(ct->size(), std::string("粉丝").size() + 16);
  std::string cipher = ct->substr(0, ct->size() - 16), tag = ct->substr(ct->size() - 16);
  EXPECT_EQ(aes256gcm_decrypt(key, nonce, cipher, tag), "粉丝");
  // One flipped bit in the tag must be enough for a refusal. The same XOR further down restores
  // it.
  tag[0] ^= 1;
  EXPECT_FALSE(aes256gcm_decrypt(key, nonce, cipher, tag));
  // The thread's context is reused: a refused tag, another key and the first key again all answer rightly.
  tag[0] ^= 1;
  EXPECT_EQ(aes256gcm_decrypt(key, nonce, cipher, tag), "粉丝");
  Key32 other = key;
  other[1] = 1;
  EXPECT_FALSE(aes256gcm_decrypt(other, nonce, cipher, tag));
  EXPECT_NE(aes256gcm_encrypt(other, nonce, "粉丝"), ct);
  // With key, nonce and text all equal the output is equal byte for byte, so a context still
  // holding the other key would show here.
  EXPECT_EQ(aes256gcm_encrypt(key, nonce, "粉丝"), ct);
  EXPECT_EQ(aes256gcm_decrypt(key, nonce, cipher, tag), "粉丝");
  EXPECT_EQ(to_hex(sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // In parts, empty ones among them: the digest of the parts joined.
  EXPECT_EQ(to_hex(sha256({"a", "", "bc"})), to_hex(sha256("abc")));
  EXPECT_EQ(to_hex(sha256({})), to_hex(sha256("")));
  EXPECT_EQ(to_hex(hmac_sha256("key", "The quick brown fox jumps over the lazy dog")),
            "f7bc83f430538424b13298e6aa6fb143ef4d59a14946175997479dbc2d1a3cd8");
  // RFC 8032 test 1: empty message.
  auto pk = std::string("\xd7\x5a\x98\x01\x82\xb1\x0a\xb7\xd5\x4b\xfe\xd3\xc9\x64\x07\x3a\x0e\xe1\x72\xf3\xda\xa6\x23\x25\xaf\x02\x1a\x68\xf7\x07\x51\x1a", 32);
  auto sig = std::string(
      "\xe5\x56\x43\x00\xc3\x60\xac\x72\x90\x86\xe2\xcc\x80\x6e\x82\x8a\x84\x87\x7f\x1e\xb8\xe5\xd9\x74\xd8\x73\xe0\x65\x22\x49\x01\x55"
      "\x5f\xb8\x82\x15\x90\xa3\x3b\xac\xc6\x1e\x39\x70\x1c\xf9\xb4\x6b\xd2\x5b\xf5\xf0\x59\x5b\xbe\x24\x65\x51\x41\x43\x8e\x7a\x10\x0b", 64);
  EXPECT_TRUE(ed25519_valid_point(pk));
  EXPECT_TRUE(ed25519_verify(pk, "", sig));
  // The signature belongs to the empty message, so any other message must fail with it.
  EXPECT_FALSE(ed25519_verify(pk, "x", sig));
  EXPECT_FALSE(ed25519_valid_point(std::string(32, '\0')));
}

TEST(Clock, TestHook) {
  // The half second is exact in a double, so plain equality works.
  set_test_clock(1779235200.5);
  EXPECT_EQ(now_unix_secs(), 1779235200.5);
  // The hook has to be released here, or the pinned time would stay for the tests after this one.
  set_test_clock(std::nullopt);
  EXPECT_GT(now_unix_secs(), 1.7e9);
}
