/*
 * Takes sshd syslog text apart into twelve streams and builds it back. Encoding goes line by line:
 * the prefix is matched, then the message is tried against the loaded templates in order, and one
 * flag byte per line records whether the line went out whole, as fields plus raw message, or as
 * fields plus template index and slot texts. Decoding walks the flags and takes the next entry
 * from each stream a line used, so both sides must touch the streams in the same line order. A
 * stray separator or a skipped entry would shift everything after it in that stream. The CSV
 * reader supplies the templates, and the split, cut and join helpers work on views that borrow
 * from the caller's text.
 */
#include "codecs/authtrail/authtrail.h"

#include <array>
#include <charconv>
#include <cstring>
#include <stdexcept>

#include "common/files.h"
#include "common/utf8.h"

namespace authtrail {

namespace {

using keystone::append_varint;

constexpr std::string_view kSlot = "<*>";

// White space of ISO-8859-1 text: 0x09-0x0D, 0x1C-0x1F, 0x20, 0x85, 0xA0.
constexpr std::array<bool, 256> make_space_table() {
  std::array<bool, 256> t{};
  for (int c = 0x09; c <= 0x0D; ++c) t[c] = true;
  for (int c = 0x1C; c <= 0x20; ++c) t[c] = true;
  t[0x85] = true;
  t[0xA0] = true;
  return t;
}
constexpr auto kSpace = make_space_table();

// The cast matters where char is signed: bytes from 0x80 up would otherwise become negative
// indices.
inline bool is_space(char c) { return kSpace[static_cast<unsigned char>(c)]; }
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }
inline bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
inline bool is_lower(char c) { return c >= 'a' && c <= 'z'; }

// Appends `piece` to a line-feed-joined stream of `count` entries so far.
inline void append_entry(Bytes& out, size_t& count, std::string_view piece) {
  // The count rises for an empty piece too, so one empty entry and no entry both leave an empty
  // stream; the line flags tell the decoder whether there is one to read.
  if (count++) out += '\n';
  out.append(piece);
}

// Literal parts of a template text cut at every "<*>" (non-overlapping, left to right).
std::vector<std::string_view> cut_at_slots(std::string_view text) {
  // There is one more part than there are slots, so the result has at least one element: "a <*>
  // b<*>" gives "a ", " b" and "".
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t at = text.find(kSlot, start);
    if (at == std::string_view::npos) break;
    parts.push_back(text.substr(start, at - start));
    start = at + kSlot.size();
  }
  parts.push_back(text.substr(start));
  return parts;
}

// Fills literal parts with slot texts: p0, then (var j, p j) while both exist.
template <typename Parts, typename Vars>
void fill_parts(std::string& out, const Parts& parts, const Vars& vars) {
  // Relies on at least one part, which cut_at_slots and TemplatePattern provide. Too few variables
  // end the output early: parts a, b, c with the one variable x give "axb". Surplus variables are
  // ignored.
  out.append(parts[0]);
  for (size_t j = 1; j < parts.size() && j - 1 < vars.size(); ++j) {
    out.append(vars[j - 1]);
    out.append(parts[j]);
  }
}

