// The SQL subset of nimbus: tokenizer, compiler and the exact row filter.
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "common/display.h"
#include "gateways/nimbus.h"
#include "gateways/s3_text.h"

namespace nimbus {

namespace {

// The text is the source spelling with its quotes kept: tokenize advances by its length, and a
// quoted name can be told from a keyword.
struct Token {
  std::string kind;  // str, num, op, punc, ident; empty past the end
  std::string text;
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The token at `i`, tried in the order str, num, op, punc, ident; its length
// is 0 when nothing matches.
Token match_at(std::string_view s, size_t i) {
  const size_t n = s.size();
  // A doubled quote stays inside the string, so 'it''s' is one token. A string that is never
  // closed falls through to the later cases, none of which takes a quote, and ends as no match.
  if (s[i] == '\'') {
    size_t j = i + 1;
    while (j < n) {
      if (s[j] == '\'') {
        if (j + 1 < n && s[j + 1] == '\'') {
          j += 2;
          continue;
        }
        return {"str", std::string(s.substr(i, j + 1 - i))};
      }
      ++j;
    }
  }
  {
    size_t j = i;
    // The minus belongs to the number only when a digit follows, so "- 1" does not match here.
    if (j < n && s[j] == '-') ++j;
    size_t d = j;
    while (j < n && is_digit(s[j])) ++j;
    if (j > d) {
      // The point is taken only with a digit after it: "1.5" is one token, while "1." gives "1"
      // and leaves the point to fail as an unexpected character.
      if (j + 1 < n && s[j] == '.' && is_digit(s[j + 1])) {
        j += 1;
        while (j < n && is_digit(s[j])) ++j;
      }
      return {"num", std::string(s.substr(i, j - i))};
    }
  }
  // Two-character operators come first; otherwise "<=" would split into "<" and "=".
  for (std::string_view op : {"<=", ">=", "<>", "!=", "=", "<", ">"})
    if (s.substr(i, op.size()) == op) return {"op", std::string(op)};
  if (s[i] == '(' || s[i] == ')' || s[i] == ',' || s[i] == '*') return {"punc", std::string(1, s[i])};
  if (s[i] == '"' || s[i] == '`') {
    // There is no escape for the closing quote, and an empty quoted name is no match.
    size_t close = s.find(s[i], i + 1);
    if (close != std::string_view::npos && close > i + 1) return {"ident", std::string(s.substr(i, close + 1 - i))};
  }
  if (is_alpha(s[i]) || s[i] == '_') {
    size_t j = i + 1;
    while (j < n && (is_alpha(s[j]) || is_digit(s[j]) || s[j] == '_' || s[j] == '.' || s[j] == '/' || s[j] == '-')) ++j;
    return {"ident", std::string(s.substr(i, j - i))};
  }
  return {};
}

// Splits the whole text before any parsing, so a bad character anywhere is reported ahead of a
// grammar fault.
std::vector<Token> tokenize(std::string_view s) {
  std::vector<Token> out;
  size_t i = 0;
  size_t cp = 0;  // the position in code points, as messages count
  while (i < s.size()) {
    if (is_space(s[i])) {
      ++i;
      ++cp;
      continue;
    }
    Token t = match_at(s, i);
    if (t.text.empty()) {
      size_t end = i;
      vq9::next_code_point(s, end);
      throw SqlError("unexpected character at " + std::to_string(cp) + ": " + vq9::repr_str(s.substr(i, end - i)));
    }
    // UTF-8 continuation bytes (10xxxxxx) are not counted: 'é' with its quotes is 4 bytes but
    // moves the position by 3.
    for (size_t k = 0; k < t.text.size(); ++k)
      if ((static_cast<unsigned char>(t.text[k]) & 0xC0) != 0x80) ++cp;
    i += t.text.size();
    out.push_back(std::move(t));
  }
  return out;
}

// Relies on match_at, which yields a quoted name only with both quotes and at least one character
// between them; the subtraction would wrap on a lone quote.
std::string unquote_ident(const std::string& t) {
  if (!t.empty() && (t[0] == '"' || t[0] == '`')) return t.substr(1, t.size() - 2);
  return t;
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

Literal literal(const Token& t) {
  if (t.kind == "str") {
    std::string out;
    // Runs from after the opening quote to before the closing one.
    for (size_t i = 1; i + 1 < t.text.size(); ++i) {
      out += t.text[i];
      if (t.text[i] == '\'') ++i;  // the second quote of a pair
    }
    return out;
  }
  if (t.kind == "num") {
    if (t.text.find('.') != std::string::npos) return std::strtod(t.text.c_str(), nullptr);
    int64_t v = 0;
    auto [p, ec] = std::from_chars(t.text.data(), t.text.data() + t.text.size(), v);
    // Integers beyond 64 bits are kept as the nearest double.
    if (ec != std::errc()) return std::strtod(t.text.c_str(), nullptr);
    return v;
  }
  // Past the end of the query the kind is empty and the message says None.
  throw SqlError("expected a literal, got " + (t.kind.empty() ? std::string("None") : vq9::repr_str(t.text)));
}

}  // namespace

SqlQuery parse_sql(std::string_view sql) {
  size_t b = 0, e = sql.size();
  while (b < e && is_space(sql[b])) ++b;
  while (e > b && is_space(sql[e - 1])) --e;
  std::string_view s = sql.substr(b, e - b);
  while (!s.empty() && s.back() == ';') s.remove_suffix(1);
  const std::vector<Token> toks = tokenize(s);
  size_t pos = 0;
  // Reading past the end gives this empty token, whose kind matches no test, so each caller fails
  // with its own message instead of running off the vector.
  static const Token kEnd{};
  auto peek = [&]() -> const Token& { return pos < toks.size() ? toks[pos] : kEnd; };
  auto take = [&]() -> const Token& {
    const Token& t = peek();
    ++pos;
    return t;
  };
  // Keywords are not reserved: a word counts as one only where the grammar asks for it. The word
  // passed in must be lower case, and a quoted "from" never matches because its text keeps the
  // quotes.
  auto kw = [&](const char* word) { return peek().kind == "ident" && lower(peek().text) == word; };
  auto is_punc = [&](const char* p) { return peek().kind == "punc" && peek().text == p; };

  SqlQuery q;
  if (!kw("select")) throw SqlError("query must start with SELECT");
  take();
  if (is_punc("*")) {
    take();
  } else {
    // Made before the first name, since an unset list means "*".
    q.select.emplace();
    for (;;) {
      const Token& t = take();
      if (t.kind != "ident") throw SqlError("expected a column name in the SELECT list");
      q.select->push_back(unquote_ident(t.text));
      if (!is_punc(",")) break;
      take();
    }
  }
  if (!kw("from")) throw SqlError("expected FROM");
  take();
  {
    const Token& t = take();
    if (t.kind != "ident") throw SqlError("expected an object name after FROM");
    q.object = unquote_ident(t.text);
  }
  if (kw("where")) {
    take();
    for (;;) {
      const Token& c = take();
      if (c.kind != "ident") throw SqlError("expected a column name in WHERE");
      std::string col = unquote_ident(c.text);
      const Token& op = take();
      if (op.kind == "ident" && lower(op.text) == "between") {
        Literal lo = literal(take());
        // This AND belongs to BETWEEN and is consumed here; the one tested at the foot of the loop
        // joins conditions. So "a between 1 and 5 and b = 2" gives a >= 1, a <= 5 and b = 2.
        if (!kw("and")) throw SqlError("BETWEEN requires AND");
        take();
        Literal hi = literal(take());
        q.where.push_back({col, ">=", std::move(lo)});
        q.where.push_back({col, "<=", std::move(hi)});
      } else {
        if (op.kind != "op") throw SqlError("expected an operator after " + vq9::repr_str(col));
        std::string o = op.text == "!=" ? "<>" : op.text;
        if (o == "<>") throw SqlError("the <> / != operator is not supported in v1");
        q.where.push_back({col, o, literal(take())});
      }
      if (!kw("and")) break;
      take();
    }
  }
  if (kw("limit")) {
    take();
    const Token& t = take();
    if (t.kind != "num" || t.text.find('.') != std::string::npos) throw SqlError("LIMIT requires an integer");
    Literal v = literal(t);
    // A count beyond 64 bits arrives from literal as a double and is clamped to the nearest
    // int64_t limit. A negative count is passed on unchanged.
    q.limit = std::holds_alternative<int64_t>(v) ? std::get<int64_t>(v)
                                                 : (std::get<double>(v) < 0 ? INT64_MIN : INT64_MAX);
  }
  if (pos < toks.size()) throw SqlError("unexpected trailing tokens near " + vq9::repr_str(toks[pos].text));
  return q;
}

namespace {

// A cell read as a number the way decimal float texts are read: blanks
// around, sign, fraction, exponent, inf/infinity/nan, "_" between digits.
std::optional<double> cell_number(std::string_view cell) {
  size_t b = 0, e = cell.size();
  while (b < e && is_space(cell[b])) ++b;
  while (e > b && is_space(cell[e - 1])) --e;
  std::string t;
  for (size_t i = b; i < e; ++i) {
    char c = cell[i];
    if (c == '_') {
      // An underscore needs a digit on both sides: "1_000" reads as 1000, while "_1", "1_" and
      // "1__0" are not numbers.
      if (i == b || i + 1 >= e || !is_digit(cell[i - 1]) || !is_digit(cell[i + 1])) return std::nullopt;
      continue;
    }
    // strtod would also accept hexadecimal floats and the nan(...) form, which decimal text does
    // not include.
    if (c == 'x' || c == 'X' || c == '(' || c == 'p' || c == 'P') return std::nullopt;
    t += c;
  }
  if (t.empty()) return std::nullopt;
  char* end = nullptr;
  double v = std::strtod(t.c_str(), &end);
  // The whole text must be consumed, so "12abc" is not a number.
  if (end != t.c_str() + t.size()) return std::nullopt;
  return v;
}

// With NaN on either side every operator gives false, as does an operator not listed.
template <class T>
bool compare(const T& a, std::string_view op, const T& b) {
  if (op == "=") return a == b;
  if (op == ">") return a > b;
  if (op == ">=") return a >= b;
  if (op == "<") return a < b;
  if (op == "<=") return a <= b;
  return false;
}

}  // namespace

// The literal's type picks the comparison, not the cell's. Against '9' the cell 10 compares as
// text and is smaller; against 9 it compares as a number and is greater. Numbers meet as doubles,
// so = 5 accepts the cells 5, 5.0 and 5e0.
bool exact_ok(std::string_view cell, std::string_view op, const Literal& val) {
  std::string decoded = portico::csv_cell(cell);
  if (const auto* text = std::get_if<std::string>(&val)) return compare<std::string>(decoded, op, *text);
  auto x = cell_number(decoded);
  if (!x) return false;
  double v = std::holds_alternative<int64_t>(val) ? static_cast<double>(std::get<int64_t>(val)) : std::get<double>(val);
  return compare<double>(*x, op, v);
}

}  // namespace nimbus
