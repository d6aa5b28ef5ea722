/*
 * Runs the media subcommands. run_cli selects the operation by args[0], turns the remaining tokens
 * into numbers and lists, calls the matching library function and prints a short result to `out`.
 * It returns 0 on success and 2 for a missing or unknown operation, an unknown query kind or a
 * failed verification. Missing arguments, malformed numbers and library errors leave as exceptions
 * for the caller to handle.
 */
#include <cctype>
#include <charconv>
#include <cmath>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/display.h"
#include "common/files.h"
#include "engines/reelhouse/reelhouse.h"

namespace reelhouse {

namespace {

const char* const USAGE = "usage: vq9 media build|info|query|get|clip|export|redact|verify ...";
const char* const QUERY_KINDS = "query kinds: time t0 t1 | motion [z] | cuts | similar i";

// The result is a view into the argument, so the token must outlive it. The set of blanks is fixed
// and does not depend on the locale.
std::string_view strip(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// A decimal integer with an optional sign, blanks around allowed.
int64_t parse_int(const std::string& token) {
  std::string_view s = strip(token);
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // The whole token is checked first because from_chars stops at the first non-digit and would
  // read "12x" as 12. A lone sign or an empty token has no digits and fails as well.
  bool digits = !s.empty();
  for (char c : s) digits = digits && c >= '0' && c <= '9';
  if (!digits) throw std::invalid_argument("invalid literal for int() with base 10: " + vq9::repr_str(token));
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  (void)end;
  // The magnitude is parsed unsigned because the negative side reaches one further: 2^63 is
  // accepted after a minus sign and refused without one.
  if (ec != std::errc() || v > (neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1))
    throw std::out_of_range("integer " + std::string(strip(token)) + " out of range");
  // Negating while still unsigned keeps the lowest value well defined: for v = 2^63, 0 - v is
  // again 2^63, which converts to -2^63.
  return neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

// A decimal real (digits, optional fraction and exponent) or inf, infinity,
// nan in any letter case; optional sign, blanks around allowed.
double parse_real(const std::string& token) {
  std::string_view s = strip(token);
  // Declared to return double, though it always throws, so that it can stand in a return
  // statement.
  auto fail = [&]() -> double {
    throw std::invalid_argument("could not convert string to float: " + vq9::repr_str(token));
  };
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  std::string low;
  for (char c : s) low.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (low == "inf" || low == "infinity") return neg ? -INFINITY : INFINITY;
  if (low == "nan") return neg ? -NAN : NAN;
  // This scan checks the grammar only; the value comes from from_chars below. Digits are needed on
  // at least one side of the point, so "5." and ".5" pass while "." fails.
  size_t i = 0, int_digits = 0, frac_digits = 0;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++frac_digits;
  }
  if (int_digits + frac_digits == 0) return fail();
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++exp_digits;
    // An exponent mark must be followed by digits, so "1e" and "1e+" are refused.
    if (exp_digits == 0) return fail();
  }
  // Anything left over, such as the second point in "1.2.3", makes the whole token invalid.
  if (i != s.size()) return fail();
  double v = 0;
  // The sign was removed earlier and is applied on return, so `v` is a magnitude here and -0 keeps
  // its sign.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  (void)end;
  // Out of range: from_chars leaves v alone; the runtime's reals overflow to
  // infinity and underflow to zero.
  if (ec == std::errc::result_out_of_range) {
    const size_t e = low.find('e');
    const bool tiny = e != std::string::npos && low.find('-', e) != std::string::npos;
    v = tiny ? 0.0 : INFINITY;
  } else if (ec != std::errc()) {
    return fail();
  }
  return neg ? -v : v;
}

// "3,1,3" -> {3, 1, 3}; an empty piece is not a number.
std::vector<int64_t> parse_list(const std::string& token) {
  std::vector<int64_t> out;
  size_t pos = 0;
  for (;;) {
    const size_t comma = token.find(',', pos);
    // Blanks around a piece are allowed by parse_int, so "3, 1" works. In "3,,1" the middle piece
    // is empty and throws, as does an empty token.
    out.push_back(parse_int(token.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos)));
    if (comma == std::string::npos) return out;
    pos = comma + 1;
  }
}

// Returns a reference into `args`, valid as long as that vector is. Positions count the operation
// itself as 0, so the first operand is at 1.
const std::string& arg(const std::vector<std::string>& args, size_t i, const char* name) {
  if (i >= args.size()) throw std::out_of_range(std::string("missing argument: ") + name);
  return args[i];
}

std::string list_text(const std::vector<uint64_t>& v) {
  std::string s = "[";
  for (size_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + std::to_string(v[i]);
  return s + "]";
}

// Kilobytes, rounded to the nearest integer, halves to even.
int64_t kb(uint64_t bytes) { return static_cast<int64_t>(std::nearbyint(static_cast<double>(bytes) / 1000.0)); }

int run_query(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  // The kind is fetched before the file, so a command with neither reports the missing kind.
  const std::string& kind = arg(args, 2, "kind");
  std::vector<uint64_t> result;
  if (kind == "time") {
    // Fetched in a statement of its own because C++ leaves the order of evaluating call arguments
    // open; this way a missing file is reported ahead of a missing time.
    const std::string& file = arg(args, 1, "file");
    result = query_time(file, parse_real(arg(args, 3, "t0")), parse_real(arg(args, 4, "t1")));
  } else if (kind == "motion") {
    const std::string& file = arg(args, 1, "file");
    // The threshold is optional and defaults to 1.0.
    result = query_motion(file, args.size() > 3 ? parse_real(args[3]) : 1.0);
  } else if (kind == "cuts") {
    result = scene_cuts(arg(args, 1, "file"));
  } else if (kind == "similar") {
    const std::string& file = arg(args, 1, "file");
    // Only the frame numbers are printed. Their order is that of query_similar, and the distances
    // are dropped.
    for (const auto& [i, dist] : query_similar(file, parse_int(arg(args, 3, "i")))) result.push_back(i);
  } else {
    err << QUERY_KINDS << std::endl;
    return 2;
  }
  out << list_text(result) << "\n";
  return 0;
}

}  // namespace

int run_cli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.empty()) {
    err << USAGE << std::endl;
    return 2;
  }
  const std::string& op = args[0];
  if (op == "build") {
    const std::string& src = arg(args, 1, "src");
    const std::string& dst = arg(args, 2, "out");
    const int64_t every = args.size() > 3 ? parse_int(args[3]) : 1;
    // Checked before the video is read, so a clash of paths costs no decoding.
    vq9::refuse_same_file(dst, {src});
    // The container is timed at 30 fps whatever `every` is, so frame 60 of the result is stamped 2
    // seconds.
    const BuildResult r = build(frames_from_video(src, 120, every), dst, 30.0);
    out << "built " << r.frames << " frames -> " << dst << " (" << kb(r.bytes) << " KB)\n";
    return 0;
  }
  if (op == "info") {
    out << vq9::repr_json(info(arg(args, 1, "file"))) << "\n";
    return 0;
  }
  if (op == "verify") {
    const VerifyResult r = verify(arg(args, 1, "file"));
    out << "verify: ok=" << (r.ok ? "True" : "False");
    // ok=False without a frame number means that the sealed index or the digest over all payloads
    // failed, while each frame checked matched its own.
    if (r.bad) out << ", tampered_frame=" << *r.bad;
    out << "\n";
    // A failed check shares exit status 2 with usage errors; the text on `out` tells them apart.
    return r.ok ? 0 : 2;
  }
  if (op == "get") {
    const std::string& file = arg(args, 1, "file");
    const std::string& token = arg(args, 2, "i");
    const int64_t i = parse_int(token);
    const std::string dst = args.size() > 3 ? args[3] : "";
    const GetResult r = get(file, i, dst);
    // The token is echoed as typed, so a negative index appears as such, followed by the first 16
    // hex digits of the digest.
    out << "frame " << token << " -> " << (args.size() > 3 ? dst : "(in-memory)") << "  sha256=" << r.sha.substr(0, 16)
        << "\xE2\x80\xA6\n";
    return 0;
  }
  if (op == "query") return run_query(args, out, err);
  if (op == "clip" || op == "export" || op == "redact") {
    // The list is parsed first for all three operations, so a missing or malformed list is
    // reported before a missing source or output.
    const std::vector<int64_t> list = parse_list(arg(args, 3, "list"));
    const std::string& src = arg(args, 1, "src");
    const std::string& dst = arg(args, 2, "out");
    if (op == "clip") {
      const ClipResult r = clip(src, list, dst);
      // The count is that of the indices requested, with repeated ones counted each time.
      out << "clip " << list.size() << " frames -> " << dst << " (" << kb(r.bytes) << " KB, verified)\n";
    } else if (op == "export") {
      export_gif(src, list, dst);
      out << "exported -> " << dst << "\n";
    } else {
      const RedactResult r = redact(src, list, dst);
      out << "redacted " << r.redacted << " frames -> " << dst << "\n";
    }
    return 0;
  }
  err << "unknown media op: " << op << std::endl;
  return 2;
}

}  // namespace reelhouse
