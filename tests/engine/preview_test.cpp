// The preview reader on a pipe: header blocks, lengths, cut pictures, and
// that a reader that ends early still reads its input to the end.

#include "engine/preview.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <thread>

#include "support/engine_fixture.h"

namespace {

using engine_test::EngineFixture;

// Writes `data` into a pipe from a thread of its own and runs the reader on
// the other end; true when the writer got rid of everything (the reader read
// the stream to its end).
bool feed(app::App& a, std::uint64_t run, const std::string& data) {
  std::signal(SIGPIPE, SIG_IGN);  // a reader that stops early shows as a failed write
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  bool allWritten = false;
  std::thread writer([&] {
    size_t off = 0;
    while (off < data.size()) {
      const ssize_t n = ::write(fds[1], data.data() + off, data.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    allWritten = off == data.size();
    ::close(fds[1]);
  });
  engine::readPreview(engine::RunHandle(a, run), fds[0]);
  // The reader has returned; anything still unwritten would now fail.
  ::close(fds[0]);
  writer.join();
  return allWritten;
}

std::optional<std::string> frameOf(app::App& a) {
  util::MutexLock l(a.mu);
  if (!a.frame) return std::nullopt;
  return *a.frame;
}

std::string part(const std::string& picture) {
  return "--ffmpeg\r\nContent-type: image/jpeg\r\nContent-length: " + std::to_string(picture.size()) +
         "\r\n\r\n" + picture + "\r\n";
}

TEST(PreviewTasks, TableOfStreams) {
  const struct {
    const char* name;
    std::string stream;
    std::optional<std::string> frame;
  } cases[] = {
      {"one part", "Content-length: 5\r\n\r\nABCDE", "ABCDE"},
      {"multipart as FFmpeg writes it", part("first") + part("second!"), "second!"},
      {"capitals", "CONTENT-LENGTH: 3\n\nabc", "abc"},
      {"small letters", "content-length:3\n\nabc", "abc"},
      {"blank before the colon is no length header", "Content-length : 3\n\nabc\n", std::nullopt},
      {"blank lines before the header", "\r\n\n\r\nContent-length: 3\r\n\r\nabc", "abc"},
      {"zero ends the reader", part("abc") + "Content-length: 0\r\n\r\n" + part("xyz"), "abc"},
      {"not a number counts as zero", part("abc") + "Content-length: many\r\n\r\n" + part("xyz"), "abc"},
      {"not a number replaced by a later header", "Content-length: many\nContent-length: 3\n\nxyz", "xyz"},
      {"negative counts as no length", "Content-length: -5\n\nContent-length: 3\n\nxyz", "xyz"},
      {"two headers, the later decides", "Content-length: 9\nContent-length: 3\n\nxyzEXTRA\n", "xyz"},
      {"cut picture dropped", part("abc") + "Content-length: 10\r\n\r\nshort", "abc"},
      {"stream ends inside a header", part("abc") + "Content-len", "abc"},
      {"empty stream", "", std::nullopt},
  };
  for (const auto& c : cases) {
    EngineFixture fx;
    {
      util::MutexLock l(fx.app->mu);
      fx.app->runId = 1;
    }
    EXPECT_TRUE(feed(*fx.app, 1, c.stream)) << c.name;
    EXPECT_EQ(frameOf(*fx.app), c.frame) << c.name;
  }
}

TEST(PreviewTasks, LengthLimitsAndDrainAfterEndingEarly) {
  EngineFixture fx;
  {
    util::MutexLock l(fx.app->mu);
    fx.app->runId = 1;
  }
  const std::string biggest(4'194'304, '\xAB');
  ASSERT_TRUE(feed(*fx.app, 1, part(biggest)));
  auto got = frameOf(*fx.app);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, biggest);

  // One byte more ends the reader; the 8 MiB behind it are still read and
  // thrown away, so a writer like FFmpeg is never left stalled.
  const std::string junk(8 * 1024 * 1024, 'j');
  EXPECT_TRUE(feed(*fx.app, 1, part("abc") + "Content-length: 4194305\r\n\r\n" + junk + part("xyz")));
  EXPECT_EQ(frameOf(*fx.app), "abc");

  // A header line of megabytes ends the reader too, and the rest is read.
  EXPECT_TRUE(feed(*fx.app, 1, part("def") + std::string(3 * 1024 * 1024, 'h') + "\n" + part("xyz")));
  EXPECT_EQ(frameOf(*fx.app), "def");
}

TEST(PreviewTasks, PictureIsAnOwnBufferAndOldReferencesStayValid) {
  EngineFixture fx;
  {
    util::MutexLock l(fx.app->mu);
    fx.app->runId = 1;
  }
  ASSERT_TRUE(feed(*fx.app, 1, part("one")));
  app::Picture held;
  {
    util::MutexLock l(fx.app->mu);
    held = fx.app->frame;
  }
  ASSERT_TRUE(feed(*fx.app, 1, part("two")));
  EXPECT_EQ(*held, "one");
  EXPECT_EQ(frameOf(*fx.app), "two");
}

TEST(PreviewTasks, AReaderOfAnEndedRunStoresNothing) {
  EngineFixture fx;
  {
    util::MutexLock l(fx.app->mu);
    fx.app->runId = 2;
  }
  EXPECT_TRUE(feed(*fx.app, 1, part("late")));
  EXPECT_EQ(frameOf(*fx.app), std::nullopt);
}

}  // namespace
