#include "common/hashchain.h"

#include <stdexcept>

#include "common/json_text.h"
#include "common/sha256.h"

namespace vq9 {

std::string event_chain(std::string_view prev, std::string_view op, std::string_view detail, std::string_view at) {
  Sha256 h;
  h.update(prev);
  h.update("|");
  h.update(op);
  h.update("|");
  h.update(detail);
  h.update("|");
  h.update(at);
  return to_hex(h.digest());
}

std::string ledger_chain(std::string_view prev_chain, const nlohmann::ordered_json& record) {
  Sha256 h;
  h.update(prev_chain);
  h.update(json_dumps(record, /*sort_keys=*/true));
  return to_hex(h.digest());
}

std::string utc_iso(std::time_t t) {
  std::tm tm{};
  if (gmtime_r(&t, &tm) == nullptr) throw std::runtime_error("utc_iso: time out of range");
  char buf[64];
  const size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  if (n == 0) throw std::runtime_error("utc_iso: time out of range");
  return std::string(buf, n);
}

std::string utc_now_iso() { return utc_iso(std::time(nullptr)); }

}  // namespace vq9
