// A bounded load run on loopback: 50 connections poll the state and the
// picture as fast as they can while a preview runs and the page's actions
// (start, stop, rescan) are issued in a loop, and the page's own poll asks
// for the state once a second on a kept connection. With SLOW given, as many
// slow clients hold connections beside them: each trickles a header line
// every second and never ends its head, and connects again whenever the
// encoder closes it. It stops by itself after the given number of seconds
// (default 60) and fails on any answer outside the expected ones, a state
// answer that is not valid JSON, a page poll left unanswered, an answer to
// a slow client, or an encoder that does not end in order. It reports the
// state answers' latency (median and highest) for the 50 connections and
// for the page's poll.
//
//   build/tests/load_run [seconds] [SLOW]
//
// `make load` runs it without and with 200 slow clients. One such pair of
// 60 s runs on 2026-12-16, 18:18 UTC (2 cores, load average 5.0 from other
// builds before the runs; the run's own 100-odd threads take it far higher):
//   without: 15,818 answers a second; state answers to the 50 connections
//            median 2.55 ms, highest 388 ms; the page's poll median 2.63 ms,
//            highest 299 ms, 61 of 61 answered;
//   200 slow clients: 10,996 answers a second; state answers median 3.23 ms,
//            highest 195 ms; the page's poll median 8.16 ms, highest 49.5 ms,
//            61 of 61 answered; 12,386 slow connections closed by the
//            encoder, none answered.
// The encoder before slow clients were bounded (dade010) answered nothing at
// all in a 20 s run beside 200 of them, the page's poll included.

#include <httplib.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/encoder_process.h"
#include "support/slow_clients.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "util/json.h"
#include "util/text.h"