// The same straight from the template text, without cutting it first.
void fill_slots(std::string& out, std::string_view text, const std::vector<std::string_view>& vars) {
  size_t at = text.find(kSlot);
  // Without a slot, at is npos and this copies the whole text; the loop below then does not run.
  out.append(text.substr(0, at));
  for (size_t j = 0; at != std::string_view::npos && j < vars.size(); ++j) {
    size_t start = at + kSlot.size();
    // The next slot is looked up before anything is written, because it gives both the end of the
    // literal that follows this variable and whether the loop goes on.
    at = text.find(kSlot, start);
    out.append(vars[j]);
    out.append(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
  }
}

// Splits a "vars" entry at every NUL; the empty entry stands for no variables.
void split_vars_entry(std::string_view entry, std::vector<std::string_view>& vars) {
  vars.clear();
  // Falling through would yield one empty variable instead of none. A matched slot has at least
  // one char, so the encoder writes an empty entry only for a template without slots.
  if (entry.empty()) return;
  size_t start = 0;
  for (;;) {
    size_t at = entry.find('\0', start);
    if (at == std::string_view::npos) break;
    vars.push_back(entry.substr(start, at - start));
    start = at + 1;
  }
  vars.push_back(entry.substr(start));
}

void append_decimal(std::string& out, uint64_t v) {
  // The largest 64-bit value has 20 digits, so the conversion cannot run out of room and its error
  // code needs no check.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

// Parses the pid digits; nothing when the value does not fit 64 bits, which
// the varint reader could not read back.
std::optional<uint64_t> parse_pid(std::string_view digits) {
  uint64_t v = 0;
  auto res = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // An overflow sets ec, so 18446744073709551616 gives nothing, and the encoder then stores that
  // line verbatim. The ptr test demands that every char was used and also turns down an empty
  // text.
  if (res.ec != std::errc() || res.ptr != digits.data() + digits.size()) return std::nullopt;
  return v;
}

// Unicode white space as the platform's str.strip() sees it.
bool is_unicode_space(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20) || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

// Code points of valid UTF-8 text.
std::vector<uint32_t> utf8_code_points(std::string_view s) {
  std::vector<uint32_t> cps;
  cps.reserve(s.size());
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t i = 0, n = s.size();
  while (i < n) {
    unsigned char c = p[i];
    uint32_t cp;
    size_t len;
    // The lead byte alone picks the length, and continuation bytes are not verified, so the text
    // must have been validated before. Example: 0xC3 0xA9 gives (0x03 << 6) | 0x29 = 0xE9.
    if (c < 0x80) {
      cp = c;
      len = 1;
    } else if (c < 0xE0) {
      cp = c & 0x1F;
      len = 2;
    } else if (c < 0xF0) {
      cp = c & 0x0F;
      len = 3;
    } else {
      cp = c & 0x07;
      len = 4;
    }
    if (len > n - i) throw std::invalid_argument("truncated UTF-8 sequence");
    for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (p[i + k] & 0x3F);
    cps.push_back(cp);
    i += len;
  }
  return cps;
}

}  // namespace

// ---------------------------------------------------------------------------
// Prefix

std::optional<Prefix> match_prefix(std::string_view line) {
  // "Mmm dd hh:mm:ss " is 16 fixed chars.
  if (line.size() < 16) return std::nullopt;
  // The size test above makes the fixed offsets 0 to 15 readable. In "Jan  5 03:04:05 web1
  // sshd[812]: hi" the host is at 16 to 19, the pid at 26 to 28 and the message starts at 32.
  const char* s = line.data();
  if (!is_upper(s[0]) || !is_lower(s[1]) || !is_lower(s[2]) || s[3] != ' ') return std::nullopt;
  // Only the shape is checked, not the calendar: day 99 passes. That costs nothing, since the
  // fields are stored as text and come back as they were.
  if (!(s[4] == ' ' || is_digit(s[4])) || !is_digit(s[5]) || s[6] != ' ') return std::nullopt;
  if (!is_digit(s[7]) || !is_digit(s[8]) || s[9] != ':' || !is_digit(s[10]) || !is_digit(s[11]) || s[12] != ':' ||
      !is_digit(s[13]) || !is_digit(s[14]) || s[15] != ' ')
    return std::nullopt;
  // The host is the whole run of non-space chars: a shorter one would be
  // followed by a non-space char where " sshd[" needs its space.
  size_t pos = 16, n = line.size();
  while (pos < n && !is_space(s[pos])) ++pos;
  if (pos == 16) return std::nullopt;
  size_t host_end = pos;
  constexpr std::string_view kTag = " sshd[";
  // pos is at most n, so substr does not throw; a remainder shorter than the tag simply compares
  // unequal.
  if (line.substr(pos, kTag.size()) != kTag) return std::nullopt;
  pos += kTag.size();
  size_t pid_start = pos;
  while (pos < n && is_digit(s[pos])) ++pos;
  if (pos == pid_start) return std::nullopt;
  size_t pid_end = pos;
  constexpr std::string_view kClose = "]: ";
  if (line.substr(pos, kClose.size()) != kClose) return std::nullopt;
  pos += kClose.size();
  // The message is everything after: lines hold no line feed.
  Prefix p;
  // The separators between the fields are not kept, because decode_pieces writes the same fixed
  // chars back. Accepting any other separator here would break the round trip.
  p.month = line.substr(0, 3);
  p.day = line.substr(4, 2);
  p.time = line.substr(7, 8);
  p.host = line.substr(16, host_end - 16);
  p.pid = line.substr(pid_start, pid_end - pid_start);
  p.message = line.substr(pos);
  return p;
}

// ---------------------------------------------------------------------------
// Templates

TemplatePattern::TemplatePattern(std::string_view text) {
  // The member initializer leaves one empty part in place; kept, it would stand as p0 and shift
  // every literal by one.
  parts_.clear();
  for (auto part : cut_at_slots(text)) parts_.emplace_back(part);
}

// Example: "from <*> port <*>" has the parts "from ", " port " and "". On "from a port 22" the
// search for " port " starts at 6 and hits there, giving slot "a"; the last slot then runs from 12
// to the end, giving "22". After a failed match, slots may hold the first few views and must not
// be used.
bool TemplatePattern::match(std::string_view msg, std::vector<std::string_view>& slots) const {
  slots.clear();
  const size_t k = parts_.size() - 1;
  if (k == 0) return msg == parts_[0];
  if (!msg.starts_with(parts_[0])) return false;
  size_t pos = parts_[0].size();
  // Each inner slot ends at the first occurrence of the next literal that
  // leaves it at least one char. Taking a later occurrence only leaves less
  // room for the rest, and whatever matched after a later occurrence also
  // matches after the first one (the next slot simply grows), so this is
  // exactly the shortest-first answer of a backtracking search.
  for (size_t j = 1; j < k; ++j) {
    const std::string& lit = parts_[j];
    if (pos >= msg.size()) return false;
    // Starting at pos + 1 gives the slot its one char. Between two adjacent slots the literal is
    // empty and is found right there, so "<*><*>" on "abc" gives "a" and "bc".
    size_t at = msg.find(lit, pos + 1);
    if (at == std::string_view::npos) return false;
    slots.push_back(msg.substr(pos, at - pos));
    pos = at + lit.size();
  }
  // The last slot runs up to the final literal, anchored at the end.
  const std::string& last = parts_[k];
  // Keeps the final literal from overlapping text already used: "a<*>a" must not match "aa",
  // though that ends with "a". It also keeps the length computed below from wrapping.
  if (msg.size() - pos < last.size() + 1) return false;
  if (!msg.ends_with(last)) return false;
  slots.push_back(msg.substr(pos, msg.size() - last.size() - pos));
  return true;
}

// Works as a state machine fed one char at a time, with an extra end mark after each line. A
// record is complete only when the state is back at START_RECORD after that mark, which is how a
// quoted field can span lines.
std::vector<std::vector<std::string>> parse_csv(std::string_view text) {
  // Line ends CR LF, CR and LF all become LF first, as a text-mode read does.
  std::string norm;
  norm.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r') {
      norm += '\n';
      // The line feed of a CR LF pair is skipped so that the pair counts as one line end. This
      // applies inside quoted fields as well.
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      norm += c;
    }
  }

  enum State { START_RECORD, START_FIELD, IN_FIELD, IN_QUOTED_FIELD, QUOTE_IN_QUOTED_FIELD, EAT_NL };
  std::vector<std::vector<std::string>> records;
  std::vector<std::string> fields;
  std::string field;
  State state = START_RECORD;
  auto save_field = [&] {
    fields.push_back(std::move(field));
    field.clear();
  };
  // Feeds one char, or the end-of-line mark (eol) that follows every line.
  auto feed = [&](char c, bool eol) {
    bool nl = !eol && c == '\n';
    switch (state) {
      case START_RECORD:
        if (eol) return;  // blank line: empty record
        // A line of just a line feed saves no field, so it becomes a record with no fields, which
        // parse_templates drops by its size test.
        if (nl) {
          state = EAT_NL;
          return;
        }
        state = START_FIELD;
        [[fallthrough]];
      case START_FIELD:
        if (nl || eol) {
          save_field();
          state = eol ? START_RECORD : EAT_NL;
        } else if (c == '"') {
          state = IN_QUOTED_FIELD;
        } else if (c == ',') {
          save_field();
        } else {
          field += c;
          state = IN_FIELD;
        }
        return;
      case IN_FIELD:
        if (nl || eol) {
          save_field();
          state = eol ? START_RECORD : EAT_NL;
        } else if (c == ',') {
          save_field();
          state = START_FIELD;
        } else {
          field += c;
        }
        return;
      case IN_QUOTED_FIELD:
        // The line feed itself was already added to the field as an ordinary char; the end mark
        // adds nothing and the field stays open.
        if (eol) return;
        if (c == '"')
          state = QUOTE_IN_QUOTED_FIELD;
        else
          field += c;
        return;
      case QUOTE_IN_QUOTED_FIELD:
        // A quote inside a quoted field is either its end or the first half of a doubled quote,
        // and only the next char tells. So "a ""b""" in quotes reads as a "b".
        if (!eol && c == '"') {
          field += '"';
          state = IN_QUOTED_FIELD;
        } else if (!eol && c == ',') {
          save_field();
          state = START_FIELD;
        } else if (nl || eol) {
          save_field();
          state = eol ? START_RECORD : EAT_NL;
        } else {
          // Text after a closing quote joins the field as plain text: "ab"c reads as abc.
          field += c;
          state = IN_FIELD;
        }
        return;
      case EAT_NL:
        if (eol) state = START_RECORD;
        return;
    }
  };

  size_t pos = 0;
  while (pos < norm.size()) {
    size_t nl = norm.find('\n', pos);
    size_t end = nl == std::string::npos ? norm.size() : nl + 1;
    for (size_t i = pos; i < end; ++i) feed(norm[i], false);
    feed('\0', true);
    pos = end;
    if (state == START_RECORD) {
      records.push_back(std::move(fields));
      fields.clear();
    }
  }
  // A quoted field still open at the end of the text ends the last record.
  if (state == IN_QUOTED_FIELD || !field.empty()) {
    save_field();
    records.push_back(std::move(fields));
  }
  return records;
}

