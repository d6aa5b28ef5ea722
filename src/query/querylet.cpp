/*
 * Turns an SQL-like query text into column predicates and a projection, runs them on one container
 * and prints the result. The text is cut into tokens, compile_sql groups the conditions by column
 * reference without knowing types, and build_where makes predicates of them once the open reader
 * supplies the column types. Literals therefore stay text until build_where, and a malformed
 * number is noticed only there. run_sql joins these steps; main prints the rows and the scan
 * statistics.
 */
#include "query/querylet.h"

// Must stand before the include: pcre2.h uses it to map the generic names to the 8-bit functions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <ostream>

#include "common/display.h"

namespace querylet {

namespace {

// The token pattern: white space is skipped, the token is the group. White
// space, word characters and digits are understood in the Unicode sense.
constexpr const char* kTokenPattern = R"(\s*(>=|<=|=|>|<|,|\*|'[^']*'|"[^"]*"|[A-Za-z_][\w.]*|-?\d+(?:\.\d+)?))";

// Anchoring makes a match start exactly at the given offset. Without it the search would skip over
// characters that form no token and the parse error would never be raised.
pcre2_code* compile_anchored(const char* pattern) {
  int err = 0;
  PCRE2_SIZE off = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED,
                                   PCRE2_UTF | PCRE2_UCP | PCRE2_ANCHORED, &err, &off, nullptr);
  if (!code) throw std::logic_error("token pattern does not compile");
  return code;
}

// The token pattern, and the test that only white space is left.
class TokenPattern {
 public:
  TokenPattern() : code_(compile_anchored(kTokenPattern)), blank_(compile_anchored(R"(\s*\z)")) {}
  ~TokenPattern() {
    pcre2_code_free(code_);
    pcre2_code_free(blank_);
  }
  // The object owns both compiled patterns, so a copy would free them twice.
  TokenPattern(const TokenPattern&) = delete;
  TokenPattern& operator=(const TokenPattern&) = delete;
  const pcre2_code* code() const { return code_; }
  const pcre2_code* blank() const { return blank_; }

 private:
  pcre2_code* code_;
  pcre2_code* blank_;
};

// Compiled on first use and shared by later calls; initialization of a local static is
// thread-safe.
const TokenPattern& token_pattern() {
  static const TokenPattern p;
  return p;
}

// The first `n` code points of valid UTF-8 `s` from byte `pos`.
std::string excerpt(const std::string& s, size_t pos, size_t n) {
  // Bytes of the form 10xxxxxx continue a character, so the cut never falls inside one: a two-byte
  // letter counts once towards n.
  size_t end = pos;
  for (size_t k = 0; k < n && end < s.size(); ++k) {
    ++end;
    while (end < s.size() && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) ++end;
  }
  return s.substr(pos, end - pos);
}

// Keywords are ASCII, so an ASCII upper-casing decides them.
std::string upper(const std::string& s) {
  std::string u = s;
  for (char& c : u)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return u;
}

// The keyword must be given in upper case. A quoted token keeps its quotes here, so 'and' in
// quotes is a value and not the keyword.
bool is_keyword(const std::string& token, const char* keyword) { return upper(token) == keyword; }

std::string trim_space(const std::string& s) {
  size_t a = 0, b = s.size();
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (a < b && space(s[a])) ++a;
  while (b > a && space(s[b - 1])) --b;
  return s.substr(a, b - a);
}

