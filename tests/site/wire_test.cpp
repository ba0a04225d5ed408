// Reading the site's answers, the status text and the typed site address.

#include "site/wire.h"

#include <gtest/gtest.h>

#include "site/pair.h"

namespace {

using site::decodePairReply;
using site::decodeServerCfg;
using site::decodeStatusReply;

TEST(StatusText, Table) {
  using app::Mode;
  using app::Phase;
  struct {
    Mode mode;
    Phase phase;
    const char* message;
    double kbps, fps;
    const char* want;
  } cases[] = {
      {Mode::Live, Phase::Running, "", 812.4, 29.97, "Live, 812 kbps, 30 fps"},
      {Mode::Live, Phase::Running, "ignored", 0, 0, "Live, 0 kbps, 0 fps"},
      {Mode::Live, Phase::Running, "", 2499.6, 24.4, "Live, 2500 kbps, 24 fps"},
      {Mode::Live, Phase::Starting, "", 812, 30, "Starting"},
      {Mode::Live, Phase::None, "", 0, 0, "Starting"},
      {Mode::Live, Phase::Reconnecting, "the stream was cut off", 0, 0,
       "Reconnecting: the stream was cut off"},
      {Mode::Preview, Phase::Running, "", 0, 30, "Open, not sending"},
      {Mode::Idle, Phase::None, "ffmpeg stopped", 0, 0, "Open, not sending"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(app::toText(c.mode)) + "/" + std::string(app::toText(c.phase)));
    EXPECT_EQ(site::statusText(c.mode, c.phase, c.message, c.kbps, c.fps), c.want);
  }
}

TEST(DecodeServerCfg, ReadsKnownKeysInAnyCase) {
  auto sc = decodeServerCfg(
      R"({"name":"Studio","USABLE":true,"Message":"m","srt":"srt://h:1?streamid=x","rtmp_url":"rtmp://h/app",)"
      R"("rtmp_key":"k","passphrase":"p","watch":"https://w/1","error":"e","viaRTMP":true,"viartmp":true,"other":[1]})");
  ASSERT_TRUE(sc) << sc.error().text;
  EXPECT_EQ(sc->Name, "Studio");
  EXPECT_TRUE(sc->Usable);
  EXPECT_EQ(sc->Message, "m");
  EXPECT_EQ(sc->SRT, "srt://h:1?streamid=x");
  EXPECT_EQ(sc->RTMPURL, "rtmp://h/app");
  EXPECT_EQ(sc->RTMPKey, "k");
  EXPECT_EQ(sc->Passphrase, "p");
  EXPECT_EQ(sc->Watch, "https://w/1");
  EXPECT_EQ(sc->Error, "e");
}

TEST(DecodeServerCfg, ExactKeyWinsOverOtherCase) {
  auto sc = decodeServerCfg(R"({"WATCH":"upper","watch":"exact","Watch":"title"})");
  ASSERT_TRUE(sc);
  EXPECT_EQ(sc->Watch, "exact");
}

TEST(DecodeAnswers, Failures) {
  const std::string longText(70 * 1024, 'a');
  struct {
    const char* what;
    std::string body;
    bool configOk;
    bool statusOk;
  } cases[] = {
      {"not JSON", "<html>busy</html>", false, false},
      {"empty", "", false, false},
      {"cut short", R"({"watch":"https://w/)", false, false},
      {"an array", "[1,2]", false, false},
      {"a text", R"("hello")", false, false},
      {"null", "null", true, true},
      {"trailing text after the value", R"({"viewers":2} and more {)", true, true},
      {"two values", R"({"viewers":2}{"viewers":"x"})", true, true},
      {"fraction for viewers", R"({"viewers":2.5})", true, false},
      {"whole float for viewers", R"({"viewers":2.0})", true, false},
      {"text for live", R"({"live":"true"})", true, false},
      {"text for usable", R"({"usable":"yes"})", false, true},
      {"number for watch", R"({"watch":5})", false, true},
      {"null for a key", R"({"watch":null,"live":null})", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto sc = decodeServerCfg(c.body);
    EXPECT_EQ(sc.ok(), c.configOk) << (sc ? "" : sc.error().text);
    if (!sc) {
      EXPECT_FALSE(sc.error().text.empty());
    }
    auto st = decodeStatusReply(c.body);
    EXPECT_EQ(st.ok(), c.statusOk) << (st ? "" : st.error().text);
  }
}

TEST(DecodeStatusReply, Values) {
  auto r = decodeStatusReply(R"({"Live":true,"KBPS":2500.5,"Viewers":3})");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->Live);
  EXPECT_DOUBLE_EQ(r->Kbps, 2500.5);
  EXPECT_EQ(r->Viewers, 3);
  auto whole = decodeStatusReply(R"({"kbps":2500})");
  ASSERT_TRUE(whole);
  EXPECT_DOUBLE_EQ(whole->Kbps, 2500);
}

TEST(DecodePairReply, NeverFails) {
  struct {
    const char* what;
    std::string body;
    const char* token;
    const char* name;
    const char* error;
  } cases[] = {
      {"plain", R"({"token":"t1","name":"Studio","error":"x"})", "t1", "Studio", "x"},
      {"capital first letter", R"({"Token":"t2"})", "t2", "", ""},
      {"capitals throughout", R"({"TOKEN":"t3","NAME":"N"})", "t3", "N", ""},
      {"wrong type leaves the member", R"({"token":5,"name":"N"})", "", "N", ""},
      {"not JSON", "<html>oops</html>", "", "", ""},
      {"cut short", R"({"token":"t4","name":"Stu)", "", "", ""},
      {"an array", R"([{"token":"t5"}])", "", "", ""},
      {"error only", R"({"error":"that code has expired"})", "", "", "that code has expired"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto r = decodePairReply(c.body);
    EXPECT_EQ(r.Token, c.token);
    EXPECT_EQ(r.Name, c.name);
    EXPECT_EQ(r.Error, c.error);
  }
}

TEST(NormalizeServer, Table) {
  const std::string bad = "that address does not look right. Example: stream.example.com";
  const std::string blank = "enter the address of your streaming site";
  struct {
    std::string typed;
    std::string want;  // the address, or the failure sentence
  } cases[] = {
      {"", blank},
      {"   \t\n ", blank},
      {"\xC2\xA0 \xE3\x80\x80", blank},  // Unicode blanks only
      {"stream.example.com", "https://stream.example.com"},
      {"  stream.example.com  ", "https://stream.example.com"},
      {"stream.example.com:8443", "https://stream.example.com:8443"},
      {"Stream.Example.COM", "https://Stream.Example.COM"},
      {"https://stream.example.com/", "https://stream.example.com"},
      {"https://stream.example.com/studio/pair?x=1#top", "https://stream.example.com"},
      {"stream.example.com?x=1", "https://stream.example.com"},
      {"HTTP://Stream.Example.com:8080/x", "http://Stream.Example.com:8080"},
      {"HtTpS://stream.example.com", "https://stream.example.com"},
      {"https://user:secret@stream.example.com/x", "https://stream.example.com"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"http://[::1]:8080/x", "http://[::1]:8080"},
      {"[::1]", "https://[::1]"},
      {"https://bücher.example", "https://bücher.example"},
      {"ftp://stream.example.com", bad},
      {"FTP://stream.example.com", bad},
      {"file:///etc/passwd", bad},
      {"https://", bad},
      {"https:///path", bad},
      {"https://:8080", bad},
      {"://stream.example.com", bad},
      {"stream example.com", bad},
      {"stream.example.com:http", bad},
      {"stream.example.com:99999", "https://stream.example.com:99999"},  // reaches nothing, which Pair says
      {"https://[::1", bad},
      {"https://stream.example.com\r\nX: 1", bad},
      {"https://stream<.example.com", bad},
      {"javascript://alert(1)", bad},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("typed: " + c.typed);
    auto got = site::normalizeServer(c.typed);
    EXPECT_EQ(got ? *got : got.error().text, c.want);
  }
}

}  // namespace