std::vector<Template> parse_templates(std::string_view csv_text) {
  // Must come first, since utf8_code_points trusts the byte structure and checks only for a
  // cut-off end.
  vq9::check_utf8(csv_text);
  std::vector<Template> out;
  for (const auto& rec : parse_csv(csv_text)) {
    if (rec.size() < 2 || rec[0].empty() || rec[0][0] != 'E') continue;
    auto cps = utf8_code_points(rec[1]);
    size_t b = 0, e = cps.size();
    while (b < e && is_unicode_space(cps[b])) ++b;
    while (e > b && is_unicode_space(cps[e - 1])) --e;
    std::string text;
    text.reserve(e - b);
    bool usable = true;
    // Narrows the text to one byte per char, the form log lines have: U+00E9 takes two bytes in
    // the CSV and becomes the single byte 0xE9. Stripping came first, so only a line feed inside
    // the text rules a record out, not one at its edges.
    for (size_t i = b; i < e && usable; ++i) {
      if (cps[i] > 0xFF || cps[i] == '\n')
        usable = false;
      else
        text += static_cast<char>(cps[i]);
    }
    // A left-out record takes no index: template numbers count the entries kept here.
    if (!usable) continue;
    // The pattern copies its literal parts, so moving text away on the next line leaves it intact.
    TemplatePattern pattern(text);
    out.push_back(Template{std::move(text), std::move(pattern)});
  }
  return out;
}

