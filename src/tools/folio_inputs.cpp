// What a page is made from: the number test and header sniffing of tables,
// and the text of PDF and DOCX documents (alone or in a bundle) as a
// tab-separated document table. PDF text comes from poppler's pdftotext,
// started as a child process; DOCX is read with libzip, opened on first use,
// and pugixml.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <fstream>
#include <memory>
#include <pugixml.hpp>

#include "common/display.h"
#include "common/files.h"
#include "common/shared_library.h"
#include "common/utf8.h"
#include "tools/folio.h"
#include "tools/satchel.h"
#include "vq9/select.h"

// Declared outside the folio namespace so that it names the C library's own variable. pdf_pages
// passes it to posix_spawnp, which gives pdftotext the environment of this process.
extern char** environ;

namespace folio {

namespace fs = std::filesystem;

namespace {

// Documents larger than these are refused rather than read: a PDF file, the
// uncompressed main part of a DOCX (a zip bomb stops here) and the text
// taken from either.
constexpr uint64_t MAX_PDF_BYTES = uint64_t{1} << 30;
// 268,435,456 bytes (256 MiB), compared in docx_rows with the size the archive states, before a
// buffer of that size is allocated.
constexpr uint64_t MAX_DOCX_XML_BYTES = uint64_t{256} << 20;
// Counts raw bytes before collapse shortens them: the piped output of pdftotext for a PDF, the
// summed w:t contents for a DOCX. It applies per document, not to a bundle as a whole.
constexpr uint64_t MAX_DOCUMENT_TEXT = uint64_t{256} << 20;

// The functions of libzip this reader calls.
struct ZipApi {
  static constexpr const char* soname = VQ9_SONAME_LIBZIP;
  static constexpr const char* user = "reading DOCX documents";
  // The pointer types are taken from the declarations in zip.h, so calls are checked at compile
  // time although the addresses are filled in at run time.
  decltype(&::zip_open) open = nullptr;
  decltype(&::zip_close) close = nullptr;
  decltype(&::zip_stat_init) stat_init = nullptr;
  decltype(&::zip_stat) stat = nullptr;
  decltype(&::zip_fopen) fopen = nullptr;
  decltype(&::zip_fread) fread = nullptr;
  decltype(&::zip_fclose) fclose = nullptr;
  decltype(&::zip_strerror) strerror = nullptr;
  decltype(&::zip_error_init_with_code) error_init_with_code = nullptr;
  decltype(&::zip_error_strerror) error_strerror = nullptr;
  decltype(&::zip_error_fini) error_fini = nullptr;
  // Each pointer above needs its line here under the exported C name. One left out would stay null
  // and docx_rows would call through it.
  void bind(vq9::LibraryLoader& l) {
    l.bind(open, "zip_open");
    l.bind(close, "zip_close");
    l.bind(stat_init, "zip_stat_init");
    l.bind(stat, "zip_stat");
    l.bind(fopen, "zip_fopen");
    l.bind(fread, "zip_fread");
    l.bind(fclose, "zip_fclose");
    l.bind(strerror, "zip_strerror");
    l.bind(error_init_with_code, "zip_error_init_with_code");
    l.bind(error_strerror, "zip_error_strerror");
    l.bind(error_fini, "zip_error_fini");
  }
};

// Elements are recognised by this namespace URI, not by the customary "w:" prefix, which a
// document is free to change.
constexpr const char* WORD_NS = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";

// The first code point of each run of ten decimal digits 0..9 (Unicode
// category Nd, Unicode 14).
constexpr std::array<char32_t, 66> DIGIT_ZEROS = {
    0x30,    0x660,   0x6F0,   0x7C0,   0x966,   0x9E6,   0xA66,   0xAE6,   0xB66,   0xBE6,   0xC66,
    0xCE6,   0xD66,   0xDE6,   0xE50,   0xED0,   0xF20,   0x1040,  0x1090,  0x17E0,  0x1810,  0x1946,
    0x19D0,  0x1A80,  0x1A90,  0x1B50,  0x1BB0,  0x1C40,  0x1C50,  0xA620,  0xA8D0,  0xA900,  0xA9D0,
    0xA9F0,  0xAA50,  0xABF0,  0xFF10,  0x104A0, 0x10D30, 0x11066, 0x110F0, 0x11136, 0x111D0, 0x112F0,
    0x11450, 0x114D0, 0x11650, 0x116C0, 0x11730, 0x118E0, 0x11950, 0x11C50, 0x11D50, 0x11DA0, 0x16A60,
    0x16AC0, 0x16B50, 0x1D7CE, 0x1D7D8, 0x1D7E2, 0x1D7EC, 0x1D7F6, 0x1E140, 0x1E2F0, 0x1E950, 0x1FBF0};

// Finds the last zero not above c and tests the distance to it, so DIGIT_ZEROS must stay in
// ascending order. For 0x665 the next greater entry is 0x6F0, the one before it is 0x660, and 5 is
// below 10, so it is a digit; for 0x3A the distance from 0x30 is 10, so it is not. The begin()
// test covers code points below 0x30, which have no entry before them.
bool is_digit(char32_t c) {
  auto it = std::upper_bound(DIGIT_ZEROS.begin(), DIGIT_ZEROS.end(), c);
  return it != DIGIT_ZEROS.begin() && c - *(it - 1) < 10;
}

// White space as Unicode classes it (Zs, or bidirectional WS, B, S).
bool is_space(char32_t c) {
  if ((c >= 0x9 && c <= 0xD) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680) return true;
  // Ends at U+200A on purpose: U+200B, the zero width space, is not white space in Unicode.
  if (c >= 0x2000 && c <= 0x200A) return true;
  return c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::u32string decode(std::string_view s) { return vq9::decode_utf8_replace(s); }

std::string encode(std::u32string_view s) { return vq9::utf8_of(s); }

std::u32string strip(std::u32string_view s) {
  // Text made up of white space alone moves a up to b, so the second loop does not run and the
  // result is empty.
  size_t a = 0, b = s.size();
  while (a < b && is_space(s[a])) ++a;
  while (b > a && is_space(s[b - 1])) --b;
  return std::u32string(s.substr(a, b - a));
}

// Split at runs of white space, joined with one space.
std::string collapse(std::string_view text) {
  std::u32string in = decode(text), out;
  for (char32_t c : in) {
    if (is_space(c)) {
      // A space is added only after a character that is not one, so leading white space vanishes
      // and a run gives one space. A trailing run still leaves one, removed after the loop: "  a
      // \n\t b " becomes "a b".
      if (!out.empty() && out.back() != U' ') out += U' ';
    } else {
      out += c;
    }
  }
  if (!out.empty() && out.back() == U' ') out.pop_back();
  return encode(out);
}

// Tabs and line ends are the table's own separators. Replacing them one for one keeps each row on
// one line with its number of fields, which extract_bundle_documents relies on when it splits the
// table again.
std::string clean(std::string value) {
  for (char& c : value)
    if (c == '\t' || c == '\r' || c == '\n') c = ' ';
  return value;
}

// Writes the document table: the column line, then one line per row.
DocumentTable write_table(const std::vector<std::string>& cols, const std::vector<std::vector<std::string>>& rows) {
  vq9::TempFile tmp(".tsv");
  std::string text;
  // The column names are written as they are, without clean, so callers must pass names free of
  // tabs and line ends; the fixed names used below are.
  for (size_t i = 0; i < cols.size(); ++i) text += (i ? "\t" : "") + cols[i];
  text += '\n';
  for (const auto& row : rows) {
    for (size_t i = 0; i < row.size(); ++i) text += (i ? "\t" : "") + clean(row[i]);
    text += '\n';
  }
  tmp.write(text);
  tmp.close();
  // release() hands the file over to the caller, who has to remove it. Until this point tmp still
  // owns it, also when the write throws.
  return {tmp.release(), cols};
}

// One signed decimal or special word, with single underscores between digits.
bool number_body(std::u32string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == U'+' || s[i] == U'-')) ++i;
  std::u32string word;
  // Only ASCII is lower-cased, because std::tolower is undefined for values that do not fit an
  // unsigned char. The comparison covers everything after the sign, so "-INF" passes and "info"
  // does not.
  for (size_t k = i; k < s.size(); ++k) word += (s[k] < 0x80) ? static_cast<char32_t>(std::tolower(s[k])) : s[k];
  if (word == U"inf" || word == U"infinity" || word == U"nan") return true;
  // Digits with single underscores between them; returns the count.
  auto digits = [&](size_t& k) {
    // An underscore is stepped over only when a digit was counted before it and another follows.
    // "1_000" is read whole and counts 4; "_1" stops at once with 0; "1__0" stops at the first
    // underscore, and the leftover makes the final length test fail.
    size_t n = 0;
    while (k < s.size()) {
      if (is_digit(s[k])) {
        ++n;
        ++k;
      } else if (s[k] == U'_' && n > 0 && k + 1 < s.size() && is_digit(s[k + 1])) {
        ++k;
      } else {
        break;
      }
    }
    return n;
  };
  size_t whole = digits(i), frac = 0;
  if (i < s.size() && s[i] == U'.') {
    ++i;
    frac = digits(i);
  }
  // One digit on either side of the point is enough: ".5" and "5." pass, while ".", "+" and the
  // empty string fail here.
  if (whole + frac == 0) return false;
  if (i < s.size() && (s[i] == U'e' || s[i] == U'E')) {
    ++i;
    if (i < s.size() && (s[i] == U'+' || s[i] == U'-')) ++i;
    // An exponent mark needs digits after its optional sign: "1e-5" passes, "1e" and "1e+" do not.
    if (digits(i) == 0) return false;
  }
  // Leftover characters mean the text merely starts like a number. "1.2.3" stops at the second
  // point with i at 3 of 5, and "2024-01-02" stops at its first hyphen, so both count as words.
  return i == s.size();
}

// Up to two lines of the file, line ends kept ("\n", "\r\n" or "\r").
std::vector<std::string> first_lines(const std::string& path, size_t count) {
  // Opened in binary so that line ends arrive unchanged and are recognised by the loop below.
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("unreadable");
  std::vector<std::string> lines;
  std::string cur;
  char c;
  while (lines.size() < count && in.get(c)) {
    cur += c;
    if (c == '\n') {
      lines.push_back(std::move(cur));
      cur.clear();
    } else if (c == '\r') {
      // Looking one character ahead keeps "\r\n" together as one line end. Without it the "\n"
      // would come back as a line of its own, and a one-line file would seem to have two.
      if (in.peek() == '\n') {
        in.get(c);
        cur += c;
      }
      lines.push_back(std::move(cur));
      cur.clear();
    }
  }
  if (in.bad()) throw std::runtime_error("unreadable");
  // A last line without a line end still counts, so a header followed by one unterminated row
  // gives two lines.
  if (lines.size() < count && !cur.empty()) lines.push_back(std::move(cur));
  return lines;
}

// The character data of every w:t element under `node`, in document order.
void collect_text(const pugi::xml_node& node, const std::vector<std::pair<std::string, std::string>>& scope,
                  std::string& out, uint64_t& budget);

// Namespace prefixes in scope: declarations of this element on top of its
// ancestors'.
std::vector<std::pair<std::string, std::string>> with_declarations(
    const pugi::xml_node& node, std::vector<std::pair<std::string, std::string>> scope) {
  // The scope is passed by value and extended as a copy, so an element's declarations reach its
  // descendants but not its siblings. The default namespace is stored under the empty prefix,
  // which is also what is_word looks up for a name without a colon.
  for (const auto& a : node.attributes()) {
    std::string_view n = a.name();
    if (n == "xmlns") scope.emplace_back("", a.value());
    else if (n.substr(0, 6) == "xmlns:") scope.emplace_back(std::string(n.substr(6)), a.value());
  }
  return scope;
}

bool is_word(const pugi::xml_node& node, const std::vector<std::pair<std::string, std::string>>& scope,
             std::string_view local) {
  std::string_view name = node.name();
  size_t colon = name.find(':');
  std::string prefix(colon == std::string_view::npos ? "" : name.substr(0, colon));
  std::string_view here = colon == std::string_view::npos ? name : name.substr(colon + 1);
  if (here != local) return false;
  // Searched from the end because inner declarations are appended last: the nearest one for the
  // prefix decides, even when an outer one names another URI. A prefix that was never declared
  // matches nothing.
  for (auto it = scope.rbegin(); it != scope.rend(); ++it)
    if (it->first == prefix) return it->second == WORD_NS;
  return false;
}

void collect_text(const pugi::xml_node& node, const std::vector<std::pair<std::string, std::string>>& scope,
                  std::string& out, uint64_t& budget) {
  // Iterative walk: the depth of a document is not ours to trust.
  std::vector<std::pair<pugi::xml_node, std::vector<std::pair<std::string, std::string>>>> stack;
  // Children are pushed last to first so that the first child is popped first, which keeps the
  // text in document order. The given scope must already hold the declarations of node itself.
  for (auto child = node.last_child(); child; child = child.previous_sibling())
    if (child.type() == pugi::node_element) stack.emplace_back(child, with_declarations(child, scope));
  while (!stack.empty()) {
    // The entry is moved out before pop_back destroys it; the pushes further down may also
    // reallocate the stack, so a reference into it would not survive.
    auto [n, sc] = std::move(stack.back());
    stack.pop_back();
    if (is_word(n, sc, "t")) {
      for (auto c = n.first_child(); c; c = c.next_sibling()) {
        if (c.type() != pugi::node_pcdata && c.type() != pugi::node_cdata) continue;
        std::string_view v = c.value();
        // Tested before the subtraction, since budget is unsigned and would wrap round to a huge
        // allowance. The caller's variable is reduced, so the limit spans all paragraphs together.
        if (v.size() > budget) throw PageInputError("document text too large");
        budget -= v.size();
        out += v;
      }
    }
    for (auto child = n.last_child(); child; child = child.previous_sibling())
      if (child.type() == pugi::node_element) stack.emplace_back(child, with_declarations(child, sc));
  }
}

std::vector<std::vector<std::string>> docx_rows(const std::string& src) {
  const ZipApi& z = vq9::shared_library<ZipApi>();
  int err = 0;
  std::unique_ptr<zip_t, int (*)(zip_t*)> za(z.open(src.c_str(), ZIP_RDONLY, &err), z.close);
  if (!za) {
    // zip_open reports failure as a bare code, which has to be turned into a zip_error_t to get
    // its text. The text is copied into msg before error_fini releases the structure.
    zip_error_t ze;
    z.error_init_with_code(&ze, err);
    std::string msg = std::string("File is not a zip file (") + z.error_strerror(&ze) + ")";
    z.error_fini(&ze);
    throw vq9::KindError("BadZipFile", msg);
  }
  zip_stat_t st;
  z.stat_init(&st);
  // libzip marks in st.valid which fields it filled in. Without the size bit st.size means
  // nothing, and both the limit and the buffer depend on it.
  if (z.stat(za.get(), "word/document.xml", 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE))
    throw vq9::KeyError("\"There is no item named 'word/document.xml' in the archive\"");
  if (st.size > MAX_DOCX_XML_BYTES) throw PageInputError("word/document.xml is too large to read");
  // Declared after za, so it is destroyed first: the entry is closed before the archive it belongs
  // to.
  std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> zf(z.fopen(za.get(), "word/document.xml", 0), z.fclose);
  if (!zf) throw vq9::KindError("BadZipFile", std::string("cannot read word/document.xml: ") + z.strerror(za.get()));
  std::string xml(static_cast<size_t>(st.size), '\0');
  zip_int64_t got = xml.empty() ? 0 : z.fread(zf.get(), xml.data(), xml.size());
  // The sign is tested before the cast, which would turn -1 into a huge count. A short read is
  // refused too, as the rest of the buffer would still be zero bytes when the parser got it.
  if (got < 0 || static_cast<uint64_t>(got) != st.size)
    throw vq9::KindError("BadZipFile", "word/document.xml is damaged");

  pugi::xml_document doc;
  // No DTD or entity expansion: pugixml reads the internal subset as text
  // and never fetches anything.
  pugi::xml_parse_result parsed = doc.load_buffer(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_auto);
  if (!parsed) throw vq9::KindError("XMLSyntaxError", parsed.description());

  std::vector<std::vector<std::string>> rows;
  // One allowance for the whole document, handed by reference to each collect_text call.
  uint64_t budget = MAX_DOCUMENT_TEXT;
  // Raised only for paragraphs that have text, so with a blank second paragraph the first and
  // third become rows 1 and 2. pdf_rows differs here: it keeps the real page numbers.
  int64_t counter = 0;
  using Scope = std::vector<std::pair<std::string, std::string>>;
  std::vector<std::pair<pugi::xml_node, Scope>> stack;
  for (auto child = doc.last_child(); child; child = child.previous_sibling())
    if (child.type() == pugi::node_element) stack.emplace_back(child, with_declarations(child, {}));
  while (!stack.empty()) {
    auto [n, sc] = std::move(stack.back());
    stack.pop_back();
    if (is_word(n, sc, "p")) {
      std::string text;
      collect_text(n, sc, text, budget);
      std::string c = collapse(text);
      if (!c.empty()) rows.push_back({std::to_string(++counter), c});
    }
    // The walk goes on below a paragraph that has already given a row, so paragraphs nested in it,
    // such as those of a text box, get rows of their own.
    for (auto child = n.last_child(); child; child = child.previous_sibling())
      if (child.type() == pugi::node_element) stack.emplace_back(child, with_declarations(child, sc));
  }
  return rows;
}

// The text of every page of a PDF, from pdftotext (each page ends with a form
// feed). Started without a shell, its output read up to the text limit.
std::vector<std::string> pdf_pages(const std::string& src) {
  std::error_code ec;
  uint64_t size = fs::file_size(src, ec);
  if (ec) throw vq9::FileError(ec.value(), src);
  if (size > MAX_PDF_BYTES) throw PageInputError(vq9::base_name(src) + " is too large to read as a PDF");
  int fds[2];
  // Close-on-exec keeps both pipe ends out of the child, except for the copy that dup2 makes as
  // descriptor 1, which does not inherit the flag. The reading loop sees the end of the data only
  // once every write end is closed, which is why the parent closes its own right after the spawn.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw vq9::FileError(errno, "pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // An absolute path: never read as an option.
  std::string path = fs::absolute(src).string();
  std::vector<std::string> argv = {"pdftotext", "-q", "-enc", "UTF-8", "-eol", "unix", path, "-"};
  std::vector<char*> args;
  // These pointers reach into the strings of argv, so argv must be complete before this loop and
  // stay unchanged until the spawn has returned.
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawnp returns the error number instead of setting errno, so rc is what the checks below
  // use. The program is looked up through PATH.
  int rc = ::posix_spawnp(&pid, "pdftotext", &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    if (rc == ENOENT)
      throw vq9::LibraryUnavailable("reading PDF documents needs the pdftotext program (poppler-utils), which was not found");
    throw vq9::FileError(rc, "pdftotext");
  }
  std::string text;
  bool too_large = false;
  char buf[65536];
  for (;;) {
    ssize_t got = ::read(fds[0], buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    // Checked before appending, so text cannot grow past the limit. The child is killed because it
    // may be blocked on a full pipe or have much more to write.
    if (text.size() + static_cast<size_t>(got) > MAX_DOCUMENT_TEXT) {
      too_large = true;
      ::kill(pid, SIGKILL);
      break;
    }
    text.append(buf, static_cast<size_t>(got));
  }
  ::close(fds[0]);
  // The child is reaped before any of the throws below, so that a refused document leaves no
  // zombie process. A wait interrupted by a signal is started again.
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Has to come before the status test: a child killed for its size did not exit normally and
  // would otherwise be reported as an unreadable PDF.
  if (too_large) throw PageInputError("document text too large");
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw vq9::KindError("PdfReadError", "cannot read " + vq9::base_name(src) + " as a PDF" +
                                             (WIFEXITED(status) && WEXITSTATUS(status) == 3 ? " (it is encrypted)" : ""));
  std::vector<std::string> pages;
  size_t start = 0;
  // Splits after each form feed and keeps empty pages, which pdf_rows needs for its numbering:
  // "a\f\fb\f" gives "a", "" and "b". The final form feed adds no fourth page, because start then
  // equals the size.
  for (size_t ff; (ff = text.find('\f', start)) != std::string::npos; start = ff + 1)
    pages.push_back(text.substr(start, ff - start));
  if (start < text.size()) pages.push_back(text.substr(start));
  return pages;
}

std::vector<std::vector<std::string>> pdf_rows(const std::string& src) {
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> pages = pdf_pages(src);
  for (size_t i = 0; i < pages.size(); ++i) {
    std::string c = collapse(pages[i]);
    // Pages without text are dropped but still counted: if page 2 of 3 is blank, the rows are
    // numbered 1 and 3.
    if (!c.empty()) rows.push_back({std::to_string(i + 1), c});
  }
  return rows;
}

}  // namespace

bool is_number(std::string_view text) { return number_body(strip(decode(text))); }

std::string extension_of(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "";
  // A name with nothing but dots before its last dot has no extension, so ".pdf" and "..pdf" give
  // "", while "report.PDF" gives ".pdf".
  if (name.substr(0, dot).find_first_not_of('.') == std::string_view::npos) return "";
  std::string ext(name.substr(dot));
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

std::optional<std::vector<std::string>> sniff_header(const std::string& path, const std::string& delim) {
  std::vector<std::string> lines;
  try {
    lines = first_lines(path, 2);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // The second line only has to exist; its content is not looked at. A lone line could be the
  // table's one data row, so it is not taken for a header.
  if (lines.size() < 2 || delim.empty()) return std::nullopt;
  std::u32string first = decode(lines[0]);
  while (!first.empty() && (first.back() == U'\r' || first.back() == U'\n')) first.pop_back();
  std::u32string d = decode(delim);
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t at = first.find(d, start);
    std::u32string field = strip(std::u32string_view(first).substr(start, at == std::u32string::npos ? std::u32string::npos : at - start));
    // One blank or numeric field rules out the whole line: "id,name,2021" fails on its last field,
    // while "id, name" yields "id" and "name". The field is already stripped, so number_body is
    // called directly instead of is_number.
    if (field.empty() || number_body(field)) return std::nullopt;
    out.push_back(encode(field));
    if (at == std::u32string::npos) break;
    start = at + d.size();
  }
  if (out.size() < 2) return std::nullopt;
  return out;
}

DocumentTable extract_document(const std::string& src) {
  std::string ext = extension_of(fs::path(src).filename().string());
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> cols;
  if (ext == ".pdf") {
    rows = pdf_rows(src);
    cols = {"page", "text"};
  } else if (ext == ".docx") {
    rows = docx_rows(src);
    cols = {"paragraph", "text"};
  } else {
    throw PageInputError("unsupported document type: " + ext);
  }
  // Reached when every page or paragraph collapsed to nothing, as with scans that hold pictures of
  // text.
  if (rows.empty())
    throw PageInputError("no searchable text in " + vq9::base_name(src) +
                         " \u2014 it looks scanned/image-only. OCR is out of scope; the file still compresses "
                         "byte-for-byte, it just isn't searchable.");
  return write_table(cols, rows);
}

DocumentTable extract_bundle_documents(const std::string& bundle_path) {
  std::vector<satchel::Entry> manifest = satchel::list_entries(bundle_path);
  std::vector<std::vector<std::string>> rows;
  {
    vq9::TempDir tmp("satchel_");
    vq9::NullSink quiet;
    satchel::extract(bundle_path, tmp.path().string(), nullptr, quiet, true);
    for (const auto& m : manifest) {
      std::string ext = extension_of(m.name);
      if (ext != ".pdf" && ext != ".docx") continue;
      fs::path file = tmp.path() / fs::path(m.name);
      std::error_code ec;
      if (!fs::exists(file, ec)) continue;
      DocumentTable doc;
      try {
        doc = extract_document(file.string());
      } catch (const std::exception&) {
        continue;  // a document without text, or damaged: left out
      }
      // For a name without a slash rfind gives npos, and adding 1 wraps to 0, so the whole name is
      // kept; "docs/a.pdf" becomes "a.pdf".
      std::string short_name = m.name.substr(m.name.rfind('/') + 1);
      std::string text;
      try {
        text = vq9::read_file(doc.path);
      } catch (...) {
        // extract_document leaves its table to the caller, so it is removed here on failure and
        // again below on success.
        vq9::remove_quietly(doc.path);
        throw;
      }
      vq9::remove_quietly(doc.path);
      // Skips the column line of the document's own table, since the combined table gets its own.
      size_t pos = text.find('\n');
      pos = pos == std::string::npos ? text.size() : pos + 1;
      while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        pos = nl == std::string::npos ? text.size() : nl + 1;
        size_t tab = line.find('\t');
        if (tab == std::string::npos) continue;
        std::string rest = line.substr(tab + 1);
        // A line "3\thello" becomes the short name, "3" and "hello". For a DOCX entry the "page"
        // column therefore holds paragraph numbers.
        rows.push_back({short_name, line.substr(0, tab), rest.substr(0, rest.find('\t'))});
      }
    }
  }
  if (rows.empty())
    throw PageInputError(vq9::base_name(bundle_path) +
                         " has no searchable documents (PDF/Word with a text layer). Use 'decompress' to get the "
                         "original files back.");
  return write_table({"file", "page", "text"}, rows);
}

}  // namespace folio
