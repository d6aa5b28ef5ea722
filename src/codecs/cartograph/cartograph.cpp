// The OSM value primitives and the element model: what both OSM codecs share.
#include "codecs/cartograph/cartograph.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

#include "codecs/cartograph/cartograph_text.h"
#include "common/display.h"
#include "common/utf8.h"

namespace cartograph {

// ---------------------------------------------------------------- primitives

std::optional<uint8_t> member_type_code(std::string_view type) {
  // The comparison is exact and case-sensitive, so "Node" or a padded "way " gives no code.
  if (type == "node") return 0;
  if (type == "way") return 1;
  if (type == "relation") return 2;
  return std::nullopt;
}

// The inverse of member_type_code. The 64-bit parameter lets a code such as 256 reach the default
// case instead of being cut down to 0.
std::string_view member_type_name(uint64_t code) {
  switch (code) {
    case 0:
      return "node";
    case 1:
      return "way";
    case 2:
      return "relation";
    default:
      throw std::out_of_range("unknown member type " + std::to_string(code));
  }
}

std::vector<std::string> decode_vocab(BytesView buf) {
  auto entries = keystone::decode_vocab(buf, 0).first;
  // One invalid entry rejects the whole vocabulary, because the exception leaves before anything
  // is returned.
  for (const auto& e : entries) vq9::check_utf8(e);
  return entries;
}

namespace {

constexpr int64_t kMinEpoch = -62135596800;  // 0001-01-01T00:00:00Z
constexpr int64_t kMaxEpoch = 253402300799;  // 9999-12-31T23:59:59Z

// Days from 1970-01-01 to the proleptic Gregorian date (y, m, d).
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // Counts years from March, so that a leap day falls at the end of its year. 1970-01-01 becomes
  // year 1969, month index 10.
  y -= m <= 2;
  // Subtracting 399 first makes the division round down for negative years, which keeps yoe within
  // 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Day of the March-based year, from 0 for 1 March. The -3 wraps in unsigned arithmetic and still
  // gives 0 for m = 3. For 1 January it is (153 * 10 + 2) / 5 = 306.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // A 400-year era has 146097 days, and 719468 shifts day 0 to 1970-01-01: era 4 gives 584388,
  // plus doe 135080, minus 719468, is 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The inverse of days_from_civil: it undoes the shift, splits off the era, then finds the
// March-based year, month and day.
void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // The divisions take the leap days out of doe before dividing by 365; without them the last days
  // of a cycle would spill into the next year.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the previous March-based year, so the civil year is one higher.
  y += m <= 2;
}

bool leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must be 1 to 12, since it indexes the table without a check.
unsigned month_days(int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Reads between `min` and `max` ASCII digits at pos.
bool read_digits(std::string_view s, size_t& pos, size_t min, size_t max, unsigned& value) {
  size_t n = 0;
  value = 0;
  while (n < max && pos < s.size() && is_ascii_digit(s[pos])) {
    value = value * 10 + static_cast<unsigned>(s[pos] - '0');
    ++pos;
    ++n;
  }
  // pos has moved past the digits read even when there are too few, so a caller must give up on
  // failure rather than try another form at pos.
  return n >= min;
}

// Steps over one character equal to a or, when b is not 0, to b. On a mismatch pos stays put.
bool expect(std::string_view s, size_t& pos, char a, char b = 0) {
  if (pos < s.size() && (s[pos] == a || (b && s[pos] == b))) {
    ++pos;
    return true;
  }
  return false;
}

}  // namespace

std::optional<int64_t> try_parse_ts(std::string_view ts) {
  size_t p = 0;
  unsigned y, mo, d, h, mi, se;
  // The reads are greedy and the chain stops at the first mismatch. The final test on p rejects
  // trailing text, including a carriage return.
  if (!read_digits(ts, p, 4, 4, y) || !expect(ts, p, '-') || !read_digits(ts, p, 1, 2, mo) || !expect(ts, p, '-') ||
      !read_digits(ts, p, 1, 2, d) || !expect(ts, p, 'T', 't') || !read_digits(ts, p, 1, 2, h) || !expect(ts, p, ':') ||
      !read_digits(ts, p, 1, 2, mi) || !expect(ts, p, ':') || !read_digits(ts, p, 1, 2, se) ||
      !expect(ts, p, 'Z', 'z') || p != ts.size())
    return std::nullopt;
  // The month is tested before month_days is called, because that call indexes its table with it.
  // A leap second (60) is refused.
  if (y < 1 || mo < 1 || mo > 12 || d < 1 || d > month_days(y, mo) || h > 23 || mi > 59 || se > 59) return std::nullopt;
  // No padding is remembered: "2020-2-29T0:0:0Z" and "2020-02-29T00:00:00Z" both give 1582934400,
  // and fmt_ts writes only the second form.
  return days_from_civil(y, mo, d) * 86400 + h * 3600 + mi * 60 + se;
}

int64_t parse_ts(std::string_view ts) {
  if (auto v = try_parse_ts(ts)) return *v;
  throw std::invalid_argument("time data " + vq9::repr_str(ts) + " does not match format '%Y-%m-%dT%H:%M:%SZ'");
}

std::string fmt_ts(int64_t epoch) {
  // Besides keeping the year to four digits, this check keeps the negation of epoch below from
  // overflowing.
  if (epoch < kMinEpoch || epoch > kMaxEpoch)
    throw std::invalid_argument("timestamp out of range: " + std::to_string(epoch));
  // Rounds down, so that secs is 0 to 86399 also before 1970. For epoch -1, days is -1 and secs is
  // 86399, which prints as 1969-12-31T23:59:59Z.
  int64_t days = epoch >= 0 ? epoch / 86400 : -((-epoch + 86399) / 86400);
  int64_t secs = epoch - days * 86400;
  int64_t y;
  unsigned m, d;
  civil_from_days(days, y, m, d);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lldZ", static_cast<long long>(y), m, d,
                static_cast<long long>(secs / 3600), static_cast<long long>(secs / 60 % 60),
                static_cast<long long>(secs % 60));
  return buf;
}