std::vector<Template> load_templates(const std::string& csv_path) { return parse_templates(vq9::read_file(csv_path)); }

// ---------------------------------------------------------------------------
// Line helpers

SplitText split_text(BytesView text) {
  SplitText st;
  size_t pos = 0;
  for (;;) {
    const void* hit = text.size() > pos ? std::memchr(text.data() + pos, '\n', text.size() - pos) : nullptr;
    if (!hit) break;
    size_t at = static_cast<size_t>(static_cast<const char*>(hit) - text.data());
    st.lines.push_back(text.substr(pos, at - pos));
    pos = at + 1;
  }
  // "a\nb" gives a, b without the flag, "a\n" gives a with the flag, and "\n" gives one empty line
  // with the flag. The views borrow from text, which must outlive them.
  if (pos < text.size() || text.empty() || text.back() != '\n')
    st.lines.push_back(text.substr(pos));
  else
    st.trailing_nl = true;
  return st;
}

void keep_first_lines(std::vector<std::string_view>& lines, int64_t max_lines) {
  size_t n = lines.size();
  size_t keep;
  if (max_lines >= 0)
    keep = static_cast<uint64_t>(max_lines) < n ? static_cast<size_t>(max_lines) : n;
  else {
    // With five lines and max_lines = -2 this is -(-1) + 1 = 2, so three lines stay. Dropping as
    // many as there are, or more, leaves none.
    uint64_t drop = static_cast<uint64_t>(-(max_lines + 1)) + 1;  // no overflow at INT64_MIN
    keep = drop >= n ? 0 : n - static_cast<size_t>(drop);
  }
  lines.resize(keep);
}

