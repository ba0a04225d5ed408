// The preview pictures: FFmpeg's multipart JPEG stream into App::frame.

#include "engine/preview.h"

#include <cstddef>
#include <memory>
#include <string>

#include "app/app.h"
#include "util/fd_reader.h"
#include "util/text.h"

namespace engine {

namespace {

constexpr std::size_t kPreviewBuffer = 256 * 1024;
constexpr std::size_t kMaxHeaderLine = 256 * 1024;
constexpr long long kMaxPicture = 4 * 1024 * 1024;

}  // namespace

void readPreview(const RunHandle& run, int fd) {
  util::FdReader reader(fd, kPreviewBuffer);
  std::string line;
  for (;;) {
    long long expected = -1;
    for (;;) {
      const auto outcome = reader.readLine(line, kMaxHeaderLine, false);
      if (outcome != util::FdReader::Outcome::Ok) {
        // FFmpeg stalls when nobody reads its output: whatever is left is
        // read and thrown away.
        if (outcome == util::FdReader::Outcome::TooLong) reader.drain();
        return;
      }
      const std::string_view t = util::trimUnicodeSpace(line);
      const size_t colon = t.find(':');
      if (colon != std::string_view::npos && util::toLower(t.substr(0, colon)) == "content-length") {
        long long n = 0;
        expected = util::parseInt64(util::trimUnicodeSpace(t.substr(colon + 1)), &n) ? n : 0;
      }
      if (t.empty() && expected >= 0) break;
    }
    if (expected < 1 || expected > kMaxPicture) {
      reader.drain();
      return;
    }
    std::string picture;
    if (reader.readExact(picture, static_cast<std::size_t>(expected)) != util::FdReader::Outcome::Ok) {
      reader.drain();
      return;
    }
    app::Picture stored = std::make_shared<const std::string>(std::move(picture));
    {
      CurrentRun l(run);
      if (l) run.app.frame.swap(stored);
    }
    // `stored` now holds the replaced picture, freed here outside the lock.
  }
}

}  // namespace engine