namespace {

using Clock = std::chrono::steady_clock;

long residentKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (util::startsWith(line, "VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

struct Tally {
  std::mutex mu;
  std::map<std::string, long> counts;  // "GET /api/state 200" -> n
  long badJson = 0;
  long noAnswer = 0;
  std::vector<double> stateMs;  // latency of each state answer to the pollers
  void add(const std::string& key) {
    std::lock_guard<std::mutex> l(mu);
    counts[key]++;
  }
};

double msSince(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// "median 0.41 ms, highest 12.3 ms of 1234"
std::string latencies(std::vector<double> ms) {
  if (ms.empty()) return "none";
  std::sort(ms.begin(), ms.end());
  return util::format("median %.2f ms, highest %.1f ms of %zu", ms[ms.size() / 2], ms.back(), ms.size());
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  const int slowCount = argc > 2 ? std::atoi(argv[2]) : 0;
  const int kPollers = 50;
  testing_support::TempDir dir;
  const std::string settings = dir.file("settings");
  testing_support::EncoderProcess enc({"-no-browser", "-config-dir", settings, "-port", "0"});
  auto address = testing_support::waitForFile(settings + "/running");
  if (!address) {
    std::fprintf(stderr, "the encoder did not start:\n%s", enc.console().c_str());
    return 1;
  }
  // http://127.0.0.1:PORT/?k=TOKEN
  const int port = std::stoi(address->substr(address->rfind(':') + 1));
  const std::string token = address->substr(address->find("k=") + 2);
  const httplib::Headers headers = {{"X-Token", token}};
  const std::string form = "application/x-www-form-urlencoded";
  const std::string preview = "mode=preview&cam=test&mic=test&quality=standard&backup=0&extra=0";

  httplib::Client setup("127.0.0.1", port);
  setup.Post("/api/start", headers, preview, form.c_str());
  // The size at the start is taken once the preview runs and shows pictures.
  testing_support::waitUntil(
      [&] {
        auto res = setup.Get("/api/state", headers);
        if (!res) return false;
        const auto json = util::parseFirstJson(res->body);
        return json && json->is_object() && json->value("phase", "") == "running" &&
               json->value("has_frame", false);
      },
      std::chrono::seconds(30), std::chrono::milliseconds(100));
  const long rssStart = residentKiB(enc.pid());

  std::unique_ptr<testing_support::SlowClients> slow;
  if (slowCount > 0) {
    slow = std::make_unique<testing_support::SlowClients>(port, slowCount, std::chrono::seconds(1));
    if (!slow->waitStarted(std::chrono::seconds(60))) {
      std::fprintf(stderr, "the slow clients did not all connect: %ld connections\n", slow->connects());
      return 1;
    }
  }

  Tally tally;
  std::atomic<bool> stop{false};
  std::atomic<long> answers{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kPollers; i++) {
    threads.emplace_back([&, i] {
      httplib::Client c("127.0.0.1", port);
      c.set_keep_alive(true);
      std::vector<double> stateMs;
      for (long n = 0; !stop; n++) {
        const bool state = (n + i) % 2 == 0;
        const char* path = state ? "/api/state" : "/preview.jpg";
        const auto t0 = Clock::now();
        auto res = c.Get(path, headers);
        if (!res) {
          std::lock_guard<std::mutex> l(tally.mu);
          tally.noAnswer++;
          continue;
        }
        if (state) stateMs.push_back(msSince(t0));
        answers++;
        tally.add(std::string("GET ") + path + " " + std::to_string(res->status));
        if (state) {
          auto json = util::parseFirstJson(res->body);
          if (!json || !json->is_object() || !json->contains("mode") || res->body.back() != '\n') {
            std::lock_guard<std::mutex> l(tally.mu);
            tally.badJson++;
          }
        }
      }
      std::lock_guard<std::mutex> l(tally.mu);
      tally.stateMs.insert(tally.stateMs.end(), stateMs.begin(), stateMs.end());
    });
  }
  // The page's poll: once a second on a kept connection, as a browser asks.
  // A browser sends a request again on a new connection when a kept one
  // turns out closed before any answer; so does this poll, once.
  std::vector<double> pageMs;
  long pageMissed = 0;
  long pageAgain = 0;
  threads.emplace_back([&] {
    auto client = std::make_unique<httplib::Client>("127.0.0.1", port);
    client->set_keep_alive(true);
    client->set_read_timeout(std::chrono::seconds(30));
    while (!stop) {
      const auto t0 = Clock::now();
      auto res = client->Get("/api/state", headers);
      if (!res) {
        pageAgain++;
        client = std::make_unique<httplib::Client>("127.0.0.1", port);
        client->set_keep_alive(true);
        client->set_read_timeout(std::chrono::seconds(30));
        res = client->Get("/api/state", headers);
      }
      if (res && res->status == 200) {
        pageMs.push_back(msSince(t0));
      } else {
        pageMissed++;
      }
      std::this_thread::sleep_until(t0 + std::chrono::seconds(1));
    }
  });
  threads.emplace_back([&] {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(std::chrono::seconds(30));  // Start and Stop may wait up to 16 s
    const char* actions[] = {"/api/stop", "/api/rescan", "/api/start"};
    for (long n = 0; !stop; n++) {
      const char* path = actions[n % 3];
      auto res = c.Post(path, headers, n % 3 == 2 ? preview : "", form.c_str());
      tally.add(std::string("POST ") + path + " " + (res ? std::to_string(res->status) : "none"));
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
  });

  const auto t0 = Clock::now();
  long rssMax = rssStart;
  while (Clock::now() - t0 < std::chrono::seconds(seconds)) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    rssMax = std::max(rssMax, residentKiB(enc.pid()));
  }
  stop = true;
  for (auto& t : threads) t.join();
  if (slow) slow->stop();
  const long rssEnd = residentKiB(enc.pid());
  const double took = std::chrono::duration<double>(Clock::now() - t0).count();

  setup.Post("/api/stop", headers, "", form.c_str());
  enc.signal(SIGINT);
  const auto status = enc.waitExit();

  bool ok = tally.badJson == 0 && status == 0 && pageMissed == 0 && !pageMs.empty();
  std::printf("load run: %d s, %d polling connections, one action loop, the page's poll, %d slow clients\n",
              seconds, kPollers, slowCount);
  std::printf("answers: %ld (%.0f per second)\n", answers.load(), static_cast<double>(answers.load()) / took);
  for (const auto& [key, n] : tally.counts) {
    // The specified answers: state 200, picture 200 or 404 (none stored yet),
    // actions 200.
    const bool expected = util::endsWith(key, " 200") || key == "GET /preview.jpg 404";
    if (!expected) ok = false;
    std::printf("  %-28s %8ld%s\n", key.c_str(), n, expected ? "" : "  <- not expected");
  }
  std::printf("no answer: %ld, invalid state JSON: %ld\n", tally.noAnswer, tally.badJson);
  std::printf("state answers to the polling connections: %s\n", latencies(tally.stateMs).c_str());
  std::printf("the page's poll: %s; unanswered %ld, sent again on a new connection %ld\n",
              latencies(pageMs).c_str(), pageMissed, pageAgain);
  if (slow) {
    if (slow->answered() > 0) ok = false;
    std::printf("slow clients: %ld connections, %ld closed by the encoder, %ld answered%s\n",
                slow->connects(), slow->closedByServer(), slow->answered(),
                slow->answered() > 0 ? "  <- not expected" : "");
  }
  std::printf("resident memory: start %ld KiB, highest %ld KiB, end %ld KiB\n", rssStart, rssMax, rssEnd);
  std::printf("encoder exit status after SIGINT: %s\n",
              status ? std::to_string(*status).c_str() : "did not end");
  std::printf("%s\n", ok ? "load run passed" : "load run FAILED");
  return ok ? 0 : 1;
}