// No lines with trailing_nl set gives a lone line feed, the same bytes decode_pieces builds for a
// line count of zero.
Bytes join_lines(const std::vector<std::string_view>& lines, bool trailing_nl) {
  size_t total = lines.size() + (trailing_nl ? 1 : 0);
  for (auto l : lines) total += l.size();
  Bytes out;
  out.reserve(total);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out.append(lines[i]);
  }
  if (trailing_nl) out += '\n';
  return out;
}

vq9::EncodeResult encode_file_lines(
    const std::string& path, std::optional<int64_t> max_lines,
    const std::function<vq9::LinesResult(const std::vector<std::string_view>&, bool)>& encode_views) {
  Bytes raw = vq9::read_file(path);
  // The lines are views into raw, so raw must stay untouched until they have been encoded and, if
  // some were cut, joined.
  SplitText st = split_text(raw);
  const size_t all = st.lines.size();
  if (max_lines) keep_first_lines(st.lines, *max_lines);
  vq9::LinesResult lr = encode_views(st.lines, st.trailing_nl);
  vq9::EncodeResult res;
  res.streams = std::move(lr.streams);
  res.stats = std::move(lr.stats);
  // Cutting only shortens the list, so an equal count means nothing was dropped and the file's
  // bytes can be moved out. A cut text keeps the original trailing flag.
  res.data = st.lines.size() == all ? std::move(raw) : join_lines(st.lines, st.trailing_nl);
  return res;
}

std::vector<std::string_view> line_views(const std::vector<std::string>& lines) {
  std::vector<std::string_view> views;
  views.reserve(lines.size());
  for (const auto& l : lines) {
    // An inner line feed would read back as two entries and shift the later ones of its stream.
    // The views borrow from the strings in lines.
    if (l.find('\n') != std::string::npos) throw std::invalid_argument("line holds a line feed");
    views.emplace_back(l);
  }
  return views;
}

// A final separator is followed by one more, empty entry: "a\n" gives "a" and then "". done_ is
// set while the last entry is handed out, so exhausted() is true before a further call throws.
std::string_view EntryReader::next() {
  if (done_) throw std::out_of_range(std::string(name_) + ": index out of range");
  size_t at = data_.find('\n', pos_);
  std::string_view entry;
  if (at == BytesView::npos) {
    entry = data_.substr(pos_);
    done_ = true;
  } else {
    entry = data_.substr(pos_, at - pos_);
    pos_ = at + 1;
  }
  return entry;
}

