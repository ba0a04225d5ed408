/*
 * Serves the site over HTTP: the encoder API, two HTML pages, the publish hooks nginx calls, and
 * the control routes for this computer. The constructor registers the handlers, bind() claims a
 * port, and serve() runs the listener on its own thread until stop() joins it. The handlers ask
 * site_ for encoders and recordings, its meter for bitrates, rtmp_ to admit publishes, and
 * control_ to switch the ingests. They read addresses_ and control_ without a lock, so both must
 * be set before serve().
 */
#include "server.h"

#include <httplib.h>
#include <sys/stat.h>

#include <cmath>

#include "rtmp_ingest.h"
#include "say.h"
#include "srt_ingest.h"
#include "util/json.h"
#include "util/text.h"
#include "util/url.h"

namespace devsite {

namespace {

// 65,536 bytes, ample for the short forms posted here; httplib refuses a longer body before a
// handler sees it.
constexpr size_t kMaxBody = 64 * 1024;

std::string jsonLine(const util::JsonWriter& w) { return w.str() + "\n"; }

// no-store keeps a cache from answering with an old code, bitrate or state.
void answerJson(httplib::Response& res, int status, const util::JsonWriter& w) {
  res.status = status;
  res.set_header("Cache-Control", "no-store");
  res.set_content(jsonLine(w), "application/json");
}

void answerError(httplib::Response& res, int status, const std::string& sentence) {
  util::JsonWriter w;
  w.beginObject().key("error").value(sentence).endObject();
  answerJson(res, status, w);
}

// Reads one field of a form body: "code=123456&name=cam" gives "cam" for name. A missing field and
// an empty one both come back as "".
std::string field(const httplib::Request& req, const char* name) {
  return util::formValue(util::parseForm(req.body), name).value_or("");
}

// The token of "Authorization: Bearer <token>", or "".
std::string bearer(const httplib::Request& req) {
  const std::string h = req.get_header_value("Authorization");
  constexpr std::string_view kPrefix = "Bearer ";
  // Another scheme, or "bearer" in lower case, gives "", which the callers look up like any other
  // token.
  return util::startsWith(h, kPrefix) ? h.substr(kPrefix.size()) : "";
}

// Control routes answer only requests from this computer that name it.
bool local(const httplib::Request& req) {
  // Loopback in its IPv4 form, its IPv6 form, and the IPv4 form as an IPv6 socket reports it. The
  // Host check adds what the peer cannot show: a browser on this computer that reached the site
  // under some other name is refused.
  const std::string& peer = req.remote_addr;
  if (peer != "127.0.0.1" && peer != "::1" && peer != "::ffff:127.0.0.1") return false;
  std::string host = req.get_header_value("Host");
  if (util::startsWith(host, "[")) {
    // Cuts the port behind the bracket. Without a closing bracket npos + 1 wraps to 0, which
    // leaves an empty host that is refused below.
    host = host.substr(0, host.find(']') + 1);
  } else if (auto colon = host.find(':'); colon != std::string::npos) {
    // "localhost:8090" becomes "localhost".
    host.resize(colon);
  }
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

// Makes text fit for element content and for quoted attributes. Working character by character
// keeps the "&" of an inserted entity from being escaped again; other bytes pass unchanged, so
// UTF-8 survives.
std::string html(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// 0 also stands for a file that cannot be found, such as a recording nginx has not created yet.
long long fileSize(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : 0;
}

// A format string with the title as its one argument, so a literal percent sign added to the style
// would have to be doubled, and the caller escapes the title. The refresh reloads the page every 2
// s, which keeps the bitrates current without a script.
const char* kPageHead =
    "<!doctype html><html><head><meta charset=\"utf-8\"><meta http-equiv=\"refresh\" "
    "content=\"2\"><title>%s</title><style>body{font:15px system-ui,sans-serif;margin:2em;"
    "max-width:48em}code{font-size:2em;letter-spacing:.2em}td,th{padding:.2em .8em;text-align:"
    "left}.live{color:#080;font-weight:bold}</style></head><body>";

}  // namespace

SiteServer::SiteServer(Site& site, RtmpIngest* rtmp)
    : site_(site), rtmp_(rtmp), hookSecret_(randomHex(16)), server_(std::make_unique<httplib::Server>()) {
  server_->set_payload_max_length(kMaxBody);
  // A client that stays silent for 10 s in the middle of a request loses its connection instead of
  // holding a worker.
  server_->set_read_timeout(10, 0);
  routes();
}

// A std::thread destroyed while still joinable would end the program.
SiteServer::~SiteServer() { stop(); }

// Port 0 goes straight to a free port and a taken one falls back to it, so callers must ask port()
// for the result.
util::Status SiteServer::bind(const std::string& host, int port) {
  if (port != 0 && server_->bind_to_port(host, port)) {
    port_ = port;
    return std::nullopt;
  }
  const int any = server_->bind_to_any_port(host);
  if (any <= 0) return util::Error("http: cannot listen on " + host);
  port_ = any;
  return std::nullopt;
}

// Returns at once, with the listener running on task_. bind() must have succeeded before.
void SiteServer::serve() {
  task_ = std::thread([this] { server_->listen_after_bind(); });
}

void SiteServer::stop() {
  // Makes stop() do nothing before serve() and on a second call, as when the destructor follows an
  // explicit stop.
  if (task_.joinable()) {
    server_->stop();
    task_.join();
  }
}

void SiteServer::routes() {
  httplib::Server& s = *server_;

  s.Post("/api/encoder/pair", [this](const httplib::Request& req, httplib::Response& res) {
    // The Site decides on the code; its refusal is passed on as a sentence with 403. An encoder
    // that gave no name is answered with its stream name instead.
    auto paired = site_.pair(field(req, "code"), field(req, "name"));
    if (!paired) {
      answerError(res, 403, paired.error().text);
      return;
    }
    util::JsonWriter w;
    w.beginObject()
        .key("token")
        .value(paired->token)
        .key("name")
        .value(paired->name.empty() ? paired->stream : paired->name)
        .endObject();
    answerJson(res, 200, w);
  });

  s.Get("/api/encoder/config", [this](const httplib::Request& req, httplib::Response& res) {
    auto enc = site_.byToken(bearer(req));
    if (!enc) {
      answerError(res, 401, "this encoder is not paired with the site");
      return;
    }
    const Addresses& a = addresses_;
    // These stay empty for an ingest that is not run, and the fields are still sent.
    std::string srt, rtmpUrl, rtmpKey;
    if (a.srt) {
      // A port set for a relay wins over the ingest's own: with 9100 set and the ingest on 9000,
      // encoders get 9100. The stream id is escaped because its "#" would otherwise start a
      // fragment and cut the address short.
      srt = util::format("srt://%s:%d?streamid=", a.advertise.c_str(),
                         a.srtPort != 0 ? a.srtPort : a.srt->port()) +
            util::queryEscape("#!::r=live/" + enc->stream + ",m=publish");
    }
    if (a.rtmp) {
      rtmpUrl = util::format("rtmp://%s:%d/live", a.advertise.c_str(), a.rtmp->port());
      rtmpKey = enc->rtmpKey;
    }
    // Depends on which ingests devsite was started with, not on whether the control route has them
    // switched on.
    const bool usable = a.srt != nullptr || a.rtmp != nullptr;
    util::JsonWriter w;
    w.beginObject()
        .key("name")
        .value(enc->name.empty() ? enc->stream : enc->name)
        .key("usable")
        .value(usable)
        .key("message")
        .value(usable ? "" : "this site takes no streams at the moment")
        .key("srt")
        .value(srt)
        .key("rtmp_url")
        .value(rtmpUrl)
        .key("rtmp_key")
        .value(rtmpKey)
        .key("passphrase")
        .value(a.srt != nullptr ? enc->passphrase : "")
        .key("watch")
        .value(util::format("http://%s:%d/watch/%s", a.advertise.c_str(), a.httpPort, enc->stream.c_str()))
        .endObject();
    answerJson(res, 200, w);
  });

  s.Post("/api/encoder/status", [this](const httplib::Request& req, httplib::Response& res) {
    const std::string token = bearer(req);
    auto enc = site_.byToken(token);
    // The status is stored only for a known token; if storing it fails, the answer is the same
    // 401.
    if (!enc || !site_.setStatus(token, field(req, "status"))) {
      answerError(res, 401, "this encoder is not paired with the site");
      return;
    }
    const Meter::Reading r = site_.meter().read(enc->stream);
    // The bitrate is rounded to one decimal: 2345.678 becomes 23457 tenths, then 2345.7. Viewers
    // are reported as 0 unless the stream is live.
    util::JsonWriter w;
    w.beginObject()
        .key("live")
        .value(r.live)
        .key("kbps")
        .value(static_cast<double>(std::llround(r.kbps * 10)) / 10)
        .key("viewers")
        .value(r.live ? site_.viewers() : std::int64_t{0})
        .endObject();
    answerJson(res, 200, w);
  });

  s.Get("/", [this](const httplib::Request&, httplib::Response& res) {
    std::string page = util::format(kPageHead, "devsite");
    page += "<h1>devsite</h1><p>Pairing code</p><p><code>" + html(site_.code()) + "</code></p>";
    page += util::format(
        "<p>Site address for the encoder: <b>http://%s:%d</b></p><table><tr><th>encoder</th>"
        "<th>stream</th><th>received</th><th>status</th></tr>",
        html(addresses_.advertise).c_str(), addresses_.httpPort);
    // Names and statuses are text the encoders sent, so they are escaped before they enter the
    // page.
    for (const auto& e : site_.encoders()) {
      const Meter::Reading r = site_.meter().read(e.stream);
      page += "<tr><td>" + html(e.name) + "</td><td><a href=\"/watch/" + html(e.stream) + "\">" +
              html(e.stream) + "</a></td><td" + (r.live ? " class=\"live\">" : ">") +
              (r.live ? util::format("live, %.0f kbps", r.kbps) : std::string("not live")) + "</td><td>" +
              html(e.status) + "</td></tr>";
    }
    page += "</table></body></html>";
    res.set_content(page, "text/html; charset=utf-8");
  });

  // The pattern has no underscore, so an extra stream such as "cam_2" gets no page of its own; it
  // appears on the page of "cam".
  s.Get(R"(/watch/([a-z0-9-]+))", [this](const httplib::Request& req, httplib::Response& res) {
    const std::string stream = req.matches[1];
    std::optional<Encoder> enc;
    for (const auto& e : site_.encoders()) {
      if (e.stream == stream) enc = e;
    }
    if (!enc) {
      res.status = 404;
      res.set_content("no such stream\n", "text/plain; charset=utf-8");
      return;
    }
    std::string page = util::format(kPageHead, html(stream).c_str());
    page += "<h1>" + html(enc->name) + "</h1>";
    for (const auto& r : site_.recordings()) {
      // Takes the stream itself and its extras: for "cam" that is "cam" and "cam_2", but not
      // "cam2".
      if (r.stream != stream && !util::startsWith(r.stream, stream + "_")) continue;
      if (!r.open) continue;
      const Meter::Reading m = site_.meter().read(r.stream);
      // An open recording shows as waiting once no bytes have arrived for Meter::kLiveGap.
      page += util::format("<p><span class=\"live\">%s</span> %s over %s, %.0f kbps, into %s</p>",
                           m.live ? "LIVE" : "waiting", html(r.stream).c_str(), r.transport.c_str(), m.kbps,
                           html(r.path).c_str());
    }
    page += "<p>Encoder says: " + html(enc->status) + "</p></body></html>";
    res.set_content(page, "text/html; charset=utf-8");
  });

  // nginx asks before each publish; the answer renames the stream to the
  // recording's name, or refuses it.
  s.Post(hookPath() + "/publish", [this](const httplib::Request& req, httplib::Response& res) {
    // Without an RTMP ingest, for a call other than publish, or for a key that is not admitted,
    // the name stays empty and nginx gets 403.
    const std::string name = (rtmp_ != nullptr && field(req, "call") == "publish")
                                 ? rtmp_->publish(field(req, "name"), field(req, "clientid"))
                                 : "";
    if (name.empty()) {
      res.status = 403;
      return;
    }
    res.status = 302;
    // The bare recording name and not a URL; nginx takes it as the new stream name.
    res.set_header("Location", name);
  });
  s.Post(hookPath() + "/done", [this](const httplib::Request& req, httplib::Response&) {
    // The client id is the one publish() stored, which is how the end of a stream finds its entry.
    if (rtmp_ != nullptr) rtmp_->done(field(req, "clientid"));
  });

  s.Get("/devsite/state", [this](const httplib::Request& req, httplib::Response& res) {
    if (!local(req)) {
      res.status = 403;
      return;
    }
    util::JsonWriter w;
    w.beginObject()
        .key("code")
        .value(site_.code())
        .key("refuse_tokens")
        .value(site_.refuseTokens())
        .key("ingest")
        .value(control_ != nullptr && control_->ingestOn())
        .key("encoders")
        .beginArray();
    for (const auto& e : site_.encoders()) {
      const Meter::Reading r = site_.meter().read(e.stream);
      w.beginObject()
          .key("name")
          .value(e.name)
          .key("stream")
          .value(e.stream)
          .key("status")
          .value(e.status)
          .key("live")
          .value(r.live)
          .key("kbps")
          .value(r.kbps)
          .endObject();
    }
    w.endArray().key("recordings").beginArray();
    for (const auto& r : site_.recordings()) {
      // The meter counts by stream, not by recording. A closed recording therefore reports 0 kbps
      // below, as the reading may belong to a newer recording of the same stream, while bytes is
      // the size of its own file.
      const Meter::Reading m = site_.meter().read(r.stream);
      w.beginObject()
          .key("stream")
          .value(r.stream)
          .key("path")
          .value(r.path)
          .key("transport")
          .value(r.transport)
          .key("open")
          .value(r.open)
          .key("bytes")
          .value(static_cast<std::int64_t>(fileSize(r.path)))
          .key("kbps")
          .value(r.open ? m.kbps : 0.0)
          .endObject();
    }
    w.endArray().endObject();
    answerJson(res, 200, w);
  });

  s.Post("/devsite/refuse", [this](const httplib::Request& req, httplib::Response& res) {
    if (!local(req)) {
      res.status = 403;
      return;
    }
    // Anything but "1", a missing field included, switches refusing off.
    const bool on = field(req, "on") == "1";
    site_.setRefuseTokens(on);
    // Streams admitted earlier run on by themselves, so they are dropped here. The flag is set
    // first, so an encoder that reconnects at once already meets the refusal.
    if (on && control_ != nullptr) control_->dropStreams();
    util::JsonWriter w;
    w.beginObject().key("refuse_tokens").value(site_.refuseTokens()).endObject();
    answerJson(res, 200, w);
  });

  s.Post("/devsite/ingest", [this](const httplib::Request& req, httplib::Response& res) {
    if (!local(req)) {
      res.status = 403;
      return;
    }
    if (control_ == nullptr) {
      answerError(res, 400, "no ingest to switch");
      return;
    }
    // Returns when the switch is complete, so the answer can take some seconds while nginx starts
    // or ends. A failed start comes back as 500 with its sentence.
    if (auto err = control_->setIngest(field(req, "on") == "1")) {
      answerError(res, 500, err->text);
      return;
    }
    util::JsonWriter w;
    w.beginObject().key("ingest").value(control_->ingestOn()).endObject();
    answerJson(res, 200, w);
  });
}

}  // namespace devsite
