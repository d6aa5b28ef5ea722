// The table attestation: re-checks an appendable table's segment hashes,
// its event chain and (on request) every segment's decode, condenses the
// table into one root hash, and can have that hash time-stamped by an
// RFC 3161 authority.
#pragma once
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/bytes.h"
#include "common/sink.h"

namespace notary {

// The authority asked when VQ9_TSA_URL is not set.
inline constexpr const char* DEFAULT_TSA_URL = "https://freetsa.org/tsr";
// The authority address in use: VQ9_TSA_URL when set and not empty, else
// the default.
std::string tsa_url();

// The attestation map ("dir", "at", "segments", "rows", "events", "checks",
// "root_hash", "verdict"); each check is [name, outcome (bool or null),
// detail]. A folder that is not an existing table (no folder, no manifest)
// is an error, never attested. The decoder's lines go to `sink` (deep only).
nlohmann::ordered_json attest(const std::string& table_dir, bool deep, vq9::Sink& sink);

// The 59-byte DER TimeStampReq for a SHA-256 digest (certReq set, no
// nonce, no policy). std::invalid_argument unless digest32 is 32 bytes.
vq9::Bytes _build_tsq(vq9::BytesView digest32);

// Whether an authority's reply passes the plausibility test: longer than
// 200 bytes, a DER SEQUENCE, the digest inside, status granted up front.
bool _accepted(vq9::BytesView token, vq9::BytesView digest32);

// Sends the request for root_hash_hex to `tsa`, writes the reply to
// out_path; returns (accepted, token length).
std::pair<bool, size_t> rfc3161_timestamp(const std::string& root_hash_hex, const std::string& out_path,
                                          const std::string& tsa);

// Writes the HTML report of an attestation.
void render(const nlohmann::ordered_json& r, const std::string& path);


}  // namespace notary