namespace {

enum class QuantError { kNone, kValue, kOverflow };

// Shared by try_quant and quant. It sets out only when it returns kNone, and keeps infinity apart
// from other failures so that quant can throw a different exception for it.
QuantError quant_impl(std::string_view s, int64_t& out) {
  s = text::strip(s);
  bool neg = false;
  // Takes one sign only; in "+-5" the leftover minus is refused by the first-character test
  // further down.
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  std::string lower;
  for (char c : s) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  // The words are handled here because the character tests below admit only digits, points,
  // exponents and signs.
  if (lower == "inf" || lower == "infinity") return QuantError::kOverflow;
  if (lower == "nan") return QuantError::kValue;
  // Single underscores only between two digits.
  std::string clean;
  clean.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '_') {
      if (i == 0 || i + 1 == s.size() || !is_ascii_digit(s[i - 1]) || !is_ascii_digit(s[i + 1]))
        return QuantError::kValue;
      continue;
    }
    clean += s[i];
  }
  if (clean.empty() || !(is_ascii_digit(clean[0]) || clean[0] == '.')) return QuantError::kValue;
  for (char c : clean)
    if (!(is_ascii_digit(c) || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-')) return QuantError::kValue;
  double d = 0;
  auto [ptr, ec] = std::from_chars(clean.data(), clean.data() + clean.size(), d, std::chars_format::general);
  // A partly read number is refused: "1.5e" stops before the e, and "1.2.3" before the second
  // point.
  if (ptr != clean.data() + clean.size()) return QuantError::kValue;
  if (ec == std::errc::result_out_of_range) {
    // Overflow to infinity or underflow towards zero: strtod gives the value.
    d = std::strtod(clean.c_str(), nullptr);
  } else if (ec != std::errc()) {
    return QuantError::kValue;
  }
  if (neg) d = -d;
  double x = d * 10000000.0;
  // A finite but huge number such as 1e305 also ends here, since the multiplication takes it past
  // the double range.
  if (std::isinf(x)) return QuantError::kOverflow;
  double r = std::nearbyint(x);  // the default rounding mode: halfway to even
  // A cast of a double outside the int64_t range is undefined, so the range is tested first. The
  // upper bound is 2^63, as INT64_MAX has no exact double. The lower bound is strict, so -2^63
  // itself is refused too.
  if (!(r > -9223372036854775808.0 && r < 9223372036854775808.0)) return QuantError::kValue;
  out = static_cast<int64_t>(r);
  return QuantError::kNone;
}

}  // namespace

