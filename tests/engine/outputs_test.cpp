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

// The encoder settings of rendition `i` ("0" main, "1" extra).
Args encoder(const std::string& i, const std::string& k, const std::string& buf, const std::string& audio) {
  const std::string v = ":v:" + i, a = ":a:" + i;
  return {"-c" + v,  "libx264", "-preset" + v,     "veryfast", "-tune" + v,         "zerolatency",
          "-b" + v,  k,         "-maxrate" + v,    k,          "-bufsize" + v,      buf,
          "-g" + v,  "60",      "-keyint_min" + v, "60",       "-sc_threshold" + v, "0",
          "-c" + a,  "aac",     "-b" + a,          audio,      "-ar" + a,           "48000",
          "-ac" + a, "2"};
}

app::serverCfg srt(const std::string& address, const std::string& passphrase = "") {
  app::serverCfg sc;
  sc.SRT = address;
  sc.Passphrase = passphrase;
  sc.RTMPURL = "rtmp://rtmp.example.net/live";
  sc.RTMPKey = "abc123";
  return sc;
}

app::Config withExtra(bool extra) {
  app::Config cfg;
  cfg.Quality = "standard";
  cfg.Extra = extra;
  return cfg;
}

// The relay's outputs: what follows its input "pipe:0".
Args relayOutputs(const app::Config& cfg, const app::serverCfg& sc) {
  const Args all = relayArgs(cfg, sc);
  auto in = std::find(all.begin(), all.end(), "pipe:0");
  EXPECT_NE(in, all.end());
  return Args(in + 1, all.end());
}

TEST(CaptureOutputs, MainOnlyIsTheWholeSection) {
  Args want = encoder("0", "2500k", "5000k", "128k");
  want.insert(want.end(), {"-f", "mpegts", "pipe:3"});
  const Args got = captureOutputs(2500, 800, false, "");
  EXPECT_EQ(got, want);
  EXPECT_EQ(got.size(), 29u);
}

// The backup is the tee's second output, the main rendition alone, with its
// path escaped for the tee.
TEST(CaptureOutputs, BackupThroughTee) {
  Args want = {"-map", "[v2]", "-map", "[a2]"};
  const Args main = encoder("0", "4500k", "9000k", "128k"), extra = encoder("1", "1200k", "2400k", "96k");
  want.insert(want.end(), main.begin(), main.end());
  want.insert(want.end(), extra.begin(), extra.end());
  want.insert(want.end(), {"-f", "tee",
                           "[f=mpegts:onfail=abort]pipe:3|[f=mpegts:select=\\'v:0,a:0\\':onfail=ignore]"
                           "C\\:/rec/it\\'s \\[1\\]\\|x.ts"});
  EXPECT_EQ(captureOutputs(4500, 1200, true, "C:\\rec\\it's [1]|x.ts"), want);
}

// The main target and its format from the stream configuration.
TEST(MainTarget, Targets) {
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
    const StreamTarget t = mainTarget(c.sc);
    EXPECT_EQ(t.format, c.format);
    EXPECT_EQ(t.address, c.target);
    const Args outputs = relayOutputs(withExtra(false), c.sc);
    EXPECT_EQ(Args(outputs.end() - 3, outputs.end()), (Args{"-f", c.format, c.target}));
  }
}

TEST(RelayArgs, RtmpWhenThisFfmpegHasNoSrt) {
  app::serverCfg sc = srt("srt://secret-host.example.net:9000?streamid=s", "passphrase-0123");
  sc.viaRTMP = true;
  sc.RTMPURL = "rtmp://rtmp.example.net/live//";
  const Args got = relayArgs(withExtra(true), sc);
  const std::string t = "rtmp://rtmp.example.net/live/abc123";
  EXPECT_EQ(relayOutputs(withExtra(true), sc),
            (Args{"-map", "0:v:0", "-map", "0:a:0", "-c", "copy", "-f", "flv", t, "-map", "0:v:1", "-map",
                  "0:a:1", "-c", "copy", "-f", "flv", t + "_360p"}));
  for (const std::string& a : got) {
    EXPECT_EQ(a.find("secret-host"), std::string::npos) << a;
    EXPECT_EQ(a.find("passphrase"), std::string::npos) << a;
  }
}

TEST(MainTarget, RtmpTrailingSlashes) {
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
    EXPECT_EQ(mainTarget(sc).address, c.want) << c.url;
    EXPECT_EQ(relayArgs(withExtra(true), sc).back(), c.want + "_360p") << c.url;
  }
}

TEST(RelayArgs, SrtWithoutStreamIdSendsBothToTheSameTarget) {
  const Args got = relayOutputs(withExtra(true), srt("srt://h:9000", "0123456789abcdef"));
  ASSERT_EQ(got.size(), 22u);
  EXPECT_EQ(got[10], got[21]);
  EXPECT_EQ(got[20], "mpegts");
}

// The stream target is one argument of the relay and never part of a tee:
// whatever it holds, it cannot open further outputs (files on this
// computer), and the capture FFmpeg's list does not depend on it at all.
TEST(RelayArgs, TargetIsOneArgumentOfItsOwn) {
  app::serverCfg sc = srt("srt://h:9000?streamid=a|[f=mpegts]/tmp/x.ts\\'b");
  EXPECT_EQ(relayArgs(withExtra(false), sc).back(),
            std::string("srt://h:9000?streamid=a|[f=mpegts]/tmp/x.ts\\'b&") + kCaller);
  sc.viaRTMP = true;
  sc.RTMPKey = "key|[f=flv]/tmp/y.flv";
  const Args rtmp = relayArgs(withExtra(false), sc);
  EXPECT_EQ(rtmp.back(), "rtmp://rtmp.example.net/live/key|[f=flv]/tmp/y.flv");
  EXPECT_EQ(std::count(rtmp.begin(), rtmp.end(), "tee"), 0);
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
