// A bounded load run on loopback: 50 connections poll the state and the
// picture as fast as they can while a preview runs and the page's actions
// (start, stop, rescan) are issued in a loop. It stops by itself after the
// given number of seconds (default 60) and fails on any answer outside the
// specified ones, a state answer that is not valid JSON, or an encoder that
// does not end in order.
//
//   build/tests/load_run [seconds]

#include <signal.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "support/encoder_process.h"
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
  void add(const std::string& key) {
    std::lock_guard<std::mutex> l(mu);
    counts[key]++;
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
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

  Tally tally;
  std::atomic<bool> stop{false};
  std::atomic<long> answers{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kPollers; i++) {
    threads.emplace_back([&, i] {
      httplib::Client c("127.0.0.1", port);
      c.set_keep_alive(true);
      for (long n = 0; !stop; n++) {
        const bool state = (n + i) % 2 == 0;
        const char* path = state ? "/api/state" : "/preview.jpg";
        auto res = c.Get(path, headers);
        if (!res) {
          std::lock_guard<std::mutex> l(tally.mu);
          tally.noAnswer++;
          continue;
        }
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
    });
  }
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
  const long rssEnd = residentKiB(enc.pid());
  const double took = std::chrono::duration<double>(Clock::now() - t0).count();

  setup.Post("/api/stop", headers, "", form.c_str());
  enc.signal(SIGINT);
  const auto status = enc.waitExit();

  bool ok = tally.badJson == 0 && status == 0;
  std::printf("load run: %d s, %d polling connections, one action loop\n", seconds, kPollers);
  std::printf("answers: %ld (%.0f per second)\n", answers.load(), static_cast<double>(answers.load()) / took);
  for (const auto& [key, n] : tally.counts) {
    // The specified answers: state 200, picture 200 or 404 (none stored yet),
    // actions 200.
    const bool expected = util::endsWith(key, " 200") || key == "GET /preview.jpg 404";
    if (!expected) ok = false;
    std::printf("  %-28s %8ld%s\n", key.c_str(), n, expected ? "" : "  <- not expected");
  }
  std::printf("no answer: %ld, invalid state JSON: %ld\n", tally.noAnswer, tally.badJson);
  std::printf("resident memory: start %ld KiB, highest %ld KiB, end %ld KiB\n", rssStart, rssMax, rssEnd);
  std::printf("encoder exit status after SIGINT: %s\n", status ? std::to_string(*status).c_str() : "did not end");
  std::printf("%s\n", ok ? "load run passed" : "load run FAILED");
  return ok ? 0 : 1;
}