std::optional<int64_t> try_quant(std::string_view s) {
  int64_t v;
  if (quant_impl(s, v) == QuantError::kNone) return v;
  return std::nullopt;
}

int64_t quant(std::string_view s) {
  // The two error kinds become two exception types: overflow_error for infinity, invalid_argument
  // for the rest.
  int64_t v = 0;
  switch (quant_impl(s, v)) {
    case QuantError::kNone:
      return v;
    case QuantError::kOverflow:
      throw std::overflow_error("cannot convert float infinity to integer");
    case QuantError::kValue:
      break;
  }
  throw std::invalid_argument("could not convert string to float: " + vq9::repr_str(s));
}

std::string fmt_coord(int64_t q) {
  std::string s;
  constexpr int64_t kExact = int64_t{1} << 52;
  // Integer arithmetic avoids rounding here: q = 496116000 splits into 49 and 6116000, giving
  // "49.6116000" before the zeros are trimmed.
  if (q > -kExact && q < kExact) {
    // Exact decimal of q * 1e-7: what ".7f" of the quotient gives in this range.
    uint64_t a = static_cast<uint64_t>(q < 0 ? -q : q);
    // The sign is written separately because a small negative q has a whole part of 0: -1 must
    // give "-0.0000001".
    if (q < 0) s += '-';
    s += std::to_string(a / 10000000);
    char frac[8];
    std::snprintf(frac, sizeof frac, "%07u", static_cast<unsigned>(a % 10000000));
    s += '.';
    s += frac;
  } else {
    s = vq9::fixed(static_cast<double>(q) / 10000000.0, 7);
  }
  while (!s.empty() && s.back() == '0') s.pop_back();
  // The point stops the zero removal, so "100.0000000" shrinks to "100." and then to "100", never
  // to "1".
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

// ------------------------------------------------------------- element model

namespace {

bool is_word(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_ascii_digit(c) || c == '_'; }

// Views into the scanned line. An unset field means the attribute is absent, while an empty value
// is set and has length 0.
struct Attrs {
  std::optional<std::string_view> id, version, timestamp, lat, lon;
};

// Every name="value" pair of the line, left to right; a later pair of the same
// name replaces an earlier one.
Attrs find_attrs(std::string_view s) {
  Attrs a;
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    if (!is_word(s[i])) {
      ++i;
      continue;
    }
    // Takes the longest run of word characters. A colon is not one, so xml:id="5" counts as id.
    size_t j = i;
    while (j < n && is_word(s[j])) ++j;
    if (j + 1 < n && s[j] == '=' && s[j + 1] == '"') {
      size_t k = s.find('"', j + 2);
      if (k == std::string_view::npos) break;  // no later pair can close either
      std::string_view name = s.substr(i, j - i), value = s.substr(j + 2, k - j - 2);
      if (name == "id")
        a.id = value;
      else if (name == "version")
        a.version = value;
      else if (name == "timestamp")
        a.timestamp = value;
      else if (name == "lat")
        a.lat = value;
      else if (name == "lon")
        a.lon = value;
      // Continuing after the closing quote keeps words inside a value from being taken as names.
      i = k + 1;
    } else {
      i = j;
    }
  }
  return a;
}

// Consumes `lit` at pos.
bool lit(std::string_view s, size_t& pos, std::string_view l) {
  // pos moves only over matched text, so it never passes the end, where substr would throw.
  if (s.substr(pos, l.size()) != l) return false;
  pos += l.size();
  return true;
}

// [^"]* then the closing quote.
bool quoted(std::string_view s, size_t& pos, std::string_view& out) {
  size_t k = s.find('"', pos);
  if (k == std::string_view::npos) return false;
  out = s.substr(pos, k - pos);
  pos = k + 1;
  return true;
}

// \d+ then the closing quote; the value must fit 63 bits.
bool digits_quoted(std::string_view s, size_t& pos, int64_t& out, bool& overflow) {
  size_t start = pos;
  uint64_t v = 0;
  overflow = false;
  while (pos < s.size() && is_ascii_digit(s[pos])) {
    unsigned dgt = static_cast<unsigned>(s[pos] - '0');
    // Tests before multiplying whether v * 10 + dgt would pass INT64_MAX. With v =
    // 922337203685477580 a digit 7 still fits and an 8 does not. Scanning goes on after an
    // overflow so that the rest of the line can still be matched; out is then meaningless.
    if (v > (static_cast<uint64_t>(INT64_MAX) - dgt) / 10)
      overflow = true;
    else
      v = v * 10 + dgt;
    ++pos;
  }
  if (pos == start || pos >= s.size() || s[pos] != '"') return false;
  ++pos;
  out = static_cast<int64_t>(v);
  return true;
}

// The whole line must match, from its four leading spaces to "/>", so a trailing carriage return
// makes it fail. k and v may already be set when it does.
bool match_tag(std::string_view line, std::string_view& k, std::string_view& v) {
  size_t p = 0;
  return lit(line, p, "    <tag k=\"") && quoted(line, p, k) && lit(line, p, " v=\"") && quoted(line, p, v) &&
         lit(line, p, "/>") && p == line.size();
}

// 1 matched, 0 no match, -1 matched but the reference does not fit.
int match_nd(std::string_view line, int64_t& ref) {
  size_t p = 0;
  bool overflow = false;
  if (!(lit(line, p, "    <nd ref=\"") && digits_quoted(line, p, ref, overflow) && lit(line, p, "/>") &&
        p == line.size()))
    return 0;
  // Overflow is reported only when the whole line has the right form; otherwise the line counts as
  // no match and the caller may try it as a tag.
  return overflow ? -1 : 1;
}

// Returns the same codes as match_nd. m may be partly filled when the result is not 1.
int match_member(std::string_view line, OsmMember& m) {
  size_t p = 0;
  if (!lit(line, p, "    <member type=\"")) return 0;
  // The closing quote is part of each literal, so a longer word such as "nodes" does not match.
  // The type stored is a string constant and does not depend on the line's lifetime.
  if (lit(line, p, "node\""))
    m.type = "node";
  else if (lit(line, p, "way\""))
    m.type = "way";
  else if (lit(line, p, "relation\""))
    m.type = "relation";
  else
    return 0;
  bool overflow = false;
  if (!(lit(line, p, " ref=\"") && digits_quoted(line, p, m.ref, overflow) && lit(line, p, " role=\"") &&
        quoted(line, p, m.role) && lit(line, p, "/>") && p == line.size()))
    return 0;
  return overflow ? -1 : 1;
}

void put_field(std::string& out, const std::optional<std::string_view>& v) {
  if (v)
    out.append(*v);
  else
    out.append("None");
}

// Keys and values are written as they stand, without escaping, because parse_block keeps them in
// their raw form. Each tag starts with its line feed, so none follows the last one.
void put_tags(std::string& out, const OsmRecord& rec) {
  for (const auto& [k, v] : rec.tags) {
    out.append("\n    <tag k=\"");
    out.append(k);
    out.append("\" v=\"");
    out.append(v);
    out.append("\"/>");
  }
}

// Stops before the closing quote of the timestamp, which the caller writes together with what
// follows it.
void put_head(std::string& out, std::string_view start, const OsmRecord& rec) {
  out.append(start);
  put_field(out, rec.id);
  out.append("\" version=\"");
  put_field(out, rec.version);
  out.append("\" timestamp=\"");
  put_field(out, rec.ts);
}

// Always gives at least one line: empty text yields one empty string, and a final line feed yields
// an empty last entry.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

}  // namespace

