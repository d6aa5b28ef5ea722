#include "common/sink.h"

#include <gtest/gtest.h>

#include <string>

namespace vq9 {
namespace {

// Counts flushes besides keeping the text.
struct CountingSink final : Sink {
  TextSink kept;
  int flushes = 0;
  void line(std::string_view t) override { kept.line(t); }
  void note(std::string_view t) override { kept.note(t); }
  void flush() override { ++flushes; }
};

TEST(SinkStream, CutsWrittenTextIntoLines) {
  struct Case {
    std::string written;
    std::string lines;  // what the sink keeps: each line with "\n"
  } cases[] = {
      {"", ""},
      {"one\n", "one\n"},
      {"\n\n", "\n\n"},
      {"a\nb", "a\nb\n"},  // an unfinished last line goes out at the end
      {"x = 1, y = 2\nz\n", "x = 1, y = 2\nz\n"},
  };
  for (const Case& c : cases) {
    CountingSink sink;
    {
      SinkStream out(sink);
      for (char ch : c.written) out << ch;  // one character at a time
    }
    EXPECT_EQ(sink.kept.text, c.lines) << c.written;
    CountingSink whole;
    { SinkStream(whole) << c.written; }
    EXPECT_EQ(whole.kept.text, c.lines) << c.written;
  }
}

TEST(SinkStream, EndlReachesTheSinksFlush) {
  CountingSink sink;
  SinkStream out(sink);
  out << "done" << std::endl;
  EXPECT_EQ(sink.kept.text, "done\n");
  EXPECT_EQ(sink.flushes, 1);
}

}  // namespace
}  // namespace vq9
