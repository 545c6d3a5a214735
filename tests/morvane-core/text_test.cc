/*
 * Runs trimming, UTF-8 checking and repair, and integer parsing against tables of literal inputs.
 * Each test walks its table and puts the current input in the failure trace, so one bad row is
 * named without stopping the rest. Refused numbers are expected as an empty optional, not as a
 * clamped or wrapped value. The UTF-8 test also feeds repaired text back to the validity check,
 * which ties the two functions together.
 */
#include "morvane-core/src/text.h"

#include <gtest/gtest.h>

#include <string>

namespace morvane_core {
namespace {

// UTF-8 form of U+FFFD, the replacement character expected wherever lossy conversion meets broken
// input.
const std::string kFffd = "\xef\xbf\xbd";

TEST(Trim, EveryWhiteSpaceCharacterAtBothEnds) {
  // Beyond the six ASCII characters these take two or three bytes each, so trimming has to match
  // whole characters. U+2000 to U+200A is sampled at both ends and in the middle.
  const char* spaces[] = {
      "\t",           "\n",           "\v",           "\f",           "\r",           " ",
      "\xc2\x85",     "\xc2\xa0",     "\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x85", "\xe2\x80\x8a",
      "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80",
  };
  for (const char* s : spaces) {
    SCOPED_TRACE(testing::PrintToString(std::string(s)));
    // Two copies in front show that trimming repeats; the space and the copy between a and b must
    // survive.
    std::string text = std::string(s) + s + "a " + s + "b" + s;
    EXPECT_EQ(trim(text), std::string("a ") + s + "b");
  }
}

TEST(Trim, KeepsWhatIsNotWhiteSpace) {
  struct Case {
    std::string text;
    std::string trimmed;
  };
  // Some literals are split because a hex escape swallows every hex digit after it: "\x8b"
  // followed directly by a would become one escape.
  const Case cases[] = {
      {"\xe2\x80\x8b"
       "a",
       "\xe2\x80\x8b"
       "a"},  // zero-width space is not White_Space
      {"\xef\xbb\xbf"
       "a",
       "\xef\xbb\xbf"
       "a"},                               // nor is the byte-order mark
      {"a\xe1\xa0\x8e", "a\xe1\xa0\x8e"},  // nor U+180E (it was until Unicode 6.3)
      {"a \x85", "a \x85"},                // a stray continuation byte, not NEL
      {"\xa0 a", "\xa0 a"},
      {" a\xc2", "a\xc2"},  // truncated sequence at the end stays
      {"\xe2\x80 a", "\xe2\x80 a"},
      {"", ""},
      {" \t ", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(trim(c.text), c.trimmed);
  }
}

TEST(Utf8, ValidityAndLossyConversion) {
  struct Case {
    std::string bytes;
    bool valid;
    std::string lossy;
  };
  // The replacement count depends on how far a sequence was still possible. E2 82 is a proper
  // start, so the pair gives one U+FFFD; E0 can't be followed by 80, so E0 80 80 gives three.
  const Case cases[] = {
      {"plain", true, "plain"},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", true, "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
      {"\xf4\x8f\xbf\xbf", true, "\xf4\x8f\xbf\xbf"},  // U+10FFFF
      {"a\xff"
       "b",
       false, "a" + kFffd + "b"},
      {"\xe2\x82"
       "x",
       false, kFffd + "x"},                                        // one replacement per broken sequence
      {"\xf0\x9f\x98", false, kFffd},                              // truncated at the end
      {"\xc0\xaf", false, kFffd + kFffd},                          // overlong
      {"\xe0\x80\x80", false, kFffd + kFffd + kFffd},              // overlong three-byte form
      {"\xed\xa0\x80", false, kFffd + kFffd + kFffd},              // surrogate
      {"\xf4\x90\x80\x80", false, kFffd + kFffd + kFffd + kFffd},  // above U+10FFFF
      {"\x80\x80", false, kFffd + kFffd},
      {std::string("a\0b", 3), true, std::string("a\0b", 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
    EXPECT_EQ(utf8_lossy(c.bytes), c.lossy);
    EXPECT_TRUE(is_valid_utf8(utf8_lossy(c.bytes)));
  }
}

// The bounds of each width; the shared syntax is exercised through the address and sysfs
// parsers.
TEST(Numbers, WidthBoundsAndSigns) {
  EXPECT_EQ(parse_u8("255"), 255);
  EXPECT_EQ(parse_u8("256"), std::nullopt);
  // The limit is on the value, not on the number of digits.
  EXPECT_EQ(parse_u8("000000000007"), 7);
  EXPECT_EQ(parse_u16("65535"), 65535);
  EXPECT_EQ(parse_u16("65536"), std::nullopt);
  EXPECT_EQ(parse_u32("4294967295"), 4294967295u);
  EXPECT_EQ(parse_u32("4294967296"), std::nullopt);
  EXPECT_EQ(parse_u64("+18446744073709551615"), 18446744073709551615ull);
  EXPECT_EQ(parse_u64("18446744073709551616"), std::nullopt);
  // When digits are accumulated one by one, this overflows in the multiplication by ten, while the
  // value above overflows only when its last digit is added.
  EXPECT_EQ(parse_u64("99999999999999999999"), std::nullopt);

  struct Case {
    const char* text;
    std::optional<std::int32_t> value;
  };
  // The negative side reaches one further than the positive side, so a magnitude of 2147483648 is
  // accepted only with a minus sign.
  const Case signed_cases[] = {
      {"-2147483648", INT32_MIN},    {"2147483647", INT32_MAX},
      {"+2147483647", INT32_MAX},    {"2147483648", std::nullopt},
      {"-2147483649", std::nullopt}, {"-0", 0},
      {"-", std::nullopt},           {"+", std::nullopt},
      {"+-1", std::nullopt},         {"-+1", std::nullopt},
      {"--1", std::nullopt},         {"1-", std::nullopt},
      {" 1", std::nullopt},          {"", std::nullopt},
  };
  for (const Case& c : signed_cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_i32(c.text), c.value);
  }

  // The last entry is the fullwidth digit one, U+FF11: digits outside ASCII are refused.
  const char* not_unsigned[] = {"", "+", "++1", "-1", " 1", "1 ", "1e3", "0x1", "\xef\xbc\x91"};
  for (const char* t : not_unsigned) {
    SCOPED_TRACE(t);
    EXPECT_EQ(parse_u64(t), std::nullopt);
  }
}

TEST(Numbers, Hex) {
  struct Case {
    const char* text;
    std::optional<std::uint16_t> value;
  };
  // FFFF is the largest value and 10000 the first one refused. Leading zeros don't count towards
  // the width, both letter cases work, and a 0x prefix is an error.
  const Case cases[] = {
      {"1a", 26},           {"1A", 26},
      {"+ff", 255},         {"FFFF", 65535},
      {"0000ffff", 65535},  {"10000", std::nullopt},
      {"g", std::nullopt},  {"", std::nullopt},
      {"+", std::nullopt},  {"0x1", std::nullopt},
      {"-1", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_hex_u16(c.text), c.value);
  }
}

}  // namespace
}  // namespace morvane_core