std::optional<ParsedBlock> parse_block(const std::vector<std::string_view>& lines) {
  if (lines.empty()) throw std::out_of_range("parse_block: no lines");
  std::string_view head = lines[0];
  // Leading blanks are ignored only to recognise the kind. The record holds neither the
  // indentation nor unknown attributes, so a successful parse does not mean that append_element
  // gives back the same text.
  std::string_view stripped = text::lstrip(head);
  uint8_t op;
  if (stripped.starts_with("<node"))
    op = OP_NODE;
  else if (stripped.starts_with("<way"))
    op = OP_WAY;
  else if (stripped.starts_with("<relation"))
    op = OP_REL;
  else
    return std::nullopt;
  ParsedBlock pb;
  pb.op = op;
  Attrs a = find_attrs(head);
  pb.rec.id = a.id;
  pb.rec.version = a.version;
  pb.rec.ts = a.timestamp;
  if (op == OP_NODE) {
    pb.rec.lat = a.lat;
    pb.rec.lon = a.lon;
  }
  // Leaves out the end line. With one line, last is 1 and the loop does not run, which is the
  // self-closing case.
  const size_t last = lines.size() >= 2 ? lines.size() - 1 : 1;
  for (size_t i = 1; i < last; ++i) {
    std::string_view line = lines[i];
    std::string_view k, v;
    if (op == OP_WAY) {
      int64_t ref;
      int r = match_nd(line, ref);
      // A reference that does not fit rejects the whole element, as no tag pattern could match
      // that line either.
      if (r < 0) return std::nullopt;
      if (r > 0) {
        // References and tags go into separate lists, so their relative order is lost if they were
        // mixed; append_element writes the references first.
        pb.rec.nds.push_back(ref);
        continue;
      }
    } else if (op == OP_REL) {
      // A fresh member for each line, since match_member may leave a failed one half filled.
      OsmMember m;
      int r = match_member(line, m);
      if (r < 0) return std::nullopt;
      if (r > 0) {
        pb.rec.members.push_back(m);
        continue;
      }
    }
    // Node lines come straight here, as do way and relation lines that matched no reference.
    // Anything but a tag rejects the element.
    if (!match_tag(line, k, v)) return std::nullopt;
    pb.rec.tags.emplace_back(k, v);
  }
  return pb;
}