// An integer literal: its value when it fits int64, else its validated text
// (the codec clamps a bound beyond int64 or matches nothing).
vq9::Bound int_bound(const Literal& lit, bool lower, bool strict) {
  // A leading plus sign or inner white space can arrive only from a quoted literal, since the
  // token pattern admits neither in a bare number.
  std::string s = trim_space(lit.value);
  size_t i = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
  bool digits = i < s.size();
  // Only ASCII digits pass. The token pattern also accepts other Unicode digits, and those are
  // refused here.
  for (size_t k = i; k < s.size(); ++k) digits = digits && s[k] >= '0' && s[k] <= '9';
  if (!digits) throw std::invalid_argument("invalid integer literal " + vq9::repr_str(lit.value));
  // from_chars accepts a minus sign but no plus sign, so the plus is dropped first.
  std::string_view num = s[0] == '+' ? std::string_view(s).substr(1) : std::string_view(s);
  int64_t v = 0;
  auto r = std::from_chars(num.data(), num.data() + num.size(), v);
  if (r.ec != std::errc()) return s;  // beyond int64: strictness cannot change what it selects
  // Integers are one apart, so a strict bound moves by one: "> 5" becomes a lower bound of 6 and
  // "< 5" an upper bound of 4. At the ends of int64 that step would overflow, so a text just
  // beyond the range is returned instead.
  if (!strict) return v;
  if (lower) {
    if (v == INT64_MAX) return std::string("9223372036854775808");  // nothing is greater
    return v + 1;
  }
  if (v == INT64_MIN) return std::string("-9223372036854775809");  // nothing is smaller
  return v - 1;
}

// A decimal literal as a double (also "inf", "nan" in any case, exponents);
// a strict bound becomes the next double inward, which is exact.
vq9::Bound dec_bound(const Literal& lit, bool lower, bool strict) {
  std::string s = trim_space(lit.value);
  // The character filter keeps out forms that strtod would read but that are not decimal, such as
  // hexadecimal "0x10" or "nan(1)".
  bool ok = !s.empty();
  for (char c : s)
    if (!((c >= '0' && c <= '9') || c == '.' || c == '+' || c == '-' || c == 'e' || c == 'E' ||
          std::string_view("infatyINFATY").find(c) != std::string_view::npos))
      ok = false;
  double d = 0;
  if (ok) {
    char* end = nullptr;
    d = std::strtod(s.c_str(), &end);
    // The whole text must be consumed, so "1.2.3" fails although strtod reads its first part.
    ok = end == s.c_str() + s.size();
  }
  if (!ok) throw std::invalid_argument("invalid decimal literal " + vq9::repr_str(lit.value));
  if (std::isnan(d)) throw std::invalid_argument("decimal literal " + vq9::repr_str(lit.value) + " is not a number");
  if (strict) d = std::nextafter(d, lower ? HUGE_VAL : -HUGE_VAL);
  return d;
}

}  // namespace

// Each round matches one token at pos and continues behind it. Every alternative of the pattern
// takes at least one character, so the loop ends. For "a>=5" the tokens are "a", ">=" and "5",
// because the two-character operators are tried first.
std::vector<std::string> tokenize(const std::string& query) {
  const pcre2_code* code = token_pattern().code();
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(code, nullptr);
  std::vector<std::string> tokens;
  size_t pos = 0;
  try {
    while (pos < query.size()) {
      int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(query.data()), query.size(), pos, 0, md, nullptr);
      // The error codes are negative and count downwards, so ERR1 is the upper end of this range.
      if (rc <= PCRE2_ERROR_UTF8_ERR1 && rc >= PCRE2_ERROR_UTF8_ERR21)
        throw std::invalid_argument("query is not valid UTF-8");
      if (rc < 0) {
        if (pcre2_match(token_pattern().blank(), reinterpret_cast<PCRE2_SPTR>(query.data()), query.size(), pos, 0, md,
                        nullptr) >= 0)
          break;  // only white space is left
        throw std::invalid_argument("parse error near " + vq9::repr_str(excerpt(query, pos, 24)));
      }
      PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
      // Pair 1 of the offsets is the token without leading white space; ov[1] is the end of the
      // whole match.
      tokens.push_back(query.substr(ov[2], ov[3] - ov[2]));
      pos = ov[1];
    }
  } catch (...) {
    pcre2_match_data_free(md);
    throw;
  }
  pcre2_match_data_free(md);
  return tokens;
}

