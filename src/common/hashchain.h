// Hash chains of the event lists and ledgers: each entry's digest covers the
// previous digest, so a removed, reordered or altered entry breaks every
// digest after it.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vq9 {

// The "prev" of the first entry of an event chain: the appendable table's
// history, the watcher's ledger and the attestation tool all start from it.
inline constexpr std::string_view CHAIN_SEED = "vq9-event-chain-seed-v1";

// Lower-case hex SHA-256 of the UTF-8 text "<prev>|<op>|<detail>|<at>".
std::string event_chain(std::string_view prev, std::string_view op, std::string_view detail, std::string_view at);

// Lower-case hex SHA-256 of prev_chain (empty for the first line) directly
// followed by the record's JSON text with sorted keys (json_dumps(record, true)).
std::string ledger_chain(std::string_view prev_chain, const nlohmann::ordered_json& record);

// "%Y-%m-%dT%H:%M:%SZ" of a time in UTC.
std::string utc_iso(std::time_t t);
// utc_iso of the current time.
std::string utc_now_iso();

}  // namespace vq9
