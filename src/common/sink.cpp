/*
 * Sends lines and notes to streams or in-memory strings, and adapts a line sink to a stream
 * buffer. SinkLineBuf collects text in pending_ until a newline completes a line. Call finish
 * last, or an unterminated line stays there.
 */
#include "common/sink.h"

namespace vq9 {

void StreamSink::line(std::string_view text) { out_ << text << '\n'; }

void StreamSink::note(std::string_view text) {
  // Earlier lines come out before the note when both streams share a terminal.
  out_.flush();
  err_ << text << '\n';
  err_.flush();
}

void StreamSink::flush() { out_.flush(); }

void TextSink::line(std::string_view t) {
  text += t;
  text += '\n';
}

void TextSink::note(std::string_view t) {
  notes += t;
  notes += '\n';
}

namespace detail {

SinkLineBuf::int_type SinkLineBuf::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  char ch = traits_type::to_char_type(c);
  xsputn(&ch, 1);
  return c;
}

std::streamsize SinkLineBuf::xsputn(const char* s, std::streamsize n) {
  std::string_view text(s, static_cast<size_t>(n));
  // With "x" pending, "a\nb" sends "xa" and leaves "b".
  for (size_t nl; (nl = text.find('\n')) != std::string_view::npos; text.remove_prefix(nl + 1)) {
    pending_.append(text.substr(0, nl));
    sink_.line(pending_);
    pending_.clear();
  }
  pending_.append(text);
  return n;
}

int SinkLineBuf::sync() {
  sink_.flush();
  return 0;
}

void SinkLineBuf::finish() {
  if (pending_.empty()) return;
  sink_.line(pending_);
  pending_.clear();
  sink_.flush();
}

}  // namespace detail

}  // namespace vq9