// Example with the pieces "ab\ncd" and "ef\n": the first call returns "ab"; the second drops
// "ab\n", keeps "cd", appends the next piece, searches on from offset 2 and returns "cdef". Used
// bytes are erased only when no line feed is left in the buffer, not once per entry.
std::string_view FedEntryReader::next() {
  if (done_) throw std::out_of_range(std::string(name_) + ": index out of range");
  size_t scan = pos_;
  for (;;) {
    const size_t at = buf_.find('\n', scan);
    if (at != Bytes::npos) {
      const std::string_view entry = std::string_view(buf_).substr(pos_, at - pos_);
      pos_ = at + 1;
      return entry;
    }
    // The entry goes on in the next piece: what was read before it is
    // dropped and the search resumes where it stopped.
    buf_.erase(0, pos_);
    pos_ = 0;
    scan = buf_.size();
    if (!pull()) {
      // What remains is the last entry, possibly empty, just as EntryReader ends a stream.
      done_ = true;
      return std::string_view(buf_);
    }
  }
}

bool FedEntryReader::pull() {
  Bytes piece;
  // Empty pieces are passed over so that true means buf_ has grown. Once the feed reports its end,
  // ended_ keeps it from being called again.
  while (!ended_ && feed_(piece)) {
    if (piece.empty()) continue;
    if (buf_.empty())
      buf_ = std::move(piece);
    else
      buf_ += piece;
    return true;
  }
  ended_ = true;
  return false;
}

// ---------------------------------------------------------------------------
// Codec

Authtrail::Authtrail(const std::optional<std::string>& template_csv) {
  read_streams = {"meta",  "templates", "flags",        "months", "days",    "times",
                  "hosts", "pids",      "template_ids", "vars",   "rawmsgs", "verbatim"};
  // Small pieces let lines be built from the first messages while the rest
  // still decompress.
  fed_piece = size_t{64} << 10;
  if (template_csv && !template_csv->empty()) templates = load_templates(*template_csv);
  // Lets fill_template work on the loaded templates before a decode replaces the texts.
  template_strs.reserve(templates.size());
  for (const auto& t : templates) template_strs.push_back(t.text);
}

std::optional<TemplateMatch> Authtrail::match_template(std::string_view msg) const {
  std::vector<std::string_view> slots;
  const bool has_nul = msg.find('\0') != std::string_view::npos;
  for (size_t i = 0; i < templates.size(); ++i) {
    const TemplatePattern& pat = templates[i].pattern;
    if (!pat.match(msg, slots)) continue;
    if (has_nul) {
      // A slot text holding NUL comes back from the "vars" entry split in
      // pieces; the match counts only when those pieces refill the message.
      std::string entry;
      for (size_t j = 0; j < slots.size(); ++j) {
        if (j) entry += '\0';
        entry.append(slots[j]);
      }
      // Example: "a<*>b" with a slot text of 1, NUL, 2 splits back into "1" and "2", which refill
      // to "a1b". That differs from the message, so the search moves on to the next template.
      std::vector<std::string_view> back;
      split_vars_entry(entry, back);
      std::string refill;
      fill_parts(refill, pat.parts(), back);
      if (refill != msg) continue;
    }
    TemplateMatch m;
    m.index = i;
    m.vars.assign(slots.begin(), slots.end());
    return m;
  }
  return std::nullopt;
}

std::string Authtrail::fill_template(size_t tindex, const std::vector<std::string>& vars) const {
  if (tindex >= template_strs.size()) throw std::out_of_range("template index out of range");
  std::string out;
  fill_parts(out, cut_at_slots(template_strs[tindex]), vars);
  return out;
}

vq9::EncodeResult Authtrail::encode(const std::string& input_path, std::optional<int64_t> max_lines) {
  return encode_file_lines(input_path, max_lines, [this](const std::vector<std::string_view>& lines, bool trailing_nl) {
    return encode_line_views(lines, trailing_nl);
  });
}

vq9::LinesResult Authtrail::encode_lines(const std::vector<std::string>& lines, bool trailing_nl) {
  return encode_line_views(line_views(lines), trailing_nl);
}

