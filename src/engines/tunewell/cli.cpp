// The engine's command line and the readers of its input files.
#include <charconv>
#include <cmath>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/display.h"
#include "common/files.h"
#include "engines/tunewell/npy.h"
#include "engines/tunewell/tunewell.h"

namespace tunewell {

namespace {

namespace fs = std::filesystem;

// Runs the compress, decompress and verify commands on integer columns and turns input files into
// such columns. run_cli picks a command by its first argument; compress obtains its values from
// load, which chooses a reader by file suffix, while the other two read a container straight from
// disk. Text input passes from load_text to parse_whole and on to parse_decimal, a scanner that
// parse_float shares for the --bound value. Both writing commands hold the complete output in
// memory before the destination is written. Wrong usage comes back as an exit code, whereas bad
// data and failed checks leave as exceptions for the caller of run_cli.
bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The result is a view into s, so it lives no longer than the text behind it; all-blank input
// gives an empty view.
std::string_view trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  const size_t a = s.find_first_not_of(ws);
  if (a == std::string_view::npos) return {};
  return s.substr(a, s.find_last_not_of(ws) - a + 1);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// ASCII-style case folding for the words inf, infinity and nan; the casts to unsigned char are
// needed because tolower is undefined for negative char values.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// A decimal number as Python's float() writes it: sign, digits with an
// optional point, optional exponent; or inf, infinity, nan.
struct Decimal {
  bool negative = false;
  bool special = false;  // inf or nan
  std::string digits;    // the mantissa's digits, point removed
  // For example "12.5e3" is kept as digits "125" with exp10 = 3 - 1 = 2, which is 12500.
  int64_t exp10 = 0;     // value = digits x 10^exp10
};

// Expects a freshly built d, since digits are appended and the sign is set only when one is
// present. The text must already be trimmed, because a blank counts as a foreign character. After
// a false return d may be partly filled.
bool parse_decimal(std::string_view t, Decimal& d) {
  size_t i = 0;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) d.negative = t[i++] == '-';
  const std::string_view rest = t.substr(i);
  if (iequals(rest, "inf") || iequals(rest, "infinity") || iequals(rest, "nan")) {
    d.special = true;
    return true;
  }
  size_t int_digits = 0, frac_digits = 0;
  while (i < t.size() && is_digit(t[i])) d.digits += t[i++], ++int_digits;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && is_digit(t[i])) d.digits += t[i++], ++frac_digits;
  }
  // One digit on either side of the point is enough: "5." and ".5" pass, while an empty text, a
  // lone sign or "." fails.
  if (int_digits + frac_digits == 0) return false;
  int64_t e = 0;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    bool eneg = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) eneg = t[i++] == '-';
    // An exponent mark must be followed by a digit, so "1e" and "1e+" are not numbers.
    if (i >= t.size() || !is_digit(t[i])) return false;
    while (i < t.size() && is_digit(t[i])) {
      // Further exponent digits are still consumed but no longer counted, which keeps e below 10^9
      // and free of overflow however long the exponent is.
      if (e < 100000000) e = e * 10 + (t[i] - '0');  // far beyond any whole 64-bit value
      ++i;
    }
    if (eneg) e = -e;
  }
  // Leftover characters make the whole token invalid, so "12abc" is refused instead of being read
  // as 12.
  if (i != t.size()) return false;
  d.exp10 = e - static_cast<int64_t>(frac_digits);
  return true;
}

// kFraction also covers inf and nan: they parse as numbers but are not whole. kRange is a whole
// number that does not fit int64_t.
enum class Whole { kOk, kNotNumber, kFraction, kRange };

// The exact integer a decimal text stands for, without going through binary
// floating point (which would change integers beyond 2^53).
Whole parse_whole(std::string_view text, int64_t& out) {
  Decimal d;
  if (!parse_decimal(text, d)) return Whole::kNotNumber;
  if (d.special) return Whole::kFraction;
  std::string digits = d.digits;
  // For an all-zero mantissa the search yields npos, and the min turns that into erasing
  // everything. This makes "0", "-0.00" and "0e99" alike end as an empty string, handled next
  // before the exponent is looked at.
  digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size()));
  if (digits.empty()) {
    out = 0;
    return Whole::kOk;
  }
  if (d.exp10 < 0) {
    // The last cut digits lie behind the decimal point and must all be zero: "12.00" is "1200"
    // with cut 2 and gives 12, while "12.50" leaves a 5 there and is a fraction.
    const uint64_t cut = static_cast<uint64_t>(-d.exp10);
    // The first remaining digit is nonzero, so cutting away all digits means a magnitude below
    // one, such as 0.5.
    if (cut >= digits.size()) return Whole::kFraction;
    if (digits.find_first_not_of('0', digits.size() - cut) != std::string::npos) return Whole::kFraction;
    digits.resize(digits.size() - cut);
  } else if (d.exp10 > 0) {
    // Testing the length before appending keeps a text like "1e900000000" from allocating a huge
    // string. With no leading zeros, 20 digits mean at least 10^19, beyond 2^63.
    if (digits.size() + static_cast<uint64_t>(d.exp10) > 19) return Whole::kRange;
    digits.append(static_cast<size_t>(d.exp10), '0');
  }
  if (digits.size() > 19) return Whole::kRange;
  // Nineteen digits reach at most 10^19 - 1, which fits in uint64_t, so the sum cannot wrap before
  // the limit is tested.
  uint64_t mag = 0;
  for (char c : digits) mag = mag * 10 + static_cast<uint64_t>(c - '0');
  // The negative side reaches one further: -9223372036854775808 is accepted, +9223372036854775808
  // is not.
  const uint64_t limit = d.negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (mag > limit) return Whole::kRange;
  // Negating in unsigned arithmetic also handles a magnitude of 2^63, which has no positive
  // int64_t counterpart.
  out = d.negative ? static_cast<int64_t>(uint64_t{0} - mag) : static_cast<int64_t>(mag);
  return Whole::kOk;
}

