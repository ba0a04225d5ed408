// Pairing and disconnecting against the site stand-in.

#include "site/pair.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "app/app.h"
#include "site/site_app.h"
#include "support/fake_site.h"
#include "support/state_print.h"
#include "support/temp_dir.h"
#include "util/fs.h"
#include "util/platform.h"
#include "util/text.h"
#include "util/url.h"

namespace {

using namespace std::chrono_literals;
using testing_support::FakeSite;
using testing_support::TempDir;

constexpr const char* kPair = "/api/encoder/pair";
// The sentences are written out here, so a change of wording in the code under test shows up as a
// failure.
constexpr const char* kUnreachable =
    "the site could not be reached. Check the address and the internet connection";
constexpr const char* kBadAddress = "that address does not look right. Example: stream.example.com";

class PairingTasks : public ::testing::Test {
 protected:
  // Takes a->mu itself and returns a copy, which the caller can then read without the lock.
  app::Config stored() {
    util::MutexLock l(a->mu);
    return a->cfg;
  }
  // nullopt means that there is no settings file to read. Tests use it to tell "nothing was saved"
  // from "empty values were saved".
  std::optional<app::Config> onDisk() const {
    auto text = util::readFile(dir.file("config.json"));
    if (!text) return std::nullopt;
    app::Config c;
    app::decodeConfig(*text, c);
    return c;
  }

  TempDir dir;
  FakeSite site;
  // Declared after `dir` because members are initialised in order and this one uses dir.path(). In
  // the reverse order of destruction, this reference to the App goes before the site and the
  // folder.
  std::shared_ptr<app::App> a = site_test::makeApp(dir.path(), "", "");
};

TEST_F(PairingTasks, AddressesRefusedBeforeAnyRequest) {
  struct {
    std::string typed;
    const char* want;
  } cases[] = {
      {"   ", "enter the address of your streaming site"},
      {"ftp://127.0.0.1:" + std::to_string(site.port()), kBadAddress},
      {"http://", kBadAddress},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    auto err = site::Pair(*a, c.typed, "123456");
    ASSERT_TRUE(err);
    EXPECT_EQ(err->text, c.want);
  }
  EXPECT_TRUE(site.requests().empty());
}

TEST_F(PairingTasks, SuccessStoresTheNormalisedAddressTokenAndName) {
  site.answer(kPair, {200, R"({"token":"tok-1","name":"Studio A","error":"ignored"})"});
  // Of all this only scheme, host and port may survive: the blanks, the path "/studio/", the query
  // and the fragment go, and the scheme becomes lower case. The result equals site.url().
  const std::string typed = "  HTTP://127.0.0.1:" + std::to_string(site.port()) + "/studio/?x=1#top ";
  auto err = site::Pair(*a, typed, " \t123456 \n");
  ASSERT_FALSE(err) << err->text;

  auto got = site.requests(kPair);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].query, "");
  // The code arrives without the blanks, tab and line break typed around it, and the computer's
  // host name goes along as the name.
  EXPECT_EQ(got[0].body, util::formEncode({{"code", "123456"}, {"name", util::hostName()}}));
  EXPECT_FALSE(got[0].hasHeader("Authorization"));
  EXPECT_EQ(got[0].header("Content-Type"), "application/x-www-form-urlencoded");

  // Checks memory and file alike. If no file was written, the default Config takes its place and
  // fails the comparisons instead of ending the test.
  for (const auto& c : {stored(), onDisk().value_or(app::Config{})}) {
    EXPECT_EQ(c.Server, site.url());
    EXPECT_EQ(c.Token, "tok-1");
    EXPECT_EQ(c.Name, "Studio A");
  }
}

