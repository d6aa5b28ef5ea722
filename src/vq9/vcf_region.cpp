/*
 * Restores a container to a temporary text file, copies the lines a region keeps into a second one
 * and compresses that as the output. A region text is split once into a chromosome and two digit
 * strings; each record's position is brought to the same normalised form and compared as text, so
 * no position is converted to a machine integer and none can overflow. Each temporary file is
 * closed by its writer before the next step opens it by path.
 */
#include "vq9/vcf_region.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "common/errors.h"
#include "common/files.h"
#include "vq9/pipeline.h"

namespace vq9 {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// White space that an integer text may carry around it.
bool is_space(char c) { return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20); }

// Digits without leading zeros ("0" for zero).
std::string normalise(std::string_view digits) {
  // The last digit is never stripped, so "000" gives "0" and "007" gives "7"; compare relies on
  // this single spelling for each value.
  size_t i = 0;
  while (i + 1 < digits.size() && digits[i] == '0') ++i;
  return std::string(digits.substr(i));
}

// Compares two normalised digit texts as numbers.
int compare(std::string_view a, std::string_view b) {
  // Without leading zeros the longer text is the larger number: "99" against "100" is settled by 2
  // < 3 digits, where byte order would put "99" last.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

struct Integer {
  bool negative = false;
  std::string digits;  // normalised
};

// An integer text: optional sign, digits with single underscores between
// them, white space around; nothing for anything else.
std::optional<Integer> parse_integer(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  Integer v;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    v.negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Needing a digit at both ends rejects a bare sign, a second sign and leading or trailing
  // underscores, and it keeps the look-ahead below inside the text.
  if (s.empty() || !is_digit(s.front()) || !is_digit(s.back())) return std::nullopt;
  std::string digits;
  digits.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (is_digit(s[i])) {
      digits += s[i];
    } else if (s[i] != '_' || !is_digit(s[i + 1])) {  // s ends with a digit, so s[i + 1] exists
      return std::nullopt;
    }
  }
  v.digits = normalise(digits);
  // Zero drops its sign, so keeps does not turn "-0" away as negative.
  if (v.digits == "0") v.negative = false;
  return v;
}

std::string_view digit_run(std::string_view s, size_t& pos) {
  size_t start = pos;
  while (pos < s.size() && is_digit(s[pos])) ++pos;
  return s.substr(start, pos - start);
}

}  // namespace

VcfRegion VcfRegion::parse(std::string_view text) {
  auto bad = [&] { return VQ9Error("bad region '" + std::string(text) + "', expected CHR:START-END"); };
  std::string_view s = text;
  if (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  // The first colon ends the chromosome: in "chr1:0100-200" the digits start at index 5 and the
  // result is "chr1", "100", "200".
  size_t colon = s.find(':');
  if (colon == 0 || colon == std::string_view::npos) throw bad();
  size_t pos = colon + 1;
  std::string_view start = digit_run(s, pos);
  if (start.empty() || pos >= s.size() || s[pos] != '-') throw bad();
  ++pos;
  std::string_view end = digit_run(s, pos);
  if (end.empty() || pos != s.size()) throw bad();
  return VcfRegion{std::string(s.substr(0, colon)), normalise(start), normalise(end)};
}

bool VcfRegion::keeps(std::string_view line, bool& record) const {
  // Cleared first so that header lines and dropped lines report no record; the caller adds this
  // flag to its count.
  record = false;
  if (!line.empty() && line[0] == '#') return true;
  size_t tab = line.find('\t');
  if (tab == std::string_view::npos) return false;
  if (line.substr(0, tab) != chrom) return false;
  size_t tab2 = line.find('\t', tab + 1);
  std::string_view pos_text =
      line.substr(tab + 1, tab2 == std::string_view::npos ? std::string_view::npos : tab2 - tab - 1);
  std::optional<Integer> pos = parse_integer(pos_text);
  if (!pos || pos->negative) return false;
  // Both ends are included. When START is greater than END every position fails one of the two
  // tests, so only header lines are kept.
  if (compare(pos->digits, start) < 0 || compare(pos->digits, end) > 0) return false;
  record = true;
  return true;
}

uint64_t extract_vcf_region(const std::string& input_vq9, const std::string& region, const std::string& out_vq9,
                            Sink& sink, int backend, int preset) {
  refuse_same_file(out_vq9, {input_vq9});
  const VcfRegion want = VcfRegion::parse(region);
  // Only a VCF container (or a raw fallback, which a VCF compress may
  // write) holds VCF text; another codec's content would be cut as if it were.
  if (std::optional<int> id = vq9_codec_id(input_vq9); id && *id != *codec_id("vcf") && *id != RAW_ID) {
    std::optional<std::string> domain = id_domain(*id);
    throw VQ9Error(base_name(input_vq9) + " is not a VCF container (codec " + (domain ? *domain : std::to_string(*id)) +
                   "); region extraction needs a vcf container");
  }

  TempFile source(".vcf");
  source.close();
  TempFile filtered(".vcf");
  decompress(input_vq9, source.path().string(), sink);

  const int fd = ::open(source.path().c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw FileError(errno, source.path().string());
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  uint64_t count = 0;
  Bytes buf, out;
  constexpr size_t PIECE = 1 << 20;
  bool eof = false;
  size_t at = 0;  // start of the first unread line in buf
  while (!eof) {
    // Moves the unfinished line to the front so that the next piece continues it; a line longer
    // than one piece keeps growing the buffer until its line feed arrives.
    buf.erase(0, at);
    at = 0;
    size_t old = buf.size();
    buf.resize(old + PIECE);
    ssize_t got;
    do got = ::read(fd, buf.data() + old, PIECE);
    while (got < 0 && errno == EINTR);
    if (got < 0) throw FileError(errno, source.path().string());
    buf.resize(old + static_cast<size_t>(got));
    eof = got == 0;
    for (;;) {
      size_t nl = buf.find('\n', at);
      // Text without a line feed is held back until the end of input, where it counts as the last
      // line.
      if (nl == Bytes::npos && !(eof && at < buf.size())) break;
      size_t stop = nl == Bytes::npos ? buf.size() : nl + 1;
      std::string_view line(buf.data() + at, (nl == Bytes::npos ? buf.size() : nl) - at);
      bool record;
      if (want.keeps(line, record)) {
        out.append(buf, at, stop - at);
        count += record;
      }
      at = stop;
    }
    if (out.size() >= PIECE || eof) {
      filtered.write(out);
      out.clear();
    }
  }
  filtered.sync_and_close();

  CompressOptions options;
  options.preset = preset;
  options.backend = backend;
  options.delimiter = "\t";
  compress("vcf", filtered.path().string(), out_vq9, options, sink);
  return count;
}

}  // namespace vq9
