// The multipart preview stream: a stored picture is never longer than 4 MiB,
// never partial (it has exactly the length its part announced), and its bytes
// are bytes of the stream.

#include <sys/mman.h>
#include <unistd.h>

#include <memory>

#include "app/app.h"
#include "engine/preview.h"
#include "fuzz_check.h"
#include "util/text.h"

namespace {

// True when some header line of `text` announces a Content-Length of `n`.
bool announced(std::string_view text, std::size_t n) {
  const std::string lower = util::toLower(text);
  std::size_t at = 0;
  while ((at = lower.find("content-length", at)) != std::string::npos) {
    at += 14;
    std::size_t i = lower.find(':', at);
    if (i == std::string::npos) break;
    const std::size_t eol = lower.find('\n', i);
    const std::string_view value = util::trimUnicodeSpace(
        std::string_view(lower).substr(i + 1, eol == std::string::npos ? std::string::npos : eol - i - 1));
    long long v = 0;
    if (util::parseInt64(value, &v) && v == static_cast<long long>(n)) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const int fd = ::memfd_create("preview", MFD_CLOEXEC);
  if (fd < 0) return 0;
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::lseek(fd, 0, SEEK_SET);

  auto a = std::make_shared<app::App>();
  {
    util::MutexLock l(a->mu);
    a->runId = 7;
  }
  engine::readPreview(engine::RunHandle(*a, 7), fd);
  ::close(fd);

  app::Picture frame;
  {
    util::MutexLock l(a->mu);
    frame = a->frame;
  }
  if (frame) {
    const std::string_view text = fuzz::asText(data, size);
    FUZZ_CHECK(!frame->empty());
    FUZZ_CHECK(frame->size() <= 4u * 1024 * 1024);
    FUZZ_CHECK(text.find(*frame) != std::string_view::npos);
    FUZZ_CHECK(announced(text, frame->size()));
  }

  // A reader of a run that is no longer current stores nothing.
  const int fd2 = ::memfd_create("preview2", MFD_CLOEXEC);
  if (fd2 < 0) return 0;
  if (size > 0 && ::write(fd2, data, size) > 0) {
    ::lseek(fd2, 0, SEEK_SET);
    auto b = std::make_shared<app::App>();
    engine::readPreview(engine::RunHandle(*b, 8), fd2);
    util::MutexLock l(b->mu);
    FUZZ_CHECK(b->frame == nullptr);
  }
  ::close(fd2);
  return 0;
}
