// The sshd log codec (domain "ssh"): lines carrying the syslog prefix of an
// sshd message are taken apart into month, day, time, host and pid, and the
// message is matched against the "<*>" templates of an optional template
// file. Twelve streams carry the parts; the template texts travel in a stream
// of their own, so decoding needs nothing but the streams.
//
// Text model: input bytes are ISO-8859-1 text, one char per byte, so every
// byte value passes through unchanged. Lines are the pieces between line
// feeds; whether the input ended with a line feed is recorded.
//
// Streams, in this order (a "joined" stream has one 0x0A between entries and
// none after the last):
//   meta          varint line count n, then 1 if the text ended with "\n" else 0
//   templates     the template texts joined
//   flags         one byte per line: 0 verbatim, 1 raw message, 2 templated
//   months days times hosts
//                 the prefix fields of every structured (flag 1 or 2) line, joined
//   pids          varint pid of every structured line, concatenated
//   template_ids  varint template index of every templated line, concatenated
//   vars          per templated line its slot texts joined by NUL; entries joined
//   rawmsgs       message of every raw-message line, joined
//   verbatim      every verbatim line, joined
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "codecs/keystone/keystone.h"
#include "common/bytes.h"
#include "common/codec.h"
#include "common/settings.h"
#include "common/sink.h"

namespace authtrail {

using vq9::Bytes;
using vq9::BytesView;
using vq9::StreamMap;

// The unsigned varint reader shared by every module.
using keystone::decode_varint;

// The syslog sshd prefix, matched against a whole line. `match_prefix` is the
// matcher; this text documents exactly what it accepts (\d is 0-9 only, \S is
// any char outside the whitespace set 0x09-0x0D, 0x1C-0x1F, 0x20, 0x85, 0xA0).
inline constexpr std::string_view PREFIX_RE =
    R"(^([A-Z][a-z]{2}) ([ \d]\d) (\d\d:\d\d:\d\d) (\S+) sshd\[(\d+)\]: (.*)$)";

// The six groups of PREFIX_RE, borrowed from the matched line.
struct Prefix {
  std::string_view month, day, time, host, pid, message;
};
std::optional<Prefix> match_prefix(std::string_view line);

// A template text cut at every "<*>" into its literal parts p0 .. pk (k slots).
class TemplatePattern {
 public:
  TemplatePattern() = default;
  explicit TemplatePattern(std::string_view text);

  size_t slot_count() const { return parts_.size() - 1; }
  const std::vector<std::string>& parts() const { return parts_; }

  // Whole-message match: literal parts exact and in order, every slot one or
  // more chars, slots assigned left to right each as short as the rest of the
  // match allows (the answer a backtracking "(.+?)" search gives). On success
  // `slots` holds views into `msg`. Time O(len(msg) x len(template)).
  bool match(std::string_view msg, std::vector<std::string_view>& slots) const;

 private:
  std::vector<std::string> parts_{std::string()};
};

struct Template {
  std::string text;  // ISO-8859-1
  TemplatePattern pattern;
};

// Reads the template file: UTF-8 comma-separated values (double-quoted fields,
// doubled quotes, CR LF / CR / LF line ends). A record with at least two fields
// whose first field begins with "E" gives the template text of its second
// field, stripped of white space. Records whose text holds a line feed or a
// char above U+00FF are left out: the first cannot travel in the line-feed
// separated "templates" stream and the second cannot match ISO-8859-1 lines.
// Throws vq9::FileError when unreadable, std::invalid_argument when not UTF-8.
std::vector<Template> load_templates(const std::string& csv_path);
// The same from the file's contents.
std::vector<Template> parse_templates(std::string_view csv_text);
// The records of comma-separated text, read the way load_templates reads them.
std::vector<std::vector<std::string>> parse_csv(std::string_view text);

struct TemplateMatch {
  size_t index = 0;
  std::vector<std::string> vars;
};

// Helpers the two log codecs share.
struct SplitText {
  std::vector<std::string_view> lines;
  bool trailing_nl = false;
};
// Cuts text at every line feed; a final line feed sets the flag and ends the
// last line (so "" is one empty line without the flag).
SplitText split_text(BytesView text);
// Keeps the first `max_lines` lines; a negative count drops that many from the end.
void keep_first_lines(std::vector<std::string_view>& lines, int64_t max_lines);
// The lines joined by line feeds, plus one when `trailing_nl`.
Bytes join_lines(const std::vector<std::string_view>& lines, bool trailing_nl);
// The whole-file encode of a line codec: the file at `path` split into lines,
// cut to the first `max_lines` when given, coded by `encode_views`; the
// result's data is the file itself, or the kept lines joined when some were
// cut.
vq9::EncodeResult encode_file_lines(
    const std::string& path, std::optional<int64_t> max_lines,
    const std::function<vq9::LinesResult(const std::vector<std::string_view>&, bool)>& encode_views);
// Views of `lines`; a line that holds a line feed is a std::invalid_argument.
std::vector<std::string_view> line_views(const std::vector<std::string>& lines);

// Reads the entries of a line-feed-joined stream in order; an empty stream
// holds one empty entry. next() throws std::out_of_range naming the stream
// once the entries are used up.
class EntryReader {
 public:
  EntryReader(BytesView data, const char* name) : data_(data), name_(name) {}
  std::string_view next();
  bool exhausted() const { return done_; }