// A quoted token loses its first and last character, so '' gives an empty value. The number
// readers look only at the value, so '5' and 5 give the same bound.
Literal litval(const std::string& token) {
  if (!token.empty() && (token[0] == '\'' || token[0] == '"'))
    return Literal{true, token.size() >= 2 ? token.substr(1, token.size() - 2) : std::string()};
  return Literal{false, token};
}

Compiled compile_sql(const std::string& query) {
  std::vector<std::string> t = tokenize(query);
  const size_t n = t.size();
  if (n == 0 || !is_keyword(t[0], "SELECT")) throw std::invalid_argument("query must start with SELECT");
  Compiled out;
  size_t i = 1;
  if (i < n && t[i] == "*") {
    ++i;
  } else {
    // Set before the loop, so a query without column names yields an empty list and not the "all
    // columns" of a star.
    out.select.emplace();
    for (; i < n && !is_keyword(t[i], "WHERE"); ++i)
      if (t[i] != ",") out.select->push_back(t[i]);
  }
  if (i == n) return out;
  if (!is_keyword(t[i], "WHERE")) throw std::invalid_argument("unexpected token " + vq9::repr_str(t[i]));
  ++i;
  // Takes the next token or reports what was missing. The reference points into t, which must not
  // change while col is in use.
  auto next = [&](const char* what) -> const std::string& {
    if (i >= n) throw IncompleteQuery(std::string("query ends inside a condition (expected ") + what + ")");
    return t[i++];
  };
  while (i < n) {
    const std::string& col = next("a column");
    std::string op = upper(next("an operator"));
    Condition c;
    c.op = op;
    if (op == "BETWEEN") {
      c.lo = litval(next("a value"));
      // BETWEEN consumes its own AND here, so in "a BETWEEN 1 AND 5 AND b = 2" only the second AND
      // reaches the check that joins conditions.
      if (!is_keyword(next("AND"), "AND")) throw std::invalid_argument("BETWEEN expects AND");
      c.hi = litval(next("a value"));
    } else if (op == ">=" || op == ">" || op == "<=" || op == "<" || op == "=") {
      c.lo = litval(next("a value"));
    } else {
      throw std::invalid_argument("unsupported operator " + vq9::repr_str(op));
    }
    // Groups by the reference exactly as typed: "a > 1 AND b = 2 AND a < 9" gives a two conditions
    // and b one. A name and an index for the same column stay separate here.
    auto it = out.conditions.begin();
    while (it != out.conditions.end() && it->first != col) ++it;
    if (it == out.conditions.end()) {
      out.conditions.emplace_back(col, std::vector<Condition>{});
      // Adding an element can move the storage, so the iterator is taken anew.
      it = out.conditions.end() - 1;
    }
    it->second.push_back(std::move(c));
    if (i < n) {
      if (!is_keyword(t[i], "AND")) throw std::invalid_argument("unexpected token " + vq9::repr_str(t[i]));
      ++i;  // an AND at the very end is accepted
    }
  }
  return out;
}

std::vector<std::pair<std::string, vq9::Predicate>> build_where(
    const std::function<int(const std::string&)>& coltype,
    const std::vector<std::pair<std::string, std::vector<Condition>>>& conditions) {
  std::vector<std::pair<std::string, vq9::Predicate>> where;
  for (const auto& [col, conds] : conditions) {
    int t = coltype(col);
    for (const Condition& c : conds) {
      // Equality passes the literal on as text for every column type, so it needs no number check
      // and also works on text columns.
      if (c.op == "=") {
        where.emplace_back(col, vq9::Predicate::equal(c.lo.value));
        continue;
      }
      if (t != vq9::T_INT && t != vq9::T_DEC)
        throw std::invalid_argument("range predicate on text column " + vq9::repr_str(col));
      auto bound = [&](const Literal& lit, bool lower, bool strict) {
        return t == vq9::T_DEC ? dec_bound(lit, lower, strict) : int_bound(lit, lower, strict);
      };
      vq9::Bound lo, hi;  // monostate: open
      if (c.op == "BETWEEN") {
        // Both ends are inclusive and are passed on in the order written, even when the first is
        // larger.
        lo = bound(c.lo, true, false);
        hi = bound(c.hi, false, false);
      } else if (c.op == ">=" || c.op == ">") {
        lo = bound(c.lo, true, c.op == ">");
      } else {
        // A comparison keeps its single operand in lo, also when it is an upper bound. "< 10" on
        // an integer column gives hi = 9 and leaves lo open.
        hi = bound(c.lo, false, c.op == "<");
      }
      where.emplace_back(col, vq9::Predicate::range(lo, hi));
    }
  }
  return where;
}