TEST_F(PairingTasks, AnswersThatDoNotPair) {
  {
    // The old pairing is put in memory only and never saved, so any config.json found later must
    // come from a Pair that should have failed.
    util::MutexLock l(a->mu);
    a->cfg.Server = "https://old.example.com";
    a->cfg.Token = "old-token";
    a->cfg.Name = "Old";
  }
  // A JSON value that the 64 KiB limit cuts short.
  const std::string cut = R"({"token":"t","error":"e","pad":")" + std::string(70 * 1024, 'p') + R"("})";
  // Pairing takes a 200, a complete JSON reply and a token that is not empty. In `cut`, 70 × 1024
  // = 71680 filler bytes exceed the limit of 65536, so the reply does not parse and the token at
  // its front does not count.
  struct {
    const char* what;
    int status;
    std::string body;
    std::string want;
  } cases[] = {
      {"200 without a token", 200, R"({"name":"x"})",
       "the site answered with an error (200). Check the address"},
      {"200 with an empty token", 200, R"({"token":"","error":""})",
       "the site answered with an error (200). Check the address"},
      {"refusal with a sentence", 403, R"({"error":"that code has expired, ask for a new one"})",
       "that code has expired, ask for a new one"},
      {"token on a refusal", 403, R"({"token":"t","error":"no"})", "no"},
      {"HTML error page", 500, "<html><body>Internal error</body></html>",
       "the site answered with an error (500). Check the address"},
      {"reply cut by the limit", 200, cut, "the site answered with an error (200). Check the address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    site.answer(kPair, {c.status, c.body});
    auto err = site::Pair(*a, site.url(), "123456");
    ASSERT_TRUE(err);
    // The site's own sentence is passed on where the reply has one. Otherwise the text is built
    // from the status, as with "(500)" for the HTML page.
    EXPECT_EQ(err->text, c.want);
    EXPECT_EQ(stored().Token, "old-token");
    EXPECT_EQ(stored().Server, "https://old.example.com");
    EXPECT_EQ(stored().Name, "Old");
    EXPECT_FALSE(onDisk());
  }
}

TEST_F(PairingTasks, TokenKeyInAnyCase) {
  for (const char* body : {R"({"Token":"t-a"})", R"({"TOKEN":"t-b","NAME":"N"})"}) {
    SCOPED_TRACE(body);
    site.answer(kPair, {200, body});
    auto err = site::Pair(*a, site.url(), "1");
    ASSERT_FALSE(err) << err->text;
    EXPECT_FALSE(stored().Token.empty());
  }
  // The second reply has replaced the first, so these are the values read from the keys in
  // capitals.
  EXPECT_EQ(stored().Token, "t-b");
  EXPECT_EQ(stored().Name, "N");
}

TEST_F(PairingTasks, NewPairingReplacesTheOldAndAnEmptyNameIsStored) {
  {
    util::MutexLock l(a->mu);
    a->cfg.Name = "Old";
    a->cfg.Token = "old";
  }
  // The reply has no name at all. The old one must not remain, or the encoder would show the
  // former pairing's name beside the new token.
  site.answer(kPair, {200, R"({"token":"new"})"});
  ASSERT_FALSE(site::Pair(*a, site.url(), "1"));
  EXPECT_EQ(stored().Token, "new");
  EXPECT_EQ(stored().Name, "");
}

TEST_F(PairingTasks, NoAnswer) {
  FakeSite tls(FakeSite::Https);
  tls.answer(kPair, {200, R"({"token":"t"})"});
  int closedPort;
  {
    FakeSite gone;
    closedPort = gone.port();
  }
  // A port beyond 65535 is well formed and reaches nothing. Typed without a
  // scheme, where nothing answers over http either, no hint.
  for (const std::string& address :
       {tls.url(), "http://127.0.0.1:" + std::to_string(closedPort), std::string("http://127.0.0.1:99999"),
        std::string("127.0.0.1:123456789"), "127.0.0.1:" + std::to_string(closedPort)}) {
    SCOPED_TRACE(address);
    auto err = site::Pair(*a, address, "123456");
    ASSERT_TRUE(err);
    // The HTTP client itself calls port 99999 a bad request, yet the user reads that the site is
    // unreachable, not that the address looks wrong.
    EXPECT_EQ(err->text, kUnreachable);
  }
  EXPECT_TRUE(tls.requests().empty());
  EXPECT_EQ(stored().Token, "");
}

// An address typed without a scheme is tried over https; a site that
// answers only over http gets the hint to type "http://", and the code never
// goes to it over http. Typed with either scheme, no hint.
TEST_F(PairingTasks, AnHttpSiteTypedWithoutSchemeGetsAHint) {
  site.answer(kPair, {200, R"({"token":"tok-1","name":"Studio A"})"});
  const std::string bare = "127.0.0.1:" + std::to_string(site.port());
  const struct {
    std::string typed;
    const char* want;
  } cases[] = {
      {bare, site::kHttpsOnlyTried},
      {"  " + bare + "/studio ", site::kHttpsOnlyTried},
      {"https://" + bare, kUnreachable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    // Cleared for each case, since the number of probes is counted below.
    site.clearRequests();
    auto err = site::Pair(*a, c.typed, "123456");
    ASSERT_TRUE(err);
    EXPECT_EQ(err->text, c.want);
    EXPECT_TRUE(site.requests(kPair).empty());
    for (const auto& r : site.requests()) {
      // The probe is a bare GET of "/" without a body. It holds neither the code nor the typed
      // path "/studio", so nothing private travels unencrypted.
      EXPECT_EQ(r.method, "GET");
      EXPECT_EQ(r.path, "/");
      EXPECT_EQ(r.body, "");
    }
    // Compares addresses, not texts, which works because `want` was set from the same constant.
    // One probe goes with the hint, and none is made when https was typed.
    EXPECT_EQ(site.requests("/").size(), c.want == site::kHttpsOnlyTried ? 1u : 0u);
  }
  EXPECT_EQ(stored().Token, "");

  // A site whose plain http only sends elsewhere (to https, as a rule) does
  // not serve http: no hint.
  site.answer("/", {301, ""});
  auto err = site::Pair(*a, bare, "123456");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text, kUnreachable);
  // Any answer that is not a redirect shows that the site serves http, even a 404, so the hint
  // comes back.
  site.answer("/", {404, ""});
  err = site::Pair(*a, bare, "123456");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text, site::kHttpsOnlyTried);

  // With "http://" typed in front, as the hint says, it pairs.
  ASSERT_FALSE(site::Pair(*a, "http://" + bare, "123456"));
  EXPECT_EQ(stored().Token, "tok-1");
}