// Python's float() of a token, or false.
bool parse_float(std::string_view token, double& out) {
  const std::string_view t = trim(token);
  Decimal d;
  // Checking the grammar first keeps out forms that from_chars alone would accept, and guarantees
  // that t is not empty when t[0] is read below.
  if (!parse_decimal(t, d)) return false;
  if (d.special) {
    const std::string_view word = t.substr(t[0] == '+' || t[0] == '-' ? 1 : 0);
    out = iequals(word, "nan") ? std::numeric_limits<double>::quiet_NaN() : std::numeric_limits<double>::infinity();
    if (d.negative) out = -out;
    return true;
  }
  // from_chars takes a leading minus but rejects a plus, so only the plus is removed.
  const std::string_view body = t.substr(t[0] == '+' ? 1 : 0);
  const auto r = std::from_chars(body.data(), body.data() + body.size(), out);
  if (r.ec == std::errc::result_out_of_range) {
    // from_chars leaves out alone: overflow gives infinity, underflow zero.
    out = d.exp10 > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    if (d.negative) out = -out;
    return true;
  }
  return r.ec == std::errc() && r.ptr == body.data() + body.size();
}

// Flattens the table row by row into one column: "1,2" followed by "3,4" gives 1, 2, 3, 4. Rows
// must have equal field counts, and an empty file or one holding only comments yields an empty
// column. path serves only the error messages.
Column load_text(const std::string& path, BytesView text) {
  Column out;
  size_t line_no = 0, expected_fields = 0;
  bool first = true;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == BytesView::npos) end = text.size();
    BytesView line = text.substr(start, end - start);
    start = end + 1;
    // Blank and comment lines are counted too, so reported numbers match what an editor shows.
    ++line_no;
    // The comment is cut before splitting, so commas after '#' add no fields and "5 # note" reads
    // as 5.
    const size_t hash = line.find('#');
    if (hash != BytesView::npos) line = line.substr(0, hash);
    if (trim(line).empty()) {
      if (end == text.size()) break;
      continue;
    }
    size_t fields = 0, fstart = 0;
    for (;;) {
      size_t comma = line.find(',', fstart);
      // Trimming each field also removes the '\r' of CRLF line ends. An empty field, as after a
      // trailing comma, has no digits and is reported as not a number.
      const BytesView field = trim(line.substr(fstart, comma == BytesView::npos ? BytesView::npos : comma - fstart));
      ++fields;
      int64_t v;
      const std::string where =
          " at line " + std::to_string(line_no) + " field " + std::to_string(fields) + " of '" + path + "'";
      switch (parse_whole(field, v)) {
        case Whole::kOk:
          out.push_back(v);
          break;
        case Whole::kNotNumber:
          throw std::invalid_argument("could not convert string to float: " + vq9::repr_str(field) + where);
        case Whole::kFraction:
          throw std::invalid_argument("non-integer value " + vq9::repr_str(field) + where);
        case Whole::kRange:
          throw std::invalid_argument("value " + vq9::repr_str(field) + " beyond the signed 64-bit range" + where);
      }
      if (comma == BytesView::npos) break;
      fstart = comma + 1;
    }
    // The first line with data sets the width for the rest.
    if (first) {
      expected_fields = fields;
      first = false;
    } else if (fields != expected_fields) {
      throw std::invalid_argument("line " + std::to_string(line_no) + " of '" + path + "' has " +
                                  std::to_string(fields) + " fields, the lines before it " +
                                  std::to_string(expected_fields));
    }
    if (end == text.size()) break;
  }
  return out;
}

int usage_error(std::ostream& err, const std::string& message) {
  err << "error: " << message << "\n"
      << "usage: vq9 optimize compress IN OUT [--bound F] | decompress IN OUT | verify IN" << std::endl;
  return 2;
}

