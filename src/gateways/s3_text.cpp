/*
 * Small text helpers for the gateway: decoding request paths, building XML, and formatting cells
 * and times. They keep no state and pass malformed escapes or quoting through instead of failing.
 */
#include "gateways/s3_text.h"

#include <cmath>
#include <ctime>

namespace portico {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // An incomplete or invalid escape is copied as it stands, and "+" is not turned into a space.
    if (s[i] == '%' && i + 2 < s.size()) {
      int h = hex_value(s[i + 1]), l = hex_value(s[i + 2]);
      if (h >= 0 && l >= 0) {
        out += static_cast<char>(h * 16 + l);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

bool is_loopback_peer(const vq9::http::Request& req) {
  // A forwarding header suggests a local proxy, whose loopback address would hide a remote client.
  if (req.header("Forwarded") || req.header("X-Forwarded-For")) return false;
  return req.peer_address == "127.0.0.1" || req.peer_address == "::1";
}

// Quotes are left alone, so the result suits element text, not attribute values.
std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '&')
      out += "&amp;";
    else if (c == '<')
      out += "&lt;";
    else if (c == '>')
      out += "&gt;";
    else
      out += c;
  }
  return out;
}

std::string xml_error(std::string_view code, std::string_view message) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>" + xml_escape(code) + "</Code><Message>" +
         xml_escape(message) + "</Message></Error>";
}

std::string csv_cell(std::string_view s) {
  if (s.size() < 2 || s.front() != '"' || s.back() != '"') return std::string(s);
  std::string_view inner = s.substr(1, s.size() - 2);
  std::string out;
  out.reserve(inner.size());
  for (size_t i = 0; i < inner.size(); ++i) {
    out += inner[i];
    // Skips the second of two doubled quotes, so "a ""b""" in quotes becomes a "b".
    if (inner[i] == '"' && i + 1 < inner.size() && inner[i + 1] == '"') ++i;
  }
  return out;
}

std::string utc_listing_time(double mtime) {
  std::time_t t = static_cast<std::time_t>(std::floor(mtime));
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S.000Z", &tm);
  return buf;
}

}  // namespace portico
