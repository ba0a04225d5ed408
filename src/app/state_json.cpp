/*
 * Writes a State as one JSON object, its keys in a fixed order. stateJson writes the plain fields
 * itself and passes its writer to a helper for each nested part. The caller writes the key first
 * and the helper then adds exactly one value, so a part that is absent keeps its key and reads as
 * null.
 */
#include <filesystem>

#include "app/app.h"
#include "util/json.h"

namespace app {

namespace {

// Writes an array of id and name pairs; the listing number stays out, and an empty list gives an
// empty array.
void writeDevices(util::JsonWriter& w, const std::vector<app::Device>& list) {
  w.beginArray();
  for (const auto& d : list) {
    w.beginObject();
    w.key("id").value(d.ID);
    w.key("name").value(d.Name);
    w.endObject();
  }
  w.endArray();
}

// A backup file's object; "problem" only for the file being written.
void writeBackupFile(util::JsonWriter& w, const std::optional<BackupFileState>& f, bool withProblem) {
  if (!f) {
    w.null();
    return;
  }
  w.beginObject();
  // The last component of the path, so "/v/brenvola/a.ts" gives "a.ts"; the full path follows
  // under its own key.
  w.key("file").value(std::filesystem::path(f->Path).filename().string());
  w.key("path").value(f->Path);
  w.key("bytes").value(f->Bytes);
  w.key("seconds").value(f->Seconds);
  // Without the flag the key is missing altogether, not empty.
  if (withProblem) w.key("problem").value(f->Problem);
  w.endObject();
}

// The connection's figures, or null while nothing is sent.
void writeNetwork(util::JsonWriter& w, const std::optional<NetworkState>& network) {
  if (!network) {
    w.null();
    return;
  }
  const NetworkState& n = *network;
  w.beginObject();
  w.key("health").value(n.health);
  w.key("rtt_ms").value(n.rttMs);
  w.key("send_kbps").value(n.sendKbps);
  w.key("stream_kbps").value(n.streamKbps);
  w.key("through_kbps").value(n.throughKbps);
  w.key("retransmitted").value(n.retransmittedPercent);
  // The casts give the writer one integer type for these counters, whatever type the fields have.
  w.key("dropped_late").value(static_cast<std::int64_t>(n.droppedLate));
  w.key("buffer_ms").value(static_cast<std::int64_t>(n.bufferMs));
  w.key("backlog_bytes").value(static_cast<std::int64_t>(n.backlogBytes));
  w.key("dropped_copy").value(static_cast<std::int64_t>(n.droppedCopy));
  w.key("lost").value(n.lostPercent);
  w.endObject();
}

// The rendition being sent, or null while nothing is sent.
void writeSending(util::JsonWriter& w, const std::optional<SendingState>& sending) {
  if (!sending) {
    w.null();
    return;
  }
  w.beginObject();
  w.key("size").value(sending->Size);
  w.key("kbps").value(sending->Kbps);
  w.key("lower").value(sending->Lower);
  w.endObject();
}

}  // namespace

std::string stateJson(const State& s) {
  util::JsonWriter w;
  w.beginObject();
  w.key("version").value(s.Version);
  w.key("paired").value(s.Paired);
  w.key("name").value(s.Name);
  w.key("server").value(s.Server);
  w.key("watch").value(s.Watch);
  w.key("ffmpeg").value(s.FFmpeg);
  w.key("transport").value(s.Transport);
  w.key("devices").beginObject();
  static const app::Devices kNone;
  // With no device lists set, the shared empty pair stands in, so "devices" still holds both
  // "video" and "audio" as arrays and a reader needs no null check there.
  const app::Devices& d = s.Devices ? *s.Devices : kNone;
  w.key("video");
  writeDevices(w, d.Video);
  w.key("audio");
  writeDevices(w, d.Audio);
  w.endObject();
  w.key("cam").value(s.Cam);
  w.key("mic").value(s.Mic);
  w.key("quality").value(s.Quality);
  w.key("backup").value(s.Backup);
  w.key("extra").value(s.Extra);
  w.key("backup_dir").value(s.BackupDir);
  w.key("mode").value(toText(s.Mode));
  // Phase::None gives an empty text, so without a run this reads "" and not null.
  w.key("phase").value(toText(s.Phase));
  w.key("message").value(s.Message);
  w.key("fps").value(s.FPS);
  w.key("kbps").value(s.Kbps);
  w.key("dropped").value(s.Dropped);
  w.key("uptime").value(s.Uptime);
  w.key("level").value(s.Level);
  w.key("has_frame").value(s.HasFrame);
  w.key("viewers").value(s.Viewers);
  w.key("server_live").value(s.ServerLive);
  w.key("platform").value(util::toText(s.Platform));
  w.key("network");
  writeNetwork(w, s.Network);
  w.key("recording");
  // Both files go through the same helper; only the recording under way carries "problem", the
  // saved one does not.
  writeBackupFile(w, s.Recording, true);
  w.key("saved");
  writeBackupFile(w, s.Saved, false);
  w.key("retry_in").value(s.RetryIn);
  w.key("tries").value(s.Tries);
  w.key("adapt").value(s.Adapt);
  w.key("sending");
  writeSending(w, s.Sending);
  w.key("plain_site").value(s.PlainSite);
  w.key("unencrypted").value(s.Unencrypted);
  w.endObject();
  return w.str();
}

}  // namespace app