vq9::LinesResult Authtrail::encode_line_views(const std::vector<std::string_view>& lines, bool trailing_nl) const {
  Bytes flags, months, days, times, hosts, pids, tids, vars, rawmsgs, verbatim;
  size_t n_structured = 0, n_vars = 0, n_raw = 0, n_verbatim = 0, n_templated = 0;
  flags.reserve(lines.size());
  std::vector<std::string_view> slots;
  std::string entry;

  for (std::string_view line : lines) {
    auto pre = match_prefix(line);
    std::optional<uint64_t> pid;
    // A pid with a leading zero would not come back from its numeric value.
    if (pre && (pre->pid.size() == 1 || pre->pid[0] != '0')) pid = parse_pid(pre->pid);
    // Lines without the prefix, with a zero-padded pid or with a pid beyond 64 bits all end here;
    // none of their parts go to the field streams.
    if (!pid) {
      flags += '\0';
      append_entry(verbatim, n_verbatim, line);
      continue;
    }
    // One counter serves all four streams because each structured line adds exactly one entry to
    // each of them.
    if (n_structured++) {
      months += '\n';
      days += '\n';
      times += '\n';
      hosts += '\n';
    }
    months.append(pre->month);
    days.append(pre->day);
    times.append(pre->time);
    hosts.append(pre->host);
    append_varint(pids, *pid);

    // Declared outside the branch because slots may point into its strings until the vars entry is
    // built.
    std::optional<TemplateMatch> m;
    // Matching without building strings for the common case.
    const std::string_view msg = pre->message;
    const bool has_nul = msg.find('\0') != std::string_view::npos;
    // An index equal to the template count means that nothing matched.
    size_t tindex = templates.size();
    if (!has_nul) {
      for (size_t i = 0; i < templates.size(); ++i) {
        if (templates[i].pattern.match(msg, slots)) {
          tindex = i;
          break;
        }
      }
    } else if ((m = match_template(msg))) {
      tindex = m->index;
      slots.assign(m->vars.begin(), m->vars.end());
    }
    if (tindex == templates.size()) {
      flags += '\x01';
      append_entry(rawmsgs, n_raw, msg);
      continue;
    }
    flags += '\x02';
    ++n_templated;
    append_varint(tids, tindex);
    // A template without slots still adds an empty entry, so vars holds one entry per templated
    // line and stays in step with template_ids.
    entry.clear();
    for (size_t j = 0; j < slots.size(); ++j) {
      if (j) entry += '\0';
      entry.append(slots[j]);
    }
    append_entry(vars, n_vars, entry);
  }

  Bytes meta = keystone::encode_varint(lines.size());
  meta += trailing_nl ? '\x01' : '\x00';
  // The texts the indices refer to: those of the loaded templates.
  Bytes tstream;
  size_t n_t = 0;
  // Templates that matched nothing are written too, since an index is a position in this list.
  // With no templates the stream is empty and reads back as one empty text, which no line refers
  // to.
  for (const auto& t : templates) append_entry(tstream, n_t, t.text);

  vq9::LinesResult res;
  res.streams.set("meta", std::move(meta));
  res.streams.set("templates", std::move(tstream));
  res.streams.set("flags", std::move(flags));
  res.streams.set("months", std::move(months));
  res.streams.set("days", std::move(days));
  res.streams.set("times", std::move(times));
  res.streams.set("hosts", std::move(hosts));
  res.streams.set("pids", std::move(pids));
  res.streams.set("template_ids", std::move(tids));
  res.streams.set("vars", std::move(vars));
  res.streams.set("rawmsgs", std::move(rawmsgs));
  res.streams.set("verbatim", std::move(verbatim));
  res.stats["lines"] = lines.size();
  res.stats["templated"] = n_templated;
  res.stats["structured_raw"] = n_structured - n_templated;
  res.stats["verbatim"] = n_verbatim;
  return res;
}

