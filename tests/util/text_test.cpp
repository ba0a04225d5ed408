/*
 * Checks the text helpers and the URL and form helpers against literal inputs and their exact
 * results. The tests share no state and can run in any order. Parsers are checked for what they
 * refuse as well as for what they return.
 */
#include "util/text.h"

#include <gtest/gtest.h>

#include <cmath>

#include "util/url.h"

namespace util {
namespace {

TEST(Text, TrimUnicodeSpace) {
  EXPECT_EQ(trimUnicodeSpace(" \t srt \r"), "srt");
  // U+00A0 takes two bytes in UTF-8 and U+3000 three, so trimming has to go by whole characters,
  // not single bytes.
  EXPECT_EQ(trimUnicodeSpace("\xC2\xA0srt\xE3\x80\x80"), "srt");
  EXPECT_EQ(trimUnicodeSpace("\xE2\x80\x8Bsrt"), "\xE2\x80\x8Bsrt");  // zero width space is not white space
  EXPECT_EQ(trimSpace("  a b \n"), "a b");
}

TEST(Text, GoQuote) {
  EXPECT_EQ(goQuote("Desk \"Cam\"\\1"), R"("Desk \"Cam\"\\1")");
  // The four bytes are a, a line feed, b and 0x01; the raw string expects the escapes spelled out
  // as text.
  EXPECT_EQ(goQuote(std::string("a\nb\x01", 4)), R"("a\nb\x01")");
}

TEST(Text, Numbers) {
  long long n = 0;
  EXPECT_TRUE(parseInt64("-12", &n));
  EXPECT_EQ(n, -12);
  EXPECT_TRUE(parseInt64("+5", &n));
  EXPECT_EQ(n, 5);
  EXPECT_FALSE(parseInt64("12.0", &n));
  // One more than the largest 64-bit signed value, 9223372036854775807: overflow is refused, not
  // clamped.
  EXPECT_FALSE(parseInt64("9223372036854775808", &n));
  EXPECT_FALSE(parseInt64("", &n));
  EXPECT_FALSE(parseInt64(" 1", &n));

  double d = 0;
  EXPECT_TRUE(parseDouble("29.97", &d));
  EXPECT_DOUBLE_EQ(d, 29.97);
  EXPECT_TRUE(parseDouble("-inf", &d));
  // std::isinf accepts either sign, so the sign needs its own check.
  EXPECT_TRUE(std::isinf(d) && d < 0);
  EXPECT_TRUE(parseDouble("1e3", &d));
  EXPECT_EQ(d, 1000);
  // The whole text must be a number; a valid start such as 30 is not enough.
  EXPECT_FALSE(parseDouble("30 q=1", &d));
  EXPECT_FALSE(parseDouble("N/A", &d));
}

TEST(Text, ConstantTimeEquals) {
  EXPECT_TRUE(constantTimeEquals("abc", "abc"));
  EXPECT_FALSE(constantTimeEquals("abc", "abd"));
  EXPECT_FALSE(constantTimeEquals("abc", "ab"));
}

TEST(Url, QueryEscapeRoundTrip) {
  // A space becomes a plus, so a real plus must become %2B or it would come back as a space.
  EXPECT_EQ(queryEscape("a b&c+d/e~f.g-h_i"), "a+b%26c%2Bd%2Fe~f.g-h_i");
  EXPECT_EQ(queryEscape("#!::r=live/cam1_360p,m=publish"), "%23%21%3A%3Ar%3Dlive%2Fcam1_360p%2Cm%3Dpublish");
  EXPECT_EQ(queryUnescape("a+b%26c").value(), "a b&c");
  // A percent sign needs two hex digits after it: here there are none, then two wrong ones, then
  // only one.
  EXPECT_FALSE(queryUnescape("100%").has_value());
  EXPECT_FALSE(queryUnescape("%zz").has_value());
  EXPECT_FALSE(queryUnescape("%4").has_value());
}

TEST(Url, Forms) {
  // The bad escape in x costs only that field, while a name without an equals sign counts as
  // present with an empty value.
  FormFields f = parseForm("mode=live&cam=Desk+Cam&mode=preview&empty&x=%ZZ");
  EXPECT_EQ(formValue(f, "mode").value(), "live");
  EXPECT_EQ(formValue(f, "cam").value(), "Desk Cam");
  EXPECT_EQ(formValue(f, "empty").value(), "");
  EXPECT_FALSE(formValue(f, "x").has_value());
  EXPECT_EQ(formEncode({{"code", " 12 34"}, {"name", "mac&pc"}}), "code=+12+34&name=mac%26pc");
}

// Only an address that names this computer itself counts as one whose
// traffic never leaves it; plain http anywhere else is plain over the
// network. A name or a short form that merely resolves to this computer
// does not count.
TEST(Url, LoopbackAndPlainRemote) {
  struct {
    const char* address;
    // The flags are not opposites: https to another host, or an address without a scheme, has both
    // false. Where there is a user part, the host after the @ decides.
    bool loopback, plainRemote;
  } cases[] = {
      {"http://127.0.0.1:8080", true, false},
      {"HTTP://127.200.3.4", true, false},
      {"http://localhost:80", true, false},
      {"http://LocalHost", true, false},
      {"http://[::1]:8080", true, false},
      {"http://user@127.0.0.1", true, false},
      {"https://127.0.0.1", true, false},
      {"http://10.0.0.5", false, true},
      {"Http://stream.example.com", false, true},
      {"http://127.1:8080", false, true},
      {"http://127.0.0.256", false, true},
      {"http://127.0.0.1.example.com", false, true},
      {"http://localhost.example.com", false, true},
      {"http://[::1].example.com", false, true},
      {"http://[::2]", false, true},
      {"http://128.0.0.1", false, true},
      {"http://evil.com@10.0.0.5", false, true},
      {"https://stream.example.com", false, false},
      {"", false, false},
      {"127.0.0.1", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isLoopbackAddress(c.address), c.loopback) << c.address;
    EXPECT_EQ(isPlainRemote(c.address), c.plainRemote) << c.address;
  }
}

}  // namespace
}  // namespace util
