#include "common/sink.h"

namespace vq9 {

void StreamSink::line(std::string_view text) { out_ << text << '\n'; }

void StreamSink::note(std::string_view text) {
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

}  // namespace vq9