// Fields are read only for the lines whose flag calls for them, in the order the encoder wrote
// them. The reader type is a parameter so that messages can come from a whole stream or from
// pieces; only its next() is used.
template <class MessageReader>
void Authtrail::decode_pieces(const StreamMap& streams, MessageReader& rawmsgs, size_t piece,
                              const std::function<void(Bytes&&)>& emit) {
  // When the map lacks this stream, the texts already in template_strs are used.
  if (const Bytes* t = streams.find("templates")) {
    EntryReader rd(*t, "templates");
    std::vector<std::string> strs;
    while (!rd.exhausted()) strs.emplace_back(rd.next());
    template_strs = std::move(strs);
  }
  const Bytes& meta = streams.at("meta");
  const Bytes& flags = streams.at("flags");
  EntryReader months(streams.at("months"), "months");
  EntryReader days(streams.at("days"), "days");
  EntryReader times(streams.at("times"), "times");
  EntryReader hosts(streams.at("hosts"), "hosts");
  const Bytes& pids = streams.at("pids");
  const Bytes& tids = streams.at("template_ids");
  EntryReader vars(streams.at("vars"), "vars");
  EntryReader verbatim(streams.at("verbatim"), "verbatim");

  auto [n, mpos] = decode_varint(meta, 0);
  if (mpos >= meta.size()) throw std::out_of_range("meta: index out of range");
  const bool trailing_nl = meta[mpos] == 1;
  // Every line takes one flag byte, which bounds the line count.
  if (n > flags.size()) throw std::out_of_range("flags: index out of range");

  Bytes out;
  uint64_t emitted = 0;
  std::vector<std::string_view> slot_texts;
  size_t ppos = 0, tpos = 0;
  for (uint64_t i = 0; i < n; ++i) {
    // Tested before the separator is added, so a piece ends without its line feed and the
    // following one begins with it: "a", then "\nb".
    if (out.size() >= piece) {
      emitted += out.size();
      emit(std::move(out));
      out.clear();  // emit may hand back a spent buffer to fill again
    }
    if (i) out += '\n';
    // A flag other than 0 and 2 is read as a raw message.
    const unsigned char f = static_cast<unsigned char>(flags[i]);
    if (f == 0) {
      out.append(verbatim.next());
    } else {
      out.append(months.next());
      out += ' ';
      out.append(days.next());
      out += ' ';
      out.append(times.next());
      out += ' ';
      out.append(hosts.next());
      out.append(" sshd[");
      auto [pid, np] = decode_varint(pids, ppos);
      ppos = np;
      append_decimal(out, pid);
      out.append("]: ");
      if (f == 2) {
        auto [tid, nt] = decode_varint(tids, tpos);
        tpos = nt;
        // The index comes from the stream, so it is checked before it is used to pick a text.
        if (tid >= template_strs.size()) throw std::out_of_range("template_ids: template index out of range");
        split_vars_entry(vars.next(), slot_texts);
        fill_slots(out, template_strs[tid], slot_texts);
      } else {
        out.append(rawmsgs.next());
      }
    }
    // Comparing with what is left of the limit avoids overflow in a sum. The subtraction cannot
    // wrap, because bytes count as emitted only after their line passed this test.
    if (out.size() > MAX_DECODED_SIZE - emitted) throw std::invalid_argument("decoded output exceeds decode ceiling");
  }
  if (trailing_nl) out += '\n';
  emit(std::move(out));
}

Bytes Authtrail::decode(const StreamMap& streams) {
  Bytes whole;
  EntryReader rawmsgs(streams.at("rawmsgs"), "rawmsgs");
  // The unbounded piece size means a single emit at the end, which is why the callback may assign
  // instead of append.
  decode_pieces(streams, rawmsgs, SIZE_MAX, [&whole](Bytes&& piece) { whole = std::move(piece); });
  return whole;
}

void Authtrail::decode_to(const StreamMap& streams, const std::function<void(Bytes&&)>& emit) {
  EntryReader rawmsgs(streams.at("rawmsgs"), "rawmsgs");
  decode_pieces(streams, rawmsgs, decode_piece, emit);
}

void Authtrail::decode_fed(const StreamMap& streams, const std::function<bool(Bytes&)>& feed,
                           const std::function<void(Bytes&&)>& emit) {
  // The messages come from the feed alone, so streams need not hold "rawmsgs" here. The reader
  // keeps a reference to feed, which lasts for the whole call.
  FedEntryReader rawmsgs(feed, "rawmsgs");
  decode_pieces(streams, rawmsgs, decode_piece, emit);
}

}  // namespace authtrail
