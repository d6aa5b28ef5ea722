// Where a library's report goes. Library code (the pipeline, the query
// pushdown) never writes to the process's standard streams: the caller
// passes a sink, the command line one over standard output and standard
// error, a server or a test one that keeps the text.
#pragma once

#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>

namespace vq9 {

class Sink {
 public:
  virtual ~Sink() = default;
  // One line of the report proper, without its line feed (the command line:
  // standard output).
  virtual void line(std::string_view text) = 0;
  // One diagnostic line beside the report, without its line feed: errors and
  // statistics (the command line: standard error).
  virtual void note(std::string_view text) = 0;
  // The lines so far close a step of the work: a sink that writes to a
  // terminal or a pipe shows them now rather than when its buffer fills.
  virtual void flush() {}
};

// Lines to `out`, notes to `err`; a note flushes `out` first and is flushed
// itself, so the two streams keep their order on one terminal.
class StreamSink final : public Sink {
 public:
  StreamSink(std::ostream& out, std::ostream& err) : out_(out), err_(err) {}
  void line(std::string_view text) override;
  void note(std::string_view text) override;
  void flush() override;

 private:
  std::ostream& out_;
  std::ostream& err_;
};

// Keeps what it is given: each line followed by "\n" in `text`, each note
// followed by "\n" in `notes`.
class TextSink final : public Sink {
 public:
  void line(std::string_view text) override;
  void note(std::string_view text) override;

  std::string text;
  std::string notes;
};

// Drops everything.
class NullSink final : public Sink {
 public:
  void line(std::string_view) override {}
  void note(std::string_view) override {}
};

namespace detail {
// Cuts what is written into lines for a sink; see SinkStream.
class SinkLineBuf final : public std::streambuf {
 public:
  explicit SinkLineBuf(Sink& sink) : sink_(sink) {}
  // Emits an unfinished last line.
  void finish();

 protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  int sync() override;

 private:
  Sink& sink_;
  std::string pending_;
};

struct SinkLineBufHolder {
  explicit SinkLineBufHolder(Sink& sink) : buf(sink) {}
  SinkLineBuf buf;
};
}  // namespace detail

// A stream over a sink, for report code written with `<<`: every complete
// line goes to sink.line(), std::flush and std::endl reach sink.flush(), and
// an unfinished last line goes out when the stream ends.
class SinkStream final : private detail::SinkLineBufHolder, public std::ostream {
 public:
  explicit SinkStream(Sink& sink) : detail::SinkLineBufHolder(sink), std::ostream(&buf) {}
  ~SinkStream() override { buf.finish(); }
};

}  // namespace vq9
