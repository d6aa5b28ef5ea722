// An example adapter: Apache/nginx "combined" access logs as field-typed
// records in an adapter container, compared with xz of the whole file.
//
//   access_log_adapter INPUT.log OUTPUT.frm [XZ_PRESET]
//
// Writing an adapter takes three hooks of keystone::Adapter:
//   parse()            reads the input into records (field name -> value) per element type;
//   get_field_specs()  says, per element type, which fields to write and how;
//   get_vocabs()       lists the entries of each vocabulary, repeats included.
// A VOCAB_ID field that names a vocabulary holds the entry's text; the
// framework writes its rank in the stored, frequency-ranked vocabulary.
// The container is a size experiment, not an archive: nothing decodes records
// back into log lines.
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <string_view>

#include "codecs/keystone/keystone_adapter.h"
#include "common/files.h"

namespace {

using keystone::FieldValue;
using keystone::Record;

// Seconds since 1970 of a civil date and time (proleptic Gregorian calendar).
int64_t epoch_seconds(int64_t y, int64_t m, int64_t d, int64_t hh, int64_t mm, int64_t ss) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t days = era * 146097 + yoe * 365 + yoe / 4 - yoe / 100 + doy - 719468;
  return days * 86400 + hh * 3600 + mm * 60 + ss;
}

// Cuts `s` at the first `sep`: returns the part before it and leaves the rest
// in `s`; false when `sep` does not occur.
bool cut(std::string_view& s, std::string_view sep, std::string_view& head) {
  size_t at = s.find(sep);
  if (at == std::string_view::npos) return false;
  head = s.substr(0, at);
  s.remove_prefix(at + sep.size());
  return true;
}

bool number(std::string_view s, int64_t& v) {
  if (s.empty() || s.size() > 18) return false;
  v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  return true;
}

class AccessLogAdapter : public keystone::Adapter {
 public:
  std::string name() const override { return "access-log"; }

  keystone::Elements parse(const std::string& input_path) override {
    keystone::Elements elements;
    auto& requests = elements["request"];
    auto& others = elements["other"];
    const std::string text = vq9::read_file(input_path);
    std::string_view rest = text;
    while (!rest.empty()) {
      std::string_view line;
      if (!cut(rest, "\n", line)) std::swap(line, rest);
      Record r;
      if (parse_line(line, r))
        requests.push_back(std::move(r));
      else
        others.push_back({{"line", std::string(line)}});
    }
    return elements;
  }

  keystone::FieldSpecMap get_field_specs() override {
    using namespace keystone;
    const std::string vocab_id(VOCAB_ID);
    return {{"request",
             {{"ip", vocab_id, "ips"},
              {"user", vocab_id, "users"},
              {"ts", std::string(TIMESTAMP_DELTA)},
              {"method", vocab_id, "methods"},
              {"path", std::string(RAW_BYTES)},
              {"protocol", vocab_id, "protocols"},
              {"status", std::string(VARINT)},
              {"bytes", std::string(VARINT)},
              {"referrer", vocab_id, "referrers"},
              {"agent", vocab_id, "agents"}}},
            {"other", {{"line", std::string(RAW_BYTES)}}}};
  }

  keystone::VocabMap get_vocabs() override { return vocabs_; }

 private:
  // One vocabulary entry: kept in the record as text, counted for ranking.
  void entry(Record& r, const char* field, size_t vocab, std::string_view value) {
    r[field] = std::string(value);
    vocabs_[vocab].second.emplace_back(value);
  }

  // host ident user [dd/Mon/yyyy:hh:mm:ss zone] "METHOD path PROTO" status bytes "referrer" "agent"
  bool parse_line(std::string_view s, Record& r) {
    static constexpr std::string_view kMonths = "JanFebMarAprMayJunJulAugSepOctNovDec";
    std::string_view ip, ident, user, when, request, status, bytes, referrer, agent, method, path, proto;
    if (!cut(s, " ", ip) || !cut(s, " ", ident) || ident != "-" || !cut(s, " [", user) || !cut(s, "] \"", when) ||
        !cut(s, "\" ", request) || !cut(s, " ", status) || !cut(s, " \"", bytes) || !cut(s, "\" \"", referrer) ||
        s.empty() || s.back() != '"')
      return false;
    agent = s.substr(0, s.size() - 1);
    if (!cut(request, " ", method) || request.rfind(' ') == std::string_view::npos) return false;
    path = request.substr(0, request.rfind(' '));
    proto = request.substr(request.rfind(' ') + 1);
    if (when.size() < 20) return false;
    int64_t d, y, hh, mm, ss, code, size = 0;
    const size_t month = kMonths.find(when.substr(3, 3));
    if (month == std::string_view::npos || month % 3 || !number(when.substr(0, 2), d) ||
        !number(when.substr(7, 4), y) || !number(when.substr(12, 2), hh) || !number(when.substr(15, 2), mm) ||
        !number(when.substr(18, 2), ss) || !number(status, code) || (bytes != "-" && !number(bytes, size)))
      return false;
    entry(r, "ip", 0, ip);
    entry(r, "user", 1, user);
    r["ts"] = epoch_seconds(y, static_cast<int64_t>(month / 3 + 1), d, hh, mm, ss);
    entry(r, "method", 2, method);
    r["path"] = std::string(path);
    entry(r, "protocol", 3, proto);
    r["status"] = code;
    r["bytes"] = size;
    entry(r, "referrer", 4, referrer);
    entry(r, "agent", 5, agent);
    return true;
  }

  keystone::VocabMap vocabs_ = {{"ips", {}},       {"users", {}},     {"methods", {}},
                                {"protocols", {}}, {"referrers", {}}, {"agents", {}}};
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: access_log_adapter INPUT.log OUTPUT.frm [XZ_PRESET]\n";
    return 1;
  }
  try {
    const int preset = argc > 3 ? std::stoi(argv[3]) : 9;
    AccessLogAdapter adapter;
    vq9::StreamSink sink(std::cout, std::cerr);
    const uint64_t output_size = adapter.compress(argv[1], argv[2], preset, sink);
    const std::string input = vq9::read_file(argv[1]);
    const uint64_t baseline = keystone::compress_stream(input, preset).size();
    keystone::print_results("VQ-9 access-log adapter", input.size(), output_size, baseline, sink);
    return 0;
  } catch (const std::exception& e) {
    std::cout.flush();
    std::cerr << "error: " << e.what() << "\n";
    return 1;
  }
}
