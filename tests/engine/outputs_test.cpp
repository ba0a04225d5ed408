#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/server_cfg.h"
#include "engine/args.h"

namespace engine {
namespace {

using Args = std::vector<std::string>;

const char* const kCaller = "mode=caller&latency=2000000&connect_timeout=8000";

Args encoder(const std::string& k, const std::string& buf, const std::string& audio) {
  return {"-c:v",          "libx264", "-preset",  "veryfast", "-tune", "zerolatency", "-b:v",        k,
          "-maxrate",      k,         "-bufsize", buf,        "-g",    "60",          "-keyint_min", "60",
          "-sc_threshold", "0",       "-c:a",     "aac",      "-b:a",  audio,         "-ar",         "48000",
          "-ac",           "2"};
}

app::serverCfg srt(const std::string& address, const std::string& passphrase = "") {
  app::serverCfg sc;
  sc.SRT = address;
  sc.Passphrase = passphrase;
  sc.RTMPURL = "rtmp://rtmp.example.net/live";
  sc.RTMPKey = "abc123";
  return sc;
}

TEST(LiveOutputs, MainOnlyIsTheWholeSection) {
  Args want = encoder("2500k", "5000k", "128k");
  want.insert(want.end(), {"-f", "mpegts", std::string("srt://h.example.net:9000?") + kCaller});
  const Args got = liveOutputs(2500, 800, 360, false, "", srt("srt://h.example.net:9000"));
  EXPECT_EQ(got, want);
  EXPECT_EQ(got.size(), 29u);
}

// The main target and its format from the stream configuration.
TEST(LiveOutputs, Targets) {
  struct Case {
    std::string name;
    app::serverCfg sc;
    std::string format, target;
  } cases[] = {
      {"srt without query", srt("srt://h:9000"), "mpegts", std::string("srt://h:9000?") + kCaller},
      {"srt with query", srt("srt://h:9000?streamid=cam1"), "mpegts",
       std::string("srt://h:9000?streamid=cam1&") + kCaller},
      {"srt with a question mark later", srt("srt://h:9000/x?"), "mpegts",
       std::string("srt://h:9000/x?&") + kCaller},
      {"passphrase", srt("srt://h:9000", "0123456789abcdef"), "mpegts",
       std::string("srt://h:9000?") + kCaller + "&passphrase=0123456789abcdef&pbkeylen=16"},
      {"passphrase with special characters", srt("srt://h:9000?streamid=s", "a b&c+d/e=f%g"), "mpegts",
       std::string("srt://h:9000?streamid=s&") + kCaller + "&passphrase=a+b%26c%2Bd%2Fe%3Df%25g&pbkeylen=16"},
      {"passphrase in utf-8", srt("srt://h:9000", "pässwört 12"), "mpegts",
       std::string("srt://h:9000?") + kCaller + "&passphrase=p%C3%A4ssw%C3%B6rt+12&pbkeylen=16"},
      {"no srt address", srt(""), "flv", "rtmp://rtmp.example.net/live/abc123"},
      {"no srt address, passphrase ignored", srt("", "0123456789abcdef"), "flv",
       "rtmp://rtmp.example.net/live/abc123"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Args got = liveOutputs(2500, 800, 360, false, "", c.sc);
    ASSERT_EQ(got.size(), 29u);
    EXPECT_EQ(Args(got.begin() + 26, got.end()), (Args{"-f", c.format, c.target}));
  }
}

TEST(LiveOutputs, RtmpWhenThisFfmpegHasNoSrt) {
  app::serverCfg sc = srt("srt://secret-host.example.net:9000?streamid=s", "passphrase-0123");
  sc.viaRTMP = true;
  sc.RTMPURL = "rtmp://rtmp.example.net/live//";
  const Args got = liveOutputs(2500, 800, 360, true, "/rec/a.ts", sc);
  ASSERT_EQ(got.size(), 62u);
  const std::string t = "rtmp://rtmp.example.net/live/abc123";
  EXPECT_EQ(got[28], "[f=flv:onfail=abort]" + t + "|[f=mpegts:onfail=ignore]/rec/a.ts");
  EXPECT_EQ(Args(got.end() - 3, got.end()), (Args{"-f", "flv", t + "_360p"}));
  for (const std::string& a : got) {
    EXPECT_EQ(a.find("secret-host"), std::string::npos) << a;
    EXPECT_EQ(a.find("passphrase"), std::string::npos) << a;
  }
}

TEST(LiveOutputs, RtmpTrailingSlashes) {
  struct Case {
    std::string url, want;
  } cases[] = {
      {"rtmp://r.example.net/live", "rtmp://r.example.net/live/k"},
      {"rtmp://r.example.net/live/", "rtmp://r.example.net/live/k"},
      {"rtmp://r.example.net/live//", "rtmp://r.example.net/live/k"},
      {"rtmp://r.example.net/live///", "rtmp://r.example.net/live/k"},
  };
  for (const Case& c : cases) {
    app::serverCfg sc;
    sc.RTMPURL = c.url;
    sc.RTMPKey = "k";
    const Args got = liveOutputs(2500, 800, 360, true, "", sc);
    ASSERT_EQ(got.size(), 62u);
    EXPECT_EQ(Args(got.begin() + 26, got.begin() + 29), (Args{"-f", "flv", c.want})) << c.url;
    EXPECT_EQ(got.back(), c.want + "_360p") << c.url;
  }
}

TEST(LiveOutputs, BackupThroughTee) {
  const Args got =
      liveOutputs(2500, 800, 360, false, "C:\\rec\\it's [1]|x.ts", srt("srt://h:9000", "0123456789abcdef"));
  ASSERT_EQ(got.size(), 29u);
  EXPECT_EQ(Args(got.begin() + 26, got.end()),
            (Args{"-f", "tee",
                  std::string("[f=mpegts:onfail=abort]srt://h:9000?") + kCaller +
                      "&passphrase=0123456789abcdef&pbkeylen=16"
                      "|[f=mpegts:onfail=ignore]C\\:/rec/it\\'s \\[1\\]\\|x.ts"}));
}

// The extra rendition is never teed: its output is its own, with the format
// of the main target.
TEST(LiveOutputs, ExtraRenditionIsNotBackedUp) {
  const Args got = liveOutputs(4500, 1200, 480, true, "/rec/a.ts", srt("srt://h:9000?streamid=cam1"));
  ASSERT_EQ(got.size(), 62u);
  Args want = encoder("4500k", "9000k", "128k");
  want.insert(want.end(), {"-f", "tee",
                           std::string("[f=mpegts:onfail=abort]srt://h:9000?streamid=cam1&") + kCaller +
                               "|[f=mpegts:onfail=ignore]/rec/a.ts",
                           "-map", "[v2]", "-map", "[a2]"});
  const Args extra = encoder("1200k", "2400k", "96k");
  want.insert(want.end(), extra.begin(), extra.end());
  want.insert(want.end(), {"-f", "mpegts", std::string("srt://h:9000?streamid=cam1_480p&") + kCaller});
  EXPECT_EQ(got, want);
}

TEST(LiveOutputs, SrtWithoutStreamIdSendsBothToTheSameTarget) {
  const Args got = liveOutputs(2500, 800, 360, true, "", srt("srt://h:9000", "0123456789abcdef"));
  ASSERT_EQ(got.size(), 62u);
  EXPECT_EQ(got[28], got[61]);
  EXPECT_EQ(got[60], "mpegts");
}

// A target from the site is escaped inside the tee text, so that it cannot
// open further outputs (files on this computer) through the tee.
TEST(LiveOutputs, TargetCannotAddTeeOutputs) {
  app::serverCfg sc = srt("srt://h:9000?streamid=a|[f=mpegts]/tmp/x.ts\\'b");
  const Args got = liveOutputs(2500, 800, 360, false, "/rec/a.ts", sc);
  EXPECT_EQ(got[28],
            std::string("[f=mpegts:onfail=abort]srt://h:9000?streamid=a\\|[f=mpegts]/tmp/x.ts\\\\\\'b&") +
                kCaller + "|[f=mpegts:onfail=ignore]/rec/a.ts");

  sc.viaRTMP = true;
  sc.RTMPKey = "key|[f=flv]/tmp/y.flv";
  const Args rtmp = liveOutputs(2500, 800, 360, false, "/rec/a.ts", sc);
  EXPECT_EQ(rtmp[28],
            "[f=flv:onfail=abort]rtmp://rtmp.example.net/live/key\\|[f=flv]/tmp/y.flv"
            "|[f=mpegts:onfail=ignore]/rec/a.ts");
  // Without a backup there is no tee, and the target stands as it is.
  EXPECT_EQ(liveOutputs(2500, 800, 360, false, "", sc)[28],
            "rtmp://rtmp.example.net/live/key|[f=flv]/tmp/y.flv");
}

TEST(ExtraOut, FormatDecidesWhereTheSuffixGoes) {
  EXPECT_EQ(extraOut("rtmp://r/live/key", "flv", "360p"), "rtmp://r/live/key_360p");
  EXPECT_EQ(extraOut("rtmp://r/live?streamid=x", "flv", "360p"), "rtmp://r/live?streamid=x_360p");
  EXPECT_EQ(extraOut("srt://h:1?streamid=x&mode=caller", "mpegts", "360p"),
            "srt://h:1?streamid=x_360p&mode=caller");
}

TEST(ExtraTarget, StreamIdRewriting) {
  struct Case {
    std::string name, target, want;
  } cases[] = {
      {"access-control form", "srt://h:1?streamid=#!::r=live/cam1,m=publish&mode=caller",
       "srt://h:1?streamid=%23%21%3A%3Ar%3Dlive%2Fcam1_360p%2Cm%3Dpublish&mode=caller"},
      {"access-control form escaped by the site",
       "srt://h:1?streamid=%23%21%3A%3Ar%3Dlive%2Fcam1%2Cm%3Dpublish&mode=caller",
       "srt://h:1?streamid=%23%21%3A%3Ar%3Dlive%2Fcam1_360p%2Cm%3Dpublish&mode=caller"},
      {"r after a comma", "srt://h:1?streamid=#!::m=publish,r=live/cam1",
       "srt://h:1?streamid=%23%21%3A%3Am%3Dpublish%2Cr%3Dlive%2Fcam1_360p"},
      {"every r field", "srt://h:1?streamid=#!::r=a,m=publish,r=b",
       "srt://h:1?streamid=%23%21%3A%3Ar%3Da_360p%2Cm%3Dpublish%2Cr%3Db_360p"},
      {"empty r field", "srt://h:1?streamid=#!::r=,m=publish",
       "srt://h:1?streamid=%23%21%3A%3Ar%3D_360p%2Cm%3Dpublish"},
      {"no r field", "srt://h:1?streamid=#!::m=publish,u=me",
       "srt://h:1?streamid=%23%21%3A%3Am%3Dpublish%2Cu%3Dme"},
      {"r= inside another field", "srt://h:1?streamid=#!::u=r=x,xr=y",
       "srt://h:1?streamid=%23%21%3A%3Au%3Dr%3Dx%2Cxr%3Dy"},
      {"plain name", "srt://h:1?streamid=cam1", "srt://h:1?streamid=cam1_360p"},
      {"plain name with a comma and r=", "srt://h:1?streamid=a,r=b", "srt://h:1?streamid=a%2Cr%3Db_360p"},
      {"plain name with a blank", "srt://h:1?streamid=live/cam+1", "srt://h:1?streamid=live%2Fcam+1_360p"},
      {"malformed escape", "srt://h:1?streamid=a%zzb", "srt://h:1?streamid=a%25zzb_360p"},
      {"escape cut short", "srt://h:1?streamid=100%", "srt://h:1?streamid=100%25_360p"},
      {"empty stream id", "srt://h:1?streamid=&x=1", "srt://h:1?streamid=_360p&x=1"},
      {"every stream id", "srt://h:1?streamid=a&streamid=b", "srt://h:1?streamid=a_360p&streamid=b_360p"},
      {"no stream id", "srt://h:1?mode=caller&passphrase=x", "srt://h:1?mode=caller&passphrase=x"},
      {"no query", "srt://h:1", "srt://h:1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(extraTarget(c.target, "360p"), c.want) << c.name;
  }
}

TEST(TeeEscape, Paths) {
  struct Case {
    std::string path, want;
  } cases[] = {
      {"C:\\rec\\a[1].ts", "C\\:/rec/a\\[1\\].ts"},
      {"/Users/me/Movies/2025-03-07_18-05-09.ts", "/Users/me/Movies/2025-03-07_18-05-09.ts"},
      {"/Users/me/it's|a:b.ts", "/Users/me/it\\'s\\|a\\:b.ts"},
      {"\\\\server\\share\\x.ts", "//server/share/x.ts"},
      {"a\\|b", "a/\\|b"},
      {"/Users/José/vidéo 1.ts", "/Users/José/vidéo 1.ts"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(teeEscape(c.path), c.want) << c.path;
}

}  // namespace
}  // namespace engine
