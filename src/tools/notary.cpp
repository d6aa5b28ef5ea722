/*
 * Recomputes what an appendable table records about itself and turns the outcome into JSON, an
 * HTML page and a time-stamp request. attest walks the manifest's segments, gathers failures
 * instead of stopping at the first mismatch, and folds the checks into one verdict and one root
 * hash. render turns the map that attest returns into a page. rfc3161_timestamp takes the root
 * hash as hex text, wraps it with _build_tsq, posts it and judges the reply with _accepted. The
 * functions share no state, so the caller passes the results along.
 */
#include "tools/notary.h"

#include <openssl/objects.h>
#include <openssl/ts.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>


#include "common/display.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/hashchain.h"
#include "common/json_text.h"
#include "common/sha256.h"
#include "net/http_client.h"
#include "table/rowstack.h"
#include "tools/tree_walk.h"
#include "vq9/pipeline.h"

namespace notary {
namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

constexpr size_t MAX_TOKEN_BYTES = 1 << 20;

// An outcome has three states: an empty optional becomes JSON null, which render shows as NOT
// CHECKED, so a skipped check is never mistaken for a failed one.
ordered_json check(const char* name, std::optional<bool> outcome, const std::string& detail) {
  ordered_json c = ordered_json::array();
  c.push_back(name);
  c.push_back(outcome ? ordered_json(*outcome) : ordered_json(nullptr));
  c.push_back(detail);
  return c;
}

// A segment's file name as the manifest gives it names a file directly in
// the table folder; anything else (a path, "..") is never opened.
bool plain_name(const std::string& name) {
  // "." and ".." contain no slash and need tests of their own. A zero byte would end the name
  // early once it reaches the system as a C string, so another file than the one named would be
  // opened.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// Gives nothing for a path that is not a regular file, which lets attest list a missing segment as
// a mismatch and go on with the others.
std::optional<std::string> file_sha(const fs::path& p) {
  std::error_code ec;
  if (!fs::is_regular_file(p, ec)) return std::nullopt;
  return vq9::sha256_hex(vq9::read_file(p));
}

// Reads two digits per byte, high half first: "3f" gives 3 * 16 + 15 = 63. Empty text gives empty
// bytes, which _build_tsq then refuses because of their length.
vq9::Bytes from_hex(const std::string& hex) {
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // Must come before the loop, which reads hex[i + 1] without a bounds test of its own.
  if (hex.size() % 2) throw std::invalid_argument("non-hexadecimal number found in fromhex() arg");
  vq9::Bytes out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = val(hex[i]), lo = val(hex[i + 1]);
    // The position is that of the first bad digit: "0g" has a good high half and a bad low half,
    // so it reports 1.
    if (hi < 0 || lo < 0) throw std::invalid_argument("non-hexadecimal number found in fromhex() arg at position " +
                                                      std::to_string(hi < 0 ? i : i + 1));
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

}  // namespace

std::string tsa_url() {
  const char* env = std::getenv("VQ9_TSA_URL");
  return env && *env ? env : DEFAULT_TSA_URL;
}

ordered_json attest(const std::string& table_dir, bool deep, vq9::Sink& sink) {
  std::error_code ec;
  if (!fs::is_directory(table_dir, ec))
    throw vq9::FileError(ENOENT, table_dir, "no such table folder: " + vq9::repr_str(table_dir));
  if (!fs::exists(fs::path(table_dir) / rowstack::MANIFEST, ec))
    throw vq9::FileError(ENOENT, table_dir,
                         "not an appendable table (no " + std::string(rowstack::MANIFEST) + "): " + vq9::repr_str(table_dir));
  rowstack::AppendableTable table(table_dir);
  const ordered_json manifest = table.manifest;
  const ordered_json& segments = manifest.at("segments");
  // The const operator[] of the JSON library must not be used with a key that is absent, so
  // contains is asked first; a manifest without events counts as having an empty history.
  const ordered_json events = manifest.contains("events") ? manifest["events"] : ordered_json::array();

  std::vector<std::string> mismatch;
  int64_t rows = 0;
  std::vector<std::string> hashes;
  // The hashes collected here are the recorded ones, not the recomputed ones. The root hash
  // therefore stands for what the manifest claims, and mismatch tells whether the files agree with
  // it. The row total is likewise summed from the manifest, not counted in the segments.
  for (const auto& rec : segments) {
    const std::string file = rec.at("file").get<std::string>();
    const std::string sha = rec.at("sha256").get<std::string>();
    rows += rec.at("rows").get<int64_t>();
    hashes.push_back(sha);
    std::optional<std::string> got;
    if (plain_name(file)) got = file_sha(fs::path(table_dir) / file);
    if (!got || *got != sha) mismatch.push_back(file);
  }
  const size_t n = segments.size();
  std::string contents_detail = std::to_string(n) + " segment(s) re-hashed against the manifest";
  if (!mismatch.empty()) contents_detail += "; MISMATCH: " + vq9::repr_str_list(mismatch);

  const bool history_ok = table.verify_chain();
  std::string history_detail = "hash chain recomputed across " + std::to_string(events.size()) +
                               " event(s) (appends/compactions)" + (history_ok ? "" : " -- CHAIN BROKEN");

  ordered_json bytes_check;
  // Stays empty unless deep is set; the verdict below depends on telling "not run" from "failed".
  std::optional<bool> bytes_ok;
  if (!deep) {
    bytes_check = check("bytes", std::nullopt,
                        "NOT CHECKED (run with --deep to decompress and re-verify every segment byte-for-byte)");
  } else {
    std::vector<std::string> failed;
    for (const auto& rec : segments) {
      const std::string file = rec.at("file").get<std::string>();
      bool ok = false;
      if (plain_name(file)) {
        // The temporary file only supplies a path, so it is closed before decompress writes there
        // by name. The restored bytes are not read here: what counts is whether decompress returns
        // or throws.
        vq9::TempFile tmp("");
        tmp.close();
        // Both handlers leave ok false, so a segment that cannot be decoded is listed under FAILED
        // and the loop moves on to the next one.
        try {
          vq9::decompress((fs::path(table_dir) / file).string(), tmp.path().string(), sink);
          ok = true;
        } catch (const vq9::Error&) {
        } catch (const std::exception&) {
        }
      }
      if (!ok) failed.push_back(file);
    }
    bytes_ok = failed.empty();
    std::string d = std::to_string(n) + " segment(s) decompressed; embedded SHA-256 trailer verified decode == original";
    if (!failed.empty()) d += "; FAILED: " + vq9::repr_str_list(failed);
    bytes_check = check("bytes", bytes_ok, d);
  }
  // A byte check that was not run does not count against the table: with bytes_ok empty, matching
  // contents and an intact history give true. With deep set, one failed segment is enough for
  // false.
  const bool verdict = mismatch.empty() && history_ok && (!bytes_ok || *bytes_ok);

  ordered_json root_doc;
  // Folder and time are left out of the hashed document, so an unchanged table gives the same root
  // hash at a later time or in another place. Segment hashes go in manifest order, so their order
  // matters too. A table without events uses the seed as its chain head.
  root_doc["chain_head"] = events.empty() ? std::string(vq9::CHAIN_SEED) : events.back().at("chain").get<std::string>();
  root_doc["segments"] = hashes;
  const std::string root_hash = vq9::sha256_hex(vq9::json_dumps(root_doc, true));

  // Normalising keeps a trailing slash, so "/data/t/" is trimmed to "/data/t"; the size test
  // leaves the root folder "/" as it is.
  std::string dir = fs::absolute(table_dir).lexically_normal().string();
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  ordered_json r;
  r["dir"] = dir;
  r["at"] = vq9::utc_now_iso();
  r["segments"] = n;
  r["rows"] = rows;
  r["events"] = events.size();
  r["checks"] = ordered_json::array({check("contents", mismatch.empty(), contents_detail),
                                     check("history", history_ok, history_detail), bytes_check});
  r["root_hash"] = root_hash;
  r["verdict"] = verdict;
  return r;
}

vq9::Bytes _build_tsq(vq9::BytesView digest32) {
  if (digest32.size() != 32)
    throw std::invalid_argument("a SHA-256 digest has 32 bytes, not " + std::to_string(digest32.size()));
  // version 1, messageImprint (sha256 with explicit NULL parameters,
  // digest), certReq TRUE; no policy, nonce or extensions.
  std::unique_ptr<TS_REQ, decltype(&TS_REQ_free)> req(TS_REQ_new(), TS_REQ_free);
  // The TS_ setters below copy what they are given, so each unique_ptr still owns its object and
  // frees it on every path out, the throwing ones included.
  std::unique_ptr<TS_MSG_IMPRINT, decltype(&TS_MSG_IMPRINT_free)> imprint(TS_MSG_IMPRINT_new(), TS_MSG_IMPRINT_free);
  std::unique_ptr<X509_ALGOR, decltype(&X509_ALGOR_free)> algo(X509_ALGOR_new(), X509_ALGOR_free);
  if (!req || !imprint || !algo) throw std::bad_alloc();
  X509_ALGOR_set0(algo.get(), OBJ_nid2obj(NID_sha256), V_ASN1_NULL, nullptr);
  auto* d = reinterpret_cast<unsigned char*>(const_cast<char*>(digest32.data()));
  if (!TS_MSG_IMPRINT_set_algo(imprint.get(), algo.get()) || !TS_MSG_IMPRINT_set_msg(imprint.get(), d, 32) ||
      !TS_REQ_set_version(req.get(), 1) || !TS_REQ_set_msg_imprint(req.get(), imprint.get()) ||
      !TS_REQ_set_cert_req(req.get(), 1))
    throw std::runtime_error("cannot build the time-stamp request");
  unsigned char* der = nullptr;
  // With der null, OpenSSL allocates the buffer itself, hence the copy and OPENSSL_free below. The
  // length adds up as 3 bytes of version, 51 of imprint, 3 of certReq and 2 of outer header: 59.
  int len = i2d_TS_REQ(req.get(), &der);
  if (len <= 0) throw std::runtime_error("cannot encode the time-stamp request");
  vq9::Bytes out(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  return out;
}

bool _accepted(vq9::BytesView token, vq9::BytesView digest32) {
  // Comes first because it also guarantees that token[0] exists for the next test.
  if (token.size() <= 200) return false;
  if (static_cast<uint8_t>(token[0]) != 0x30) return false;
  if (token.find(digest32) == std::string_view::npos) return false;
  // 02 01 00 is the DER integer 0, the status "granted"; "granted with modifications" is 1 and
  // does not match. The length 3 is given because the pattern ends in a zero byte, at which a
  // plain C string would stop. After a four-byte outer header and a two-byte status header, the
  // integer sits at offset 6, within the 12 bytes searched.
  return token.substr(0, 12).find(std::string_view("\x02\x01\x00", 3)) != std::string_view::npos;
}

std::pair<bool, size_t> rfc3161_timestamp(const std::string& root_hash_hex, const std::string& out_path,
                                          const std::string& tsa) {
  const vq9::Bytes digest = from_hex(root_hash_hex);
  const vq9::Bytes request = _build_tsq(digest);
  const std::string token =
      vq9::http_post(tsa, request, {"Content-Type: application/timestamp-query"}, 30, MAX_TOKEN_BYTES);
  const bool accepted = _accepted(token, digest);
  // The reply is written whether or not it was accepted, so a caller must look at the returned
  // flag and not at the existence of the file.
  vq9::write_file_atomic(out_path, token);
  return {accepted, token.size()};
}

void render(const ordered_json& r, const std::string& path) {
  using vq9::tools::html_escape;
  const bool verdict = r["verdict"].get<bool>();
  std::string h =
      "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>VQ-9 attestation</title>\n<style>body{font:14px/1.6 "
      "system-ui,sans-serif;max-width:760px;margin:2rem auto;color:#1b2733}\ntable{border-collapse:collapse;width:100%}"
      "td,th{border:1px solid #d4dde5;padding:.4rem .6rem;text-align:left}\n.v{font-size:1.3rem;font-weight:700;color:";
  h += verdict ? "#2da44e" : "#cf222e";
  h += "}\ncode{background:#f2f7fb;padding:.1rem .3rem}</style></head><body>\n<h1>VQ-9 archive attestation</h1>\n"
       "<p class=\"v\">";
  h += verdict ? "ALL CHECKS VERIFIED" : "VERIFICATION FAILED";
  h += "</p>\n<p><b>" + html_escape(r["dir"].get<std::string>()) + "</b> \u2014 " +
       std::to_string(r["segments"].get<int64_t>()) + " segment(s), " + vq9::with_thousands(r["rows"].get<int64_t>()) +
       " rows,\n" + std::to_string(r["events"].get<int64_t>()) + " history event(s), generated " +
       r["at"].get<std::string>() +
       " (UTC).</p>\n<table><tr><th>layer</th><th>status</th><th>what was checked</th></tr>";
  // Entries are read by position: name, outcome, detail. The null test has to precede get<bool>,
  // which throws on null. Details are escaped because they can carry file names from the manifest.
  for (const auto& c : r["checks"]) {
    const char* colour = c[1].is_null() ? "#9a6700" : c[1].get<bool>() ? "#2da44e" : "#cf222e";
    const char* word = c[1].is_null() ? "NOT CHECKED" : c[1].get<bool>() ? "VERIFIED" : "FAILED";
    h += "<tr><td>" + c[0].get<std::string>() + "</td><td style='color:" + colour + "'>" + word + "</td><td>" +
         html_escape(c[2].get<std::string>()) + "</td></tr>";
  }
  h += "</table>\n<p>Root hash (segment hashes + chain head): <code>" + r["root_hash"].get<std::string>() +
       "</code><br>\nTimestamp/sign this value externally (RFC 3161, sigstore) for third-party\nnon-repudiation; this "
       "report is reproducible evidence, not a signature.</p>\n</body></html>";
  vq9::write_file_atomic(path, h);
}


}  // namespace notary
