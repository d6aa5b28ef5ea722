/*
 * Checks a request's AWS Signature Version 4 by computing the signature again from the request and
 * the stored secret and comparing it with the one sent. verify() takes the Authorization header
 * apart, refuses a wrong key, time or scope, then builds the canonical request, hashes it into the
 * string to sign and passes that to sigv4_signature. canonical_query and fold_spaces bring the
 * query and the header values into the form that was signed. The checks run in a fixed order and
 * the first failure gives the verdict's reason; no state changes between calls.
 */
#include "gateways/sigv4.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <optional>
#include <vector>

#include "common/digest.h"
#include "common/display.h"
#include "common/sha256.h"

namespace portico {

namespace {

constexpr std::string_view kAlgorithm = "AWS4-HMAC-SHA256";

// The pieces are views into s, so its text must outlive them. Empty pieces are kept: "a//b" at '/'
// gives "a", "" and "b", and an empty text gives one empty piece.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  for (;;) {
    size_t next = s.find(sep, pos);
    if (next == std::string_view::npos) {
      out.push_back(s.substr(pos));
      return out;
    }
    out.push_back(s.substr(pos, next - pos));
    pos = next + 1;
  }
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Runs of white space folded to one blank, both ends trimmed.
std::string fold_spaces(std::string_view s) {
  std::string out;
  bool pending = false;
  for (char c : s) {
    if (is_space(c)) {
      // A blank is owed only once text has been written, which drops a leading run; a trailing run
      // is owed but no character follows to release it. " a \t b " becomes "a b".
      pending = !out.empty();
      continue;
    }
    if (pending) out += ' ';
    pending = false;
    out += c;
  }
  return out;
}

// "%Y%m%dT%H%M%SZ" as UTC seconds, or nothing.
std::optional<int64_t> parse_amz_date(std::string_view s) {
  if (s.size() != 16 || s[8] != 'T' || s[15] != 'Z') return std::nullopt;
  auto num = [&](size_t pos, size_t len) -> int {
    int v = 0;
    for (size_t i = pos; i < pos + len; ++i) {
      // A non-digit turns the whole number into -1, which the range checks below refuse for every
      // field.
      if (s[i] < '0' || s[i] > '9') return -1;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  int y = num(0, 4), mo = num(4, 2), d = num(6, 2), h = num(9, 2), mi = num(11, 2), se = num(13, 2);
  if (y < 1 || mo < 1 || mo > 12 || d < 1 || h < 0 || h > 23 || mi < 0 || mi > 59 || se < 0 || se > 61) return std::nullopt;
  // February is listed with 29 days; the leap test then refuses the 29th in years such as 2023 or
  // 1900.
  static const int days[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (d > days[mo - 1] || (mo == 2 && d == 29 && !leap)) return std::nullopt;
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = se;
  // timegm reads the fields as UTC, where mktime would apply the machine's time zone.
  // "20240501T120000Z" gives 1714564800.
  return static_cast<int64_t>(timegm(&tm));
}

double system_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

std::string canonical_query(std::string_view raw_query) {
  if (raw_query.empty()) return "";
  std::vector<std::pair<std::string_view, std::string_view>> pairs;
  for (std::string_view piece : split(raw_query, '&')) {
    if (piece.empty()) continue;
    size_t eq = piece.find('=');
    if (eq == std::string_view::npos)
      pairs.emplace_back(piece, std::string_view());
    else
      pairs.emplace_back(piece.substr(0, eq), piece.substr(eq + 1));
  }
  // Sorting makes the text independent of the order sent: "b=2&a=1&a" becomes "a=&a=1&b=2", where
  // the bare name gains a "=".
  std::sort(pairs.begin(), pairs.end());
  std::string out;
  for (const auto& [n, v] : pairs) {
    if (!out.empty()) out += '&';
    out += n;
    out += '=';
    out += v;
  }
  return out;
}

std::string sigv4_signature(std::string_view secret, std::string_view scope_date, std::string_view region,
                            std::string_view service, std::string_view string_to_sign) {
  // The signing key is a chain: "AWS4" plus the secret keys the HMAC of the date, and each result
  // keys the next one, over region, service and "aws4_request". Changing the order or one input
  // changes the signature.
  std::string k0 = "AWS4" + std::string(secret);
  vq9::Bytes k = vq9::hmac_sha256(k0, scope_date);
  k = vq9::hmac_sha256(k, region);
  k = vq9::hmac_sha256(k, service);
  k = vq9::hmac_sha256(k, "aws4_request");
  return vq9::to_hex(vq9::hmac_sha256(k, string_to_sign));
}

SigV4Verifier::SigV4Verifier(std::string access_key, std::string secret_key, SigV4Options options)
    : access_key_(std::move(access_key)), secret_key_(std::move(secret_key)), options_(std::move(options)) {}

Verdict SigV4Verifier::verify(std::string_view method, std::string_view path, std::string_view query,
                              const HeaderMap& headers, bool has_body) const {
  // The lookup is exact, so headers must hold lower-case names. An empty optional tells an absent
  // header from one with an empty value.
  auto get = [&headers](const std::string& name) -> std::optional<std::string_view> {
    auto it = headers.find(name);
    if (it == headers.end()) return std::nullopt;
    return std::string_view(it->second);
  };
  std::string_view auth = get("authorization").value_or("");
  std::string prefix = std::string(kAlgorithm) + " ";
  if (!auth.starts_with(prefix)) return {false, "missing SigV4 Authorization header"};

  std::unordered_map<std::string, std::string> fields;
  for (std::string_view piece : split(auth.substr(prefix.size()), ',')) {
    piece = trim(piece);
    size_t eq = piece.find('=');
    std::string name(eq == std::string_view::npos ? piece : piece.substr(0, eq));
    // A repeated field keeps its last value; a piece without "=" gets an empty one.
    fields[name] = std::string(eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1));
  }
  auto cred = fields.find("Credential");
  auto signed_it = fields.find("SignedHeaders");
  auto sig = fields.find("Signature");
  if (cred == fields.end() || signed_it == fields.end() || sig == fields.end())
    return {false, "malformed Authorization header"};
  std::vector<std::string_view> scope = split(cred->second, '/');
  // The five parts are key id, date, region, service and terminator. A key id containing "/" would
  // give more parts and is refused here.
  if (scope.size() != 5) return {false, "malformed Authorization header"};
  std::vector<std::string_view> signed_headers = split(signed_it->second, ';');
  std::string_view key_id = scope[0], scope_date = scope[1], region = scope[2], service = scope[3];
  bool key_ok = vq9::equal_constant_time(key_id, access_key_);
  if (scope[4] != "aws4_request" || !key_ok) return {false, "unknown access key"};

  std::string_view amz_date = get("x-amz-date").value_or("");
  auto when = parse_amz_date(amz_date);
  if (!when) return {false, "missing or malformed x-amz-date"};
  double now = options_.now ? options_.now() : system_now();
  // The limit holds in both directions and includes its end: 900 seconds early or late passes,
  // 900.5 does not.
  if (std::fabs(now - static_cast<double>(*when)) > CLOCK_SKEW) return {false, "request time too far from server time"};

  // The scope and the signed headers bind the signature to this gateway,
  // this day, this host and this body.
  if (scope_date != amz_date.substr(0, 8)) return {false, "credential scope date does not match x-amz-date"};
  if (region != options_.region) return {false, "credential scope names another region"};
  if (service != options_.service) return {false, "credential scope names another service"};
  auto is_signed = [&signed_headers](std::string_view n) {
    return std::find(signed_headers.begin(), signed_headers.end(), n) != signed_headers.end();
  };
  if (!is_signed("host") || !is_signed("x-amz-date")) return {false, "host and x-amz-date must be signed"};
  // Without the header this literal stands in the canonical request, which a request without a
  // body may use.
  std::string payload_hash(get("x-amz-content-sha256").value_or("UNSIGNED-PAYLOAD"));
  if (has_body && (!is_signed("x-amz-content-sha256") || payload_hash == "UNSIGNED-PAYLOAD" || payload_hash.empty()))
    return {false, "payload hash must be signed"};

  std::string canonical_headers;
  // Lines follow the order of SignedHeaders, whose text also enters the canonical request
  // unchanged. A listed name that was not sent ends the check, as it has no value to sign.
  for (std::string_view name : signed_headers) {
    auto value = get(std::string(name));
    if (!value) return {false, "signed header " + vq9::repr_str(name) + " absent from request"};
    canonical_headers += std::string(name) + ":" + fold_spaces(*value) + "\n";
  }
  // Each header line already ends in a line feed, so the extra one leaves the blank line the
  // format requires before the signed names.
  std::string canonical_request = std::string(method) + "\n" + std::string(path) + "\n" + canonical_query(query) + "\n" +
                                  canonical_headers + "\n" + signed_it->second + "\n" + payload_hash;
  std::string scope_text = std::string(scope_date) + "/" + std::string(region) + "/" + std::string(service) + "/aws4_request";
  std::string string_to_sign = std::string(kAlgorithm) + "\n" + std::string(amz_date) + "\n" + scope_text + "\n" +
                               vq9::sha256_hex(canonical_request);
  std::string expected = sigv4_signature(secret_key_, scope_date, region, service, string_to_sign);
  // The expected text is lower-case hexadecimal, so the same digits sent in upper case do not
  // match.
  if (!vq9::equal_constant_time(expected, sig->second)) return {false, "signature mismatch"};
  return {true, "ok"};
}

}  // namespace portico