// A pairing or a disconnection that the settings file cannot hold would be
// undone at the next start: each is refused with the reason, and the encoder
// stays as the file has it.
TEST_F(PairingTasks, WhatCannotBeSavedDoesNotCount) {
  site.answer(kPair, {200, R"({"token":"tok-1","name":"Studio A"})"});
  // Something that cannot be replaced stands where the save writes first.
  ASSERT_EQ(::mkdir(dir.file("config.json.tmp").c_str(), 0700), 0);
  // The save opens config.json.tmp first, and a directory of that name cannot be opened for
  // writing. The system's reason follows the last colon, so only the beginning of the text is
  // compared.
  auto err = site::Pair(*a, site.url(), "123456");
  ASSERT_TRUE(err);
  EXPECT_TRUE(
      util::startsWith(err->text, "the pairing could not be saved, so this encoder is not paired (open " +
                                      dir.file("config.json.tmp") + ": "))
      << err->text;
  EXPECT_EQ(stored().Token, "");
  EXPECT_EQ(stored().Server, "");
  EXPECT_FALSE(a->Snapshot().Paired);
  EXPECT_FALSE(onDisk().has_value());

  // Clears the way for one real pairing and then blocks it again, so that Unpair has a saved
  // pairing it could lose.
  ASSERT_EQ(::rmdir(dir.file("config.json.tmp").c_str()), 0);
  ASSERT_FALSE(site::Pair(*a, site.url(), "123456"));
  ASSERT_EQ(::mkdir(dir.file("config.json.tmp").c_str(), 0700), 0);
  err = site::Unpair(*a);
  ASSERT_TRUE(err);
  EXPECT_TRUE(
      util::startsWith(err->text, "the encoder could not be disconnected: its settings could not be saved"))
      << err->text;
  EXPECT_EQ(stored().Token, "tok-1");
  EXPECT_EQ(onDisk().value_or(app::Config{}).Token, "tok-1");
}

TEST_F(PairingTasks, UnpairEndsTheRunFirstThenForgets) {
  {
    util::MutexLock l(a->mu);
    a->cfg.Server = "https://s.example.com";
    a->cfg.Token = "tok";
    a->cfg.Name = "Studio";
    a->cfg.Cam = "cam-1";
    a->watch = "https://w/1";
    a->viewers = 4;
  }
  // A live run whose supervisor ends shortly after it is cancelled.
  util::Cancel cancel;
  // The test plays the supervisor: it sets mode, phase, cancel and done by hand, and Unpair has to
  // end this run through them.
  auto done = std::make_shared<util::Signal>();
  {
    util::MutexLock l(a->mu);
    a->mode = app::Mode::Live;
    a->phase = app::Phase::Running;
    // The copy shares its state with the local `cancel`, so a cancel made through the App is seen
    // by the thread below.
    a->cancel = cancel;
    a->done = done;
  }
  // This text remains if the thread never gets as far as reading the token, which makes such a
  // failure easy to recognise.
  std::string tokenWhenCancelled = "not cancelled";
  std::thread supervisor([&] {
    while (!cancel.cancelled()) std::this_thread::sleep_for(1ms);
    {
      // The supervisor needs a->mu before it can finish. If Unpair held that lock while waiting
      // for `done`, both would wait for each other for ever.
      util::MutexLock l(a->mu);
      // Right after the cancel the token must still be there: a run that is ending may need it, so
      // the settings are cleared only afterwards.
      tokenWhenCancelled = a->cfg.Token;
    }
    std::this_thread::sleep_for(50ms);
    done->close();
  });
  // EXPECT and not ASSERT, because returning here would destroy the thread before it is joined.
  EXPECT_FALSE(site::Unpair(*a));
  // The join also makes it sound to read tokenWhenCancelled, which the other thread writes.
  supervisor.join();

  EXPECT_EQ(tokenWhenCancelled, "tok");
  EXPECT_TRUE(done->closed());
  const auto disk = onDisk();
  ASSERT_TRUE(disk);
  // Only the three values of the pairing are cleared. The chosen camera belongs to this computer
  // and stays, in memory and in the file.
  for (const auto& c : {stored(), *disk}) {
    EXPECT_EQ(c.Server, "");
    EXPECT_EQ(c.Token, "");
    EXPECT_EQ(c.Name, "");
    EXPECT_EQ(c.Cam, "cam-1");
  }
  // Locked only now, as stored() above takes the same mutex.
  util::MutexLock l(a->mu);
  // The supervisor thread never touches the mode, so it is the call to Unpair that has set it back
  // to Idle.
  EXPECT_EQ(a->mode, app::Mode::Idle);
  EXPECT_EQ(a->watch, "https://w/1");  // the site's last word stays
  EXPECT_EQ(a->viewers, 4);
  EXPECT_TRUE(site.requests().empty());  // the site is not told
}

}  // namespace
