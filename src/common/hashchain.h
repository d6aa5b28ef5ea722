// Hash chains of the event lists and ledgers: each entry's digest covers the
// previous digest, so a removed, reordered or altered entry breaks every
// digest after it.
#pragma once

#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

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

// A ledger kept as a local file of JSON lines, each record followed by its
// "chain" (ledger_chain of the chain before it).
//
// The file's lines, split at LF, CRLF or a lone CR; blank lines are kept.
// `ends_with_newline` (when given) tells whether the text ends with a line
// break (true for an empty file). A missing file is FileError.
std::vector<std::string> ledger_file_lines(const std::filesystem::path& path, bool* ends_with_newline = nullptr);
// Appends the records, each chained to the one before (the first to the
// "chain" of the file's last non-blank line, or to the empty text when the
// file is missing or blank), with "chain" added as each line's last key,
// and syncs the file before returning. A last line that lost its line feed
// gets one first. A last line that is not JSON or has no "chain" fails
// before anything is written. Lines already stored are never rewritten.
void append_ledger_file(const std::filesystem::path& path, const std::vector<nlohmann::ordered_json>& records);

// "%Y-%m-%dT%H:%M:%SZ" of a time in UTC.
std::string utc_iso(std::time_t t);
// utc_iso of the current time.
std::string utc_now_iso();

}  // namespace vq9
