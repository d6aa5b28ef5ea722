/*
 * Turns a video file into a list of equal-sized integer frames, choosing the Y4M or the .npy
 * reader by the path's suffix. The Y4M path reads one header line, derives the sample width and
 * the chroma size from the colour tag, then loops over frames, keeping the luma plane and skipping
 * the rest. The .npy path cuts a three-dimensional array into slices along its first axis. Limits
 * on frame size and total samples are checked before the frames concerned are built. Malformed
 * input is reported as std::invalid_argument through one helper, and an unopenable Y4M file as a
 * FileError.
 */
#include "engines/framewise/input.h"

#include <cerrno>
#include <fstream>
#include <stdexcept>
#include <string_view>

#include "common/files.h"
#include "engines/framewise/npy.h"

namespace framewise {

namespace {

// Being noreturn, it can end a branch or a value-returning lambda without a return statement after
// it.
[[noreturn]] void bad(const std::string& what) { throw std::invalid_argument(what); }

// Header and frame lines are short; a longer one means the input is not Y4M.
constexpr size_t MAX_LINE = 1 << 16;

// Reads up to and including the next newline. False when the input ended first.
bool read_line(std::istream& in, std::string& line) {
  line.clear();
  char c;
  while (in.get(c)) {
    if (c == '\n') return true;
    // Tested before the append, so a line of exactly 65536 characters passes and the next
    // character throws. This bounds memory when a binary file has no newline.
    if (line.size() >= MAX_LINE) bad("Y4M header line too long");
    line.push_back(c);
  }
  // A false return means end of input, not a device error, and any partial text stays in line.
  if (in.bad()) bad("read error in Y4M input");
  return false;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The results are views into s, so its storage must outlive them and stay unchanged. Runs of
// whitespace yield no empty tokens, which lets callers read t[0] unchecked. A carriage return
// counts as whitespace, so a CRLF header also parses.
std::vector<std::string_view> tokens(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_space(s[i])) ++i;
    size_t j = i;
    while (j < s.size() && !is_space(s[j])) ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// An optional sign and decimal digits.
int64_t parse_int(std::string_view token) {
  // Drops the leading tag letter, so the token must not be empty: "W640" gives 640 and "H-2" gives
  // -2, which the caller's range check refuses.
  std::string_view digits = token.substr(1);
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // Twelve digits at most keep the value below 10^12, so the multiplication in the loop cannot
  // overflow. Leading zeros count towards the twelve.
  if (digits.empty() || digits.size() > 12) bad("invalid Y4M header token '" + std::string(token) + "'");
  int64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') bad("invalid Y4M header token '" + std::string(token) + "'");
    v = v * 10 + (c - '0');
  }
  return neg ? -v : v;
}

struct Layout {
  uint64_t bytes_per_sample = 1;
  uint64_t chroma_samples = 0;  // per frame, after the luma plane
};

Layout colour_layout(std::string_view tag, uint64_t w, uint64_t h) {
  struct Base {
    std::string_view name;
    bool mono;
  };
  // The first prefix match wins, so longer names must precede their own prefixes. If "420" came
  // first, "420jpeg" would match it and leave "jpeg" to be refused as a depth.
  static constexpr Base bases[] = {{"420jpeg", false},  {"420paldv", false}, {"420mpeg2", false},
                                   {"444alpha", false}, {"420", false},      {"422", false},
                                   {"411", false},      {"444", false},      {"mono", true}};
  // Declared to return a Layout so that callers can write it as a return statement, although it
  // always throws.
  auto unsupported = [&]() -> Layout { bad("unsupported Y4M colour space 'C" + std::string(tag) + "'"); };
  for (const Base& b : bases) {
    if (tag.substr(0, b.name.size()) != b.name) continue;
    std::string_view depth = tag.substr(b.name.size());
    Layout l;
    if (!depth.empty()) {
      // 9 to 16 bits: "p10" after a chroma layout, "10" after mono.
      if (!b.mono) {
        if (depth[0] != 'p') return unsupported();
        depth.remove_prefix(1);
      }
      if (depth.empty() || depth.size() > 2) return unsupported();
      int bits = 0;
      for (char c : depth) {
        if (c < '0' || c > '9') return unsupported();
        bits = bits * 10 + (c - '0');
      }
      // "420p10" leaves "10" here and takes two bytes per sample, as does "mono16"; "420p8" is
      // accepted and takes one.
      if (bits == 8)
        l.bytes_per_sample = 1;
      else if (bits >= 9 && bits <= 16)
        l.bytes_per_sample = 2;
      else
        return unsupported();
      // The length test separates the plain layouts and "mono", of at most four characters, from
      // the longer names; among those, 444alpha alone may carry a depth.
      if (b.name.size() > 4 && b.name != "444alpha") return unsupported();  // 420jpeg etc. take no depth
    }
    // Subsampled sizes round up, so odd edges still have chroma. A 5 x 3 frame in 420 has w2 = 3
    // and h2 = 2, hence 2 * 3 * 2 = 12 chroma samples; in 411, w4 = 2 gives 2 * 2 * 3 = 12.
    const uint64_t w2 = (w + 1) / 2, h2 = (h + 1) / 2, w4 = (w + 3) / 4;
    if (b.mono)
      l.chroma_samples = 0;
    else if (b.name.starts_with("420"))
      l.chroma_samples = 2 * w2 * h2;
    else if (b.name == "422")
      l.chroma_samples = 2 * w2 * h;
    else if (b.name == "411")
      l.chroma_samples = 2 * w4 * h;
    else if (b.name == "444")
      l.chroma_samples = 2 * w * h;
    else  // 444alpha: two chroma planes and the alpha plane
      l.chroma_samples = 3 * w * h;
    return l;
  }
  return unsupported();
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

Y4mSequence read_y4m(std::istream& in, const InputLimits& limits) {
  std::string header;
  if (!read_line(in, header)) bad("truncated Y4M header");
  // toks and colour point into header, so it must not be reused for frame lines; those go into a
  // separate string.
  std::vector<std::string_view> toks = tokens(header);
  if (toks.empty() || toks[0] != "YUV4MPEG2") bad("not a YUV4MPEG2 stream");
  int64_t w = -1, h = -1;
  bool have_w = false, have_h = false;
  std::string_view colour = "420jpeg";
  // Tokens with other letters are ignored, and a repeated W, H or C replaces the earlier one.
  for (size_t i = 1; i < toks.size(); ++i) {
    std::string_view t = toks[i];
    if (t[0] == 'W') {
      w = parse_int(t);
      have_w = true;
    } else if (t[0] == 'H') {
      h = parse_int(t);
      have_h = true;
    } else if (t[0] == 'C') {
      colour = t.substr(1);
    }
  }
  if (!have_w) bad("Y4M header has no W token");
  if (!have_h) bad("Y4M header has no H token");
  if (w <= 0 || h <= 0) bad("Y4M frame size must be positive");
  const uint64_t uw = static_cast<uint64_t>(w), uh = static_cast<uint64_t>(h);
  // Dividing the limit instead of multiplying the sizes avoids overflow; uh is nonzero after the
  // check above. It must run before luma_samples is computed and the plane buffer allocated.
  if (uw > limits.max_frame_samples / uh) bad("Y4M frame size exceeds the limit");
  const Layout layout = colour_layout(colour, uw, uh);
  const uint64_t luma_samples = uw * uh;
  const uint64_t luma_bytes = luma_samples * layout.bytes_per_sample;

  Y4mSequence seq;
  seq.skipped_per_frame = layout.chroma_samples * layout.bytes_per_sample;
  std::string line;
  std::string plane(luma_bytes, '\0');
  uint64_t total = 0;
  for (size_t k = 0;; ++k) {
    // End of input is normal only at a frame boundary, so it is probed before the frame line is
    // read. A header with no frames gives an empty sequence.
    if (in.peek() == std::char_traits<char>::eof()) {
      if (in.bad()) bad("read error in Y4M input");
      break;
    }
    const std::string where = "Y4M frame " + std::to_string(k);
    if (!read_line(in, line)) bad("truncated " + where);
    // Parameters after "FRAME" are accepted and ignored, but they need a separator: "FRAMES" is
    // refused.
    if (!line.starts_with("FRAME") || (line.size() > 5 && !is_space(line[5]))) bad("bad frame header at " + where);
    in.read(plane.data(), static_cast<std::streamsize>(luma_bytes));
    if (static_cast<uint64_t>(in.gcount()) != luma_bytes) {
      if (in.bad()) bad("read error in Y4M input");
      bad("truncated " + where);
    }
    // total never exceeds the limit, so the subtraction cannot wrap, as adding first could.
    if (luma_samples > limits.max_total_samples - total) bad("Y4M input exceeds the sample limit");
    total += luma_samples;
    Frame f(uh, uw);
    const auto* p = reinterpret_cast<const uint8_t*>(plane.data());
    if (layout.bytes_per_sample == 1) {
      for (uint64_t i = 0; i < luma_samples; ++i) f.data[i] = p[i];
    } else {
      // Samples are stored low byte first: bytes 0x34, 0x12 give 0x1234 = 4660. The unsigned
      // pointer keeps bytes above 127 from turning negative.
      for (uint64_t i = 0; i < luma_samples; ++i) f.data[i] = p[2 * i] | (p[2 * i + 1] << 8);
    }
    seq.frames.push_back(std::move(f));
    // The planes after luma are skipped; the last frame's may be cut short.
    in.ignore(static_cast<std::streamsize>(seq.skipped_per_frame));
    if (in.bad()) bad("read error in Y4M input");
    // Running out of input inside the skipped planes ends the sequence with the current frame
    // kept. If they end exactly at the end of the file, the peek above can stop the loop instead.
    if (in.eof()) break;
  }
  return seq;
}

std::vector<Frame> load_frames(const std::string& path, std::string* note, const InputLimits& limits) {
  if (note) note->clear();
  if (ends_with(path, ".y4m")) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw vq9::FileError(errno, path);
    Y4mSequence seq = read_y4m(in, limits);
    if (note && seq.skipped_per_frame > 0 && !seq.frames.empty()) *note = "luma only; chroma planes not stored";
    // A member of a local is not moved implicitly on return, so without std::move every frame
    // would be copied.
    return std::move(seq.frames);
  }
  const Bytes file = vq9::read_file(path);
  NpyArray arr = read_npy(file, limits.max_total_samples);
  if (arr.shape.size() != 3) bad("expect .y4m or a 3-D .npy (frames x H x W)");
  const uint64_t n = arr.shape[0], h = arr.shape[1], w = arr.shape[2];
  std::vector<Frame> frames;
  frames.reserve(n);
  const uint64_t per = h * w;  // the element count is bounded, and so is this when n > 0
  for (uint64_t i = 0; i < n; ++i) {
    // Frame i takes values i * per up to (i + 1) * per, which relies on the last axis varying
    // fastest. For shape (2, 3, 4), per is 12 and frame 1 takes values 12 to 23.
    auto first = arr.values.begin() + static_cast<std::ptrdiff_t>(i * per);
    frames.emplace_back(h, w, std::vector<int64_t>(first, first + static_cast<std::ptrdiff_t>(per)));
  }
  return frames;
}

}  // namespace framewise
