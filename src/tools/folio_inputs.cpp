// What a page is made from: the number test and header sniffing of tables,
// and the text of PDF and DOCX documents (alone or in a bundle) as a
// tab-separated document table.
#include <zip.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <memory>
#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>
#include <pugixml.hpp>

#include "common/display.h"
#include "common/files.h"
#include "tools/folio.h"
#include "tools/satchel.h"
#include "vq9/select.h"

namespace folio {

namespace fs = std::filesystem;

namespace {

// Documents larger than these are refused rather than read: a PDF file, the
// uncompressed main part of a DOCX (a zip bomb stops here) and the text
// taken from either.
constexpr uint64_t MAX_PDF_BYTES = uint64_t{1} << 30;
constexpr uint64_t MAX_DOCX_XML_BYTES = uint64_t{256} << 20;
constexpr uint64_t MAX_DOCUMENT_TEXT = uint64_t{256} << 20;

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

bool is_digit(char32_t c) {
  auto it = std::upper_bound(DIGIT_ZEROS.begin(), DIGIT_ZEROS.end(), c);
  return it != DIGIT_ZEROS.begin() && c - *(it - 1) < 10;
}

// White space as Unicode classes it (Zs, or bidirectional WS, B, S).
bool is_space(char32_t c) {
  if ((c >= 0x9 && c <= 0xD) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680) return true;
  if (c >= 0x2000 && c <= 0x200A) return true;
  return c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::u32string decode(std::string_view s) { return vq9::decode_utf8_replace(s); }

std::string encode(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::u32string strip(std::u32string_view s) {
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
      if (!out.empty() && out.back() != U' ') out += U' ';
    } else {
      out += c;
    }
  }
  if (!out.empty() && out.back() == U' ') out.pop_back();
  return encode(out);
}

std::string clean(std::string value) {
  for (char& c : value)
    if (c == '\t' || c == '\r' || c == '\n') c = ' ';
  return value;
}

// Writes the document table: the column line, then one line per row.
DocumentTable write_table(const std::vector<std::string>& cols, const std::vector<std::vector<std::string>>& rows) {
  vq9::TempFile tmp(".tsv");
  std::string text;
  for (size_t i = 0; i < cols.size(); ++i) text += (i ? "\t" : "") + cols[i];
  text += '\n';
  for (const auto& row : rows) {
    for (size_t i = 0; i < row.size(); ++i) text += (i ? "\t" : "") + clean(row[i]);
    text += '\n';
  }
  tmp.write(text);
  tmp.close();
  return {tmp.release(), cols};
}

// One signed decimal or special word, with single underscores between digits.
bool number_body(std::u32string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == U'+' || s[i] == U'-')) ++i;
  std::u32string word;
  for (size_t k = i; k < s.size(); ++k) word += (s[k] < 0x80) ? static_cast<char32_t>(std::tolower(s[k])) : s[k];
  if (word == U"inf" || word == U"infinity" || word == U"nan") return true;
  // Digits with single underscores between them; returns the count.
  auto digits = [&](size_t& k) {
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
  if (whole + frac == 0) return false;
  if (i < s.size() && (s[i] == U'e' || s[i] == U'E')) {
    ++i;
    if (i < s.size() && (s[i] == U'+' || s[i] == U'-')) ++i;
    if (digits(i) == 0) return false;
  }
  return i == s.size();
}

// Up to two lines of the file, line ends kept ("\n", "\r\n" or "\r").
std::vector<std::string> first_lines(const std::string& path, size_t count) {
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
      if (in.peek() == '\n') {
        in.get(c);
        cur += c;
      }
      lines.push_back(std::move(cur));
      cur.clear();
    }
  }
  if (in.bad()) throw std::runtime_error("unreadable");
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
  for (auto it = scope.rbegin(); it != scope.rend(); ++it)
    if (it->first == prefix) return it->second == WORD_NS;
  return false;
}