 private:
  BytesView data_;
  size_t pos_ = 0;
  bool done_ = false;
  const char* name_;
};

// EntryReader over a stream handed over in pieces (`feed` sets the next one
// and returns false at the end): the same entries, each valid until the
// next is read.
class FedEntryReader {
 public:
  FedEntryReader(const std::function<bool(Bytes&)>& feed, const char* name) : feed_(feed), name_(name) {}
  std::string_view next();
  bool exhausted() const { return done_; }

 private:
  bool pull();

  const std::function<bool(Bytes&)>& feed_;
  const char* name_;
  Bytes buf_;
  size_t pos_ = 0;
  bool ended_ = false, done_ = false;
};

// Largest output a decode builds (the back-end's decode ceiling, 16 GiB).
inline constexpr uint64_t MAX_DECODED_SIZE = 17179869184ULL;

class Authtrail : public vq9::Codec {
 public:
  // With a non-empty path the templates come from that file, else there are none.
  explicit Authtrail(const std::optional<std::string>& template_csv = std::nullopt);

  // Loaded templates with their patterns, in file order.
  std::vector<Template> templates;
  // Template texts by index; decode replaces them with the stream's texts.
  std::vector<std::string> template_strs;

  // The first template, in file order, that matches `msg` and whose slot
  // texts survive the NUL-joined "vars" entry; nothing when none does.
  std::optional<TemplateMatch> match_template(std::string_view msg) const;
  // Template `tindex` of template_strs with its slots filled from `vars`:
  // p0, then var j and p j while both exist. Throws std::out_of_range for a
  // bad index.
  std::string fill_template(size_t tindex, const std::vector<std::string>& vars) const;

  vq9::EncodeResult encode(const std::string& input_path, std::optional<int64_t> max_lines = std::nullopt) override;
  bool has_encode_lines() const override { return true; }
  // Lines must not hold a line feed (std::invalid_argument otherwise).
  vq9::LinesResult encode_lines(const std::vector<std::string>& lines, bool trailing_nl) override;
  // The same over borrowed lines; the caller guarantees they hold no line feed.
  vq9::LinesResult encode_line_views(const std::vector<std::string_view>& lines, bool trailing_nl) const;
  // Rebuilds the bytes. Malformed streams raise std::invalid_argument (bad
  // varints, oversized output) or std::out_of_range (missing stream, a list
  // or the flags running out, template index beyond the list).
  Bytes decode(const StreamMap& streams) override;
  void decode_to(const StreamMap& streams, const std::function<void(Bytes&&)>& emit) override;
  // The free-text messages ("rawmsgs"), most of a file without templates,
  // are read once, front to back: they can come in pieces as they are
  // decompressed while the lines are built.
  std::string fed_stream() const override { return "rawmsgs"; }
  void decode_fed(const StreamMap& streams, const std::function<bool(Bytes&)>& feed,
                  const std::function<void(Bytes&&)>& emit) override;

 private:
  // Hands the output to `emit` whenever it reaches `piece` bytes at a line
  // end, and what remains (possibly nothing) at the end: once in all for an
  // unbounded piece. The messages are read from `rawmsgs`.
  template <class MessageReader>
  void decode_pieces(const StreamMap& streams, MessageReader& rawmsgs, size_t piece,
                     const std::function<void(Bytes&&)>& emit);
};

// ---------------------------------------------------- benchmark blob and run
//
// The benchmark blob of the generic log codec (linetide::serialize) with the
// twelve streams always in STREAM_NAMES order, so its count byte is 12, and
// ASCII names.

inline constexpr std::string_view STREAM_NAMES[] = {"meta",         "templates", "flags",   "months",
                                                    "days",         "times",     "hosts",   "pids",
                                                    "template_ids", "vars",      "rawmsgs", "verbatim"};

struct BlobSize {
  std::string name;
  uint64_t raw = 0;
  uint64_t payload = 0;
};

struct Serialized {
  Bytes blob;
  std::vector<BlobSize> sizes;  // STREAM_NAMES order
};

// std::out_of_range when a stream of STREAM_NAMES is missing; other entries
// of the map are not written.
Serialized serialize(const StreamMap& streams, int preset = vq9::DEFAULT_PRESET);
// Any blob of the layout, in blob order; a name that is not ASCII is refused
// (std::invalid_argument), the rest as linetide::deserialize.
StreamMap deserialize(BytesView blob, uint64_t max_stream = MAX_DECODED_SIZE);

struct RunResult {
  bool lossless = false;
  uint64_t blob_size = 0;
  uint64_t lzma_size = 0;  // the whole file as one .xz stream at the same preset
};

// Encodes the file with the templates of `template_csv` (empty: none), packs
// the streams into a blob, reads it back, decodes it with a fresh codec,
// compares with the file and reports to `sink`. Errors come before
// the first report line.
RunResult run(const std::string& input_path, const std::string& template_csv, int preset, vq9::Sink& sink);

// The mismatch rows of the report: the first differing byte with 40 bytes of
// each side from there (no such row when one is a prefix of the other), then
// both lengths.
void print_first_diff(std::ostream& out, BytesView input, BytesView decoded);

// The program: [LOG [TEMPLATE_CSV [PRESET]]] with the defaults
// "data_sets/SSH.log", "data_sets/OpenSSH_2k.log_templates.csv" and 9.
// Returns 0 when the round trip is exact, 2 when it is not, 1 on bad
// arguments or an error (reported on `err`). `run_fn` stands for run().
using RunFn = RunResult (*)(const std::string&, const std::string&, int, vq9::Sink&);
int main_entry(int argc, char** argv, std::ostream& out, std::ostream& err, RunFn run_fn = &run);

}  // namespace authtrail