SqlResult run_sql(const std::string& vq9_path, const std::string& query) {
  SqlResult r;
  r.reader = std::make_unique<slicer::RangeReader>(vq9_path);
  Compiled c = compile_sql(query);
  // The lambda borrows the reader owned by r, which is fine because build_where finishes before r
  // is returned.
  auto where = build_where([&](const std::string& col) { return r.reader->coltype(col); }, c.conditions);
  r.result = r.reader->scan(where, c.select);
  return r;
}

const std::string& usage() {
  static const std::string text =
      "\n"
      "A small SQL-ish front-end over queryable VQ-9 files. Compiles a constrained\n"
      "SELECT ... WHERE into predicate/projection pushdown on the range-GET reader, so a\n"
      "query fetches only the touched blocks (and, on an object store, only those byte ranges).\n"
      "\n"
      "Supported grammar (case-insensitive keywords, conditions joined by AND):\n"
      "\n"
      "    SELECT * | col[, col...]\n"
      "    [ WHERE <cond> [ AND <cond> ]* ]\n"
      "    <cond> := col BETWEEN v AND v\n"
      "            | col (>= | <= | > | <) v          (numeric)\n"
      "            | col = v                          (numeric or 'string')\n"
      "\n"
      "`col` is a field/column name or index. Strict >/< are exact on integer and\n"
      "decimal columns; conditions on one column all apply. Run:\n"
      "\n"
      "    vq9 sql trades.vq9 \"SELECT aggId, price WHERE ts BETWEEN 1704067200000 AND 1704067201000 AND price >= "
      "42000\"\n";
  return text;
}

int main(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err) {
  if (argv.size() < 3) {
    out << usage() << "\n";
    return 2;
  }
  SqlResult r = run_sql(argv[1], argv[2]);
  const auto& rows = r.result.rows;
  const size_t shown = std::min<size_t>(rows.size(), 50);
  for (size_t k = 0; k < shown; ++k) {
    const vq9::Row row = rows.row(k);  // only the shown rows are built
    std::string line;
    for (size_t c = 0; c < row.size(); ++c) {
      if (c) line += ',';
      if (row[c]) line += *row[c];
    }
    out << line << "\n";
  }
  if (rows.size() > 50)
    out << "... (" << vq9::with_thousands(static_cast<int64_t>(rows.size())) << " rows total; showing 50)\n";
  // Flushed before the summary is written, so the rows come first when both streams share a
  // terminal.
  out.flush();
  const vq9::Json& s = r.result.stats;
  auto num = [&](const char* key) { return s.value(key, int64_t{0}); };
  // The divisor is at least 1, which avoids a division by zero when the statistic is absent or 0.
  // A file of 1,000,000 bytes with 40,000 read gives "25x".
  double ratio =
      static_cast<double>(num("file_size")) / static_cast<double>(std::max<int64_t>(num("file_bytes_read"), 1));
  char rbuf[64];
  std::snprintf(rbuf, sizeof rbuf, "%.0f", std::nearbyint(ratio));
  err << "# matched " << vq9::with_thousands(num("matched")) << " | groups " << num("groups_scanned") << "/"
      << num("total_groups") << " | read " << vq9::with_thousands(num("file_bytes_read")) << "/"
      << vq9::with_thousands(num("file_size")) << " B (" << rbuf << "x less I/O)" << std::endl;
  return 0;
}

}  // namespace querylet
