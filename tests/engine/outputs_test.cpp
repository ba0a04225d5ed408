/*
 * Compares the FFmpeg arguments and stream addresses built by the engine with literal lists and
 * strings; no process is started. The first two tests build the expected capture arguments from
 * encoder(), so both cover the same settings in the same order. The relay test passes the result
 * of rtmpAddress on to relayArgs, as the stream key must come through both unchanged. The other
 * tests are tables of input and expected text, mostly about separators and escaping.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/server_cfg.h"
#include "engine/args.h"

namespace engine {
namespace {

using Args = std::vector<std::string>;

// The encoder settings of rendition `i` ("0" main, "1" extra).
Args encoder(const std::string& i, const std::string& k, const std::string& buf, const std::string& audio) {
  // The suffix ties an option to one output stream: with i = "1" the bit rate option becomes
  // "-b:v:1", so two renditions can stand in one argument list without overriding each other.
  const std::string v = ":v:" + i, a = ":a:" + i;
  // The lists are compared element by element, so the order counts here. A group of 60 with the
  // scene cut threshold at 0 puts key frames at every 60th picture in both renditions, which is
  // what lets a splice change between them.
  return {"-c" + v,  "libx264", "-preset" + v,     "veryfast", "-tune" + v,         "zerolatency",
          "-b" + v,  k,         "-maxrate" + v,    k,          "-bufsize" + v,      buf,
          "-g" + v,  "60",      "-keyint_min" + v, "60",       "-sc_threshold" + v, "0",
          "-c" + a,  "aac",     "-b" + a,          audio,      "-ar" + a,           "48000",
          "-ac" + a, "2"};
}

TEST(CaptureOutputs, MainOnlyIsTheWholeSection) {
  Args want = encoder("0", "2500k", "5000k", "128k");
  want.insert(want.end(), {"-f", "mpegts", "pipe:3"});
  // The extra rendition is off, so its 800 must leave no trace in the result.
  const Args got = captureOutputs(2500, 800, false, "");
  EXPECT_EQ(got, want);
  // Thirteen options with their values make 26 entries, and "-f", "mpegts", "pipe:3" bring them to
  // 29.
  EXPECT_EQ(got.size(), 29u);
}

// Each rendition has a copy of its own; the backup is the tee's last
// output, the main rendition alone, with its path escaped for the tee.
TEST(CaptureOutputs, CopiesAndBackupThroughTee) {
  const Args main = encoder("0", "4500k", "9000k", "128k"), extra = encoder("1", "1200k", "2400k", "96k");
  // A colon separates options inside the brackets, so the stream list is quoted. The quotes carry
  // a backslash because the tee unescapes the text twice: when it splits its outputs at "|" and
  // again when it reads the options.
  const std::string mainCopy = "[f=mpegts:select=\\'v:0,a:0\\':onfail=abort]pipe:3";
  const std::string extraCopy = "[f=mpegts:select=\\'v:1,a:1\\':onfail=abort]pipe:4";
  // With onfail=ignore a failing backup file leaves the other outputs running, while a failing
  // pipe copy aborts the whole tee.
  const std::string backup = "[f=mpegts:select=\\'v:0,a:0\\':onfail=ignore]C\\:/rec/it\\'s \\[1\\]\\|x.ts";
  struct Case {
    bool extra;
    std::string backupPath, tee;
  } cases[] = {
      {true, "C:\\rec\\it's [1]|x.ts", mainCopy + "|" + extraCopy + "|" + backup},
      {true, "", mainCopy + "|" + extraCopy},
      {false, "C:\\rec\\it's [1]|x.ts", "[f=mpegts:onfail=abort]pipe:3|" + backup},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tee);
    Args want;
    // The extra maps come before all encoder settings. The main rendition's maps are not part of
    // this list; the caller puts them in front, which makes [v2] and [a2] the streams with index
    // 1.
    if (c.extra) want = {"-map", "[v2]", "-map", "[a2]"};
    want.insert(want.end(), main.begin(), main.end());
    if (c.extra) want.insert(want.end(), extra.begin(), extra.end());
    want.insert(want.end(), {"-f", "tee", c.tee});
    // The extra bit rate of 1200 is passed in every case and may show only when c.extra is set. An
    // empty backup path means no backup output.
    EXPECT_EQ(captureOutputs(4500, 1200, c.extra, c.backupPath), want);
  }
}

// However many slashes end the address, exactly one stands between it and the key: "live///" and
// "k" give "live/k".
TEST(RtmpAddress, TrailingSlashesOfTheSitesAddress) {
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
    EXPECT_EQ(rtmpAddress(sc), c.want) << c.url;
  }
}

// The stream address is one argument of the relay and never part of a tee:
// whatever it holds, it cannot open further outputs (files on this
// computer), and the capture FFmpeg's list does not depend on it at all.
TEST(RelayArgs, AddressIsOneArgumentOfItsOwn) {
  app::serverCfg sc;
  sc.RTMPURL = "rtmp://rtmp.example.net/live";
  sc.RTMPKey = "key|[f=flv]/tmp/y.flv";
  const Args rtmp = relayArgs(rtmpAddress(sc), "");
  // The address is the last argument and is not escaped: "|" and "[f=flv]" have a meaning only to
  // the tee, which the next check rules out.
  EXPECT_EQ(rtmp.back(), "rtmp://rtmp.example.net/live/key|[f=flv]/tmp/y.flv");
  EXPECT_EQ(std::count(rtmp.begin(), rtmp.end(), "tee"), 0);
}

// The suffix goes on the stream's name. A value that begins with "#!::" once unescaped is a list
// of fields, and each field whose key is exactly "r" gets it; without one, no suffix is added. Any
// other value is a name as a whole, so "a,r=b" becomes "a%2Cr%3Db_360p". Values are unescaped and
// then escaped anew, so raw and escaped forms end alike, and a broken escape keeps its percent
// sign as "%25". Other parameters stay as they are.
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

// Backslashes become slashes before the special characters get their own backslash; the other way
// round, the escapes themselves would be turned into slashes. So "a\|b" gives "a/\|b". Blanks and
// letters outside ASCII pass unchanged.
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