// IN and OUT are taken by position, so --bound has to follow them.
int cmd_compress(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.size() < 3) return usage_error(err, "compress needs IN and OUT");
  // A bound of zero selects the lossless mode in quantise; negative values and nan given by the
  // user do the same, while an infinite one is refused there.
  double bound = 0.0;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] != "--bound") continue;
    if (i + 1 >= args.size()) return usage_error(err, "--bound needs a value");
    if (!parse_float(args[i + 1], bound))
      return usage_error(err, "--bound needs a number, not " + vq9::repr_str(args[i + 1]));
    break;  // the first "--bound" counts
  }
  const std::string& in = args[1];
  const std::string& dest = args[2];
  const Column x = load(in);
  vq9::refuse_same_file(dest, {in});
  const Bytes blob = compress_column(x, bound);
  // The summary is read back from the finished container, so it reports the mode, method and
  // maximum error that a reader will see, and a container that fails to decode is never written.
  const Meta meta = decompress_column(blob).meta;
  vq9::write_file_atomic(dest, blob);
  out << "wrote " << dest << "  " << blob.size() << " bytes  method=" << meta.method << " codec=" << meta.codec
      << " mode=" << meta.mode;
  if (meta.mode == "bounded") out << " max_err=" << meta.max_abs_error;
  out << "\n";
  if (meta.mode == "bounded")
    out << "certificate: " << bound_certificate(blob).certificate_sha256.substr(0, 16) << " ...\n";
  out.flush();
  return 0;
}

int cmd_decompress(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.size() < 3) return usage_error(err, "decompress needs IN and OUT");
  const std::string& in = args[1];
  const std::string& dest = args[2];
  vq9::refuse_same_file(dest, {in});
  const Decoded d = decompress_column(vq9::read_file(in));
  Bytes body;
  // The destination's suffix alone decides the format: .npy gets an array file, anything else one
  // decimal value per line. The row layout of a former CSV is not restored, since the container
  // holds a flat column.
  if (ends_with(dest, ".npy")) {
    body = write_npy(d.values);
  } else {
    body.reserve(d.values.size() * 8);
    for (int64_t v : d.values) body += std::to_string(v) + "\n";
  }
  vq9::write_file_atomic(dest, body);
  out << "wrote " << dest << "  " << d.values.size() << " values  (" << d.meta.method << "/" << d.meta.codec << ", "
      << d.meta.mode << ")\n";
  out.flush();
  return 0;
}

int cmd_verify(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.size() < 2) return usage_error(err, "verify needs IN");
  const Bytes blob = vq9::read_file(args[1]);
  // decompress_column throws when the digest of the restored values differs from the trailer, so
  // the OK line is reached only after that check has passed.
  const Decoded d = decompress_column(blob);
  out << "OK  integrity verified  " << d.values.size() << " values  " << vq9::repr_json(d.meta.to_json()) << "\n";
  if (d.meta.mode == "bounded")
    out << "bound certificate: " << vq9::repr_json(bound_certificate(blob).to_json()) << "\n";
  out.flush();
  return 0;
}

}  // namespace

const std::string& usage_text() {
  static const std::string text =
      "vq9-optimize: adaptive numeric/columnar compressor with a never-worse guarantee, a Brotli back-end,\n"
      "signal predictors and an auditable bounded (lossy) mode.\n"
      "\n"
      "Each column goes through a cheap transform stage (identity, first or second differences) and a\n"
      "strong entropy back-end (xz, Zstandard, bzip2, zlib, Brotli) chosen per column; the result is never\n"
      "larger than the column's plain varints under the best general-purpose compressor.\n"
      "\n"
      "Signal columns can instead be modelled by a linear predictor (least-squares autoregression) or by\n"
      "their strongest spectral components. The bounded mode quantises a column to honour a maximum\n"
      "absolute error given as a fraction of the column's range (--bound 0.01: 1% of max - min) and\n"
      "issues a tamper-evident certificate bound to the container's digest. Every container ends with\n"
      "a SHA-256 integrity trailer over the values it restores.\n"
      "\n"
      "CLI:\n"
      "  vq9-optimize compress  in.npy  out.vq9o  [--bound 0.01]\n"
      "  vq9-optimize decompress in.vq9o out.npy\n"
      "  vq9-optimize verify     in.vq9o\n";
  return text;
}

// Suffixes are matched case-sensitively. A file with any other suffix is taken as raw bytes, one
// value from 0 to 255 per byte.
Column load(const std::string& path) {
  const Bytes data = vq9::read_file(path);
  if (ends_with(path, ".npy")) return read_npy(data);
  if (ends_with(path, ".csv") || ends_with(path, ".txt")) return load_text(path, data);
  Column out(data.size());
  // Going through uint8_t keeps bytes of 0x80 and above from turning negative where char is
  // signed.
  for (size_t i = 0; i < data.size(); ++i) out[i] = static_cast<uint8_t>(data[i]);
  return out;
}

// args starts with the command word, without the program name. Returns 0 on success or when called
// with no arguments, 1 for an unknown command and 2 for bad arguments of a known one.
int run_cli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.empty()) {
    out << usage_text() << std::flush;
    return 0;
  }
  const std::string& cmd = args[0];
  if (cmd == "compress") return cmd_compress(args, out, err);
  if (cmd == "decompress") return cmd_decompress(args, out, err);
  if (cmd == "verify") return cmd_verify(args, out, err);
  out << usage_text() << std::flush;
  return 1;
}

}  // namespace tunewell