// Appends to what out already holds. Any op other than OP_NODE and OP_WAY is written as a
// relation, so callers must sort out verbatim blocks first, as reconstruct does.
void append_element(std::string& out, uint8_t op, const OsmRecord& rec) {
  if (op == OP_NODE) {
    put_head(out, "  <node id=\"", rec);
    out.append("\" lat=\"");
    put_field(out, rec.lat);
    out.append("\" lon=\"");
    put_field(out, rec.lon);
    // Without children the element closes itself on one line; a separate end line appears only
    // after at least one child.
    if (rec.tags.empty()) {
      out.append("\"/>");
      return;
    }
    out.append("\">");
    put_tags(out, rec);
    out.append("\n  </node>");
  } else if (op == OP_WAY) {
    put_head(out, "  <way id=\"", rec);
    if (rec.nds.empty() && rec.tags.empty()) {
      out.append("\"/>");
      return;
    }
    out.append("\">");
    // The longest int64_t text has 20 characters, so to_chars cannot run out of room and its error
    // code is not examined.
    char buf[24];
    for (int64_t ref : rec.nds) {
      out.append("\n    <nd ref=\"");
      auto r = std::to_chars(buf, buf + sizeof buf, ref);
      out.append(buf, r.ptr);
      out.append("\"/>");
    }
    put_tags(out, rec);
    out.append("\n  </way>");
  } else {
    put_head(out, "  <relation id=\"", rec);
    if (rec.members.empty() && rec.tags.empty()) {
      out.append("\"/>");
      return;
    }
    out.append("\">");
    char buf[24];
    // Members keep their order and come before the tags, the order of the canonical form.
    for (const auto& m : rec.members) {
      out.append("\n    <member type=\"");
      out.append(m.type);
      out.append("\" ref=\"");
      auto r = std::to_chars(buf, buf + sizeof buf, m.ref);
      out.append(buf, r.ptr);
      out.append("\" role=\"");
      out.append(m.role);
      out.append("\"/>");
    }
    put_tags(out, rec);
    out.append("\n  </relation>");
  }
}

std::vector<std::string> build_node(const OsmRecord& rec) {
  std::string s;
  append_element(s, OP_NODE, rec);
  return split_lines(s);
}

std::vector<std::string> build_way(const OsmRecord& rec) {
  std::string s;
  append_element(s, OP_WAY, rec);
  return split_lines(s);
}

std::vector<std::string> build_rel(const OsmRecord& rec) {
  std::string s;
  append_element(s, OP_REL, rec);
  return split_lines(s);
}

// Unlike append_element, this gives nothing for OP_VERBATIM or an unknown opcode.
std::optional<std::vector<std::string>> reconstruct(uint8_t op, const OsmRecord& rec) {
  switch (op) {
    case OP_NODE:
      return build_node(rec);
    case OP_WAY:
      return build_way(rec);
    case OP_REL:
      return build_rel(rec);
    default:
      return std::nullopt;
  }
}

}  // namespace cartograph