void collect_text(const pugi::xml_node& node, const std::vector<std::pair<std::string, std::string>>& scope,
                  std::string& out, uint64_t& budget) {
  // Iterative walk: the depth of a document is not ours to trust.
  std::vector<std::pair<pugi::xml_node, std::vector<std::pair<std::string, std::string>>>> stack;
  for (auto child = node.last_child(); child; child = child.previous_sibling())
    if (child.type() == pugi::node_element) stack.emplace_back(child, with_declarations(child, scope));
  while (!stack.empty()) {
    auto [n, sc] = std::move(stack.back());
    stack.pop_back();
    if (is_word(n, sc, "t")) {
      for (auto c = n.first_child(); c; c = c.next_sibling()) {
        if (c.type() != pugi::node_pcdata && c.type() != pugi::node_cdata) continue;
        std::string_view v = c.value();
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
  int err = 0;
  std::unique_ptr<zip_t, int (*)(zip_t*)> za(zip_open(src.c_str(), ZIP_RDONLY, &err), zip_close);
  if (!za) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, err);
    std::string msg = std::string("File is not a zip file (") + zip_error_strerror(&ze) + ")";
    zip_error_fini(&ze);
    throw vq9::KindError("BadZipFile", msg);
  }
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat(za.get(), "word/document.xml", 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE))
    throw vq9::KeyError("\"There is no item named 'word/document.xml' in the archive\"");
  if (st.size > MAX_DOCX_XML_BYTES) throw PageInputError("word/document.xml is too large to read");
  std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> zf(zip_fopen(za.get(), "word/document.xml", 0), zip_fclose);
  if (!zf) throw vq9::KindError("BadZipFile", std::string("cannot read word/document.xml: ") + zip_strerror(za.get()));
  std::string xml(static_cast<size_t>(st.size), '\0');
  zip_int64_t got = xml.empty() ? 0 : zip_fread(zf.get(), xml.data(), xml.size());
  if (got < 0 || static_cast<uint64_t>(got) != st.size)
    throw vq9::KindError("BadZipFile", "word/document.xml is damaged");

  pugi::xml_document doc;
  // No DTD or entity expansion: pugixml reads the internal subset as text
  // and never fetches anything.
  pugi::xml_parse_result parsed = doc.load_buffer(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_auto);
  if (!parsed) throw vq9::KindError("XMLSyntaxError", parsed.description());

  std::vector<std::vector<std::string>> rows;
  uint64_t budget = MAX_DOCUMENT_TEXT;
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
    for (auto child = n.last_child(); child; child = child.previous_sibling())
      if (child.type() == pugi::node_element) stack.emplace_back(child, with_declarations(child, sc));
  }
  return rows;
}

std::vector<std::vector<std::string>> pdf_rows(const std::string& src) {
  std::error_code ec;
  uint64_t size = fs::file_size(src, ec);
  if (ec) throw vq9::FileError(ec.value(), src);
  if (size > MAX_PDF_BYTES) throw PageInputError(vq9::base_name(src) + " is too large to read as a PDF");
  // poppler's own diagnostics would go to standard error: a damaged PDF is
  // reported by the error below instead.
  poppler::set_debug_error_function([](const std::string&, void*) {}, nullptr);
  std::unique_ptr<poppler::document> doc(poppler::document::load_from_file(src));
  if (!doc) throw vq9::KindError("PdfReadError", "cannot read " + vq9::base_name(src) + " as a PDF");
  if (doc->is_locked()) throw vq9::KindError("PdfReadError", vq9::base_name(src) + " is encrypted");
  std::vector<std::vector<std::string>> rows;
  uint64_t budget = MAX_DOCUMENT_TEXT;
  for (int i = 0; i < doc->pages(); ++i) {
    std::unique_ptr<poppler::page> page(doc->create_page(i));
    if (!page) continue;
    poppler::byte_array utf8 = page->text().to_utf8();
    if (utf8.size() > budget) throw PageInputError("document text too large");
    budget -= utf8.size();
    std::string c = collapse(std::string_view(utf8.data(), utf8.size()));
    if (!c.empty()) rows.push_back({std::to_string(i + 1), c});
  }
  return rows;
}

}  // namespace

bool is_number(std::string_view text) { return number_body(strip(decode(text))); }

std::string extension_of(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "";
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
  if (lines.size() < 2 || delim.empty()) return std::nullopt;
  std::u32string first = decode(lines[0]);
  while (!first.empty() && (first.back() == U'\r' || first.back() == U'\n')) first.pop_back();
  std::u32string d = decode(delim);
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t at = first.find(d, start);
    std::u32string field = strip(std::u32string_view(first).substr(start, at == std::u32string::npos ? std::u32string::npos : at - start));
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
      std::string short_name = m.name.substr(m.name.rfind('/') + 1);
      std::string text;
      try {
        text = vq9::read_file(doc.path);
      } catch (...) {
        vq9::remove_quietly(doc.path);
        throw;
      }
      vq9::remove_quietly(doc.path);
      size_t pos = text.find('\n');
      pos = pos == std::string::npos ? text.size() : pos + 1;
      while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        pos = nl == std::string::npos ? text.size() : nl + 1;
        size_t tab = line.find('\t');
        if (tab == std::string::npos) continue;
        std::string rest = line.substr(tab + 1);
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
