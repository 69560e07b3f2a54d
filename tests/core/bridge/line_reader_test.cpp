#include "core/bridge/line_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <thread>

namespace keln::bridge {
namespace {

// Feeds `input` into a pipe from another thread and collects what the reader yields.
std::vector<std::string> readAll(const std::string& input, std::size_t maxBytes = LineReader::defaultMaxBytes) {
  // When reading stops early, the writer's next write must fail with EPIPE, not end the program.
  std::signal(SIGPIPE, SIG_IGN);
  int fds[2];
  EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
  std::jthread writer([&] {
    std::size_t done = 0;
    while (done < input.size()) {
      const ssize_t n = ::write(fds[1], input.data() + done, input.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(fds[1]);
  });
  std::vector<std::string> lines;
  {
    LineReader reader(fds[0], maxBytes);
    while (auto line = reader.next()) lines.push_back(*line);
  }
  ::close(fds[0]);  // unblocks the writer if reading stopped early
  return lines;
}

TEST(LineReader, SplitsOnLineFeedAndDropsOnlyTheCarriageReturnBeforeIt) {
  EXPECT_EQ(readAll("a\nb\r\n\r\nc\rd\n\ne"), (std::vector<std::string>{"a", "b", "", "c\rd", "", "e"}));
  EXPECT_EQ(readAll("last\r"), (std::vector<std::string>{"last"}));
  EXPECT_TRUE(readAll("").empty());
}

TEST(LineReader, ALineFillingTheWholeBufferWithItsLineFeedIsRead) {
  const std::size_t max = LineReader::defaultMaxBytes;
  const std::string fits(max - 1, 'x');
  auto lines = readAll(fits + "\nnext\n");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].size(), max - 1);
  EXPECT_EQ(lines[1], "next");

  const std::string tooLong(max, 'x');
  EXPECT_TRUE(readAll(tooLong + "\nnext\n").empty());
}

TEST(LineReader, LongLinesAfterShortOnesStillCount) {
  // The limit is per line, wherever the line starts in the buffer.
  const std::string input = "short\n" + std::string(100, 'y') + "\n" + std::string(200, 'z') + "\n";
  auto lines = readAll(input, 128);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], std::string(100, 'y'));
}

TEST(LineReader, StopWakesABlockedRead) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  LineReader reader(fds[0]);
  std::jthread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    reader.stop();
  });
  EXPECT_FALSE(reader.next());
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace keln::bridge
