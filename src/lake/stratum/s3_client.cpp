/*
 * Lists, inspects, downloads, uploads and deletes objects in an S3 store over HTTP, signing
 * requests with AWS Signature Version 4. An operation fills a Request; send() encodes its path,
 * gets the signed headers from S3Client::sign() and opens the response. The operations judge the
 * status themselves, and most hand an unexpected one to fail(), which turns the XML error body
 * into an S3Error. Replies are read by plain tag search, not by an XML parser. The operations
 * share just the configuration and the host derived from it in the constructor, so they can be
 * called in any order.
 */
#include "lake/stratum/s3_client.h"

#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "common/display.h"
#include "common/files.h"
#include "common/sha256.h"
#include "common/utf8.h"
#include "gateways/sigv4.h"
#include "net/http_client.h"

namespace fs = std::filesystem;

namespace stratum {

namespace {

// Payload hash passed for the requests that carry no body: list, head, get and delete.
constexpr const char* kEmptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// The time is UTC in the form yyyymmddThhmmssZ. Its 16 characters and the terminator fit the
// buffer, and sign() takes the first 8 as the date.
std::string amz_now() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[20];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

// Decoding is a single pass, so "&amp;lt;" gives "&lt;" and is not decoded again to "<".
std::string xml_unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      out += s[i];
      continue;
    }
    const size_t semi = s.find(';', i);
    // An ampersand with no semicolon after it is kept as plain text.
    if (semi == std::string::npos) {
      out += s[i];
      continue;
    }
    const std::string ent = s.substr(i + 1, semi - i - 1);
    if (ent == "amp") out += '&';
    else if (ent == "lt") out += '<';
    else if (ent == "gt") out += '>';
    else if (ent == "quot") out += '"';
    else if (ent == "apos") out += '\'';
    else if (!ent.empty() && ent[0] == '#') {
      // "&#x41;" and "&#65;" both give "A". A reference without valid digits makes std::stoul
      // throw.
      const unsigned long cp = ent.size() > 1 && (ent[1] == 'x' || ent[1] == 'X') ? std::stoul(ent.substr(2), nullptr, 16)
                                                                                 : std::stoul(ent.substr(1));
      vq9::append_utf8(out, static_cast<char32_t>(cp));
    } else {
      // An unknown entity is copied unchanged, with its ampersand and semicolon.
      out += s.substr(i, semi - i + 1);
    }
    i = semi;
  }
  return out;
}

// The text of each <tag>...</tag> inside `xml`, in order.
std::vector<std::string> elements(const std::string& xml, const std::string& tag) {
  std::vector<std::string> out;
  const std::string open = "<" + tag + ">", close = "</" + tag + ">";
  size_t pos = 0;
  // Only a tag without attributes matches, and an element ends at the first closing tag of its
  // name. The text is returned still escaped, because it may hold inner elements that are searched
  // next, as with "Contents".
  while ((pos = xml.find(open, pos)) != std::string::npos) {
    const size_t start = pos + open.size();
    const size_t end = xml.find(close, start);
    if (end == std::string::npos) break;
    out.push_back(xml.substr(start, end - start));
    pos = end + close.size();
  }
  return out;
}

// Unescaping follows the cutting, so an escaped "<" in a value cannot pass for a tag. An absent
// element and an empty one both give "".
std::string first(const std::string& xml, const std::string& tag) {
  auto v = elements(xml, tag);
  return v.empty() ? "" : xml_unescape(v[0]);
}

std::string read_body(vq9::HttpResponse& r) {
  return std::string(std::istreambuf_iterator<char>(r.body()), std::istreambuf_iterator<char>());
}

}  // namespace

// Encodes byte by byte with upper-case hex digits, as the signature rules demand: "a b/ü" gives
// "a%20b%2F%C3%BC", or keeps the slash with keep_slash. Object keys keep it; bucket names and
// query values do not.
std::string uri_encode(const std::string& text, bool keep_slash) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || (keep_slash && c == '/')) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

S3Client::S3Client(S3Config config) : config_(std::move(config)) {
  while (!config_.endpoint.empty() && config_.endpoint.back() == '/') config_.endpoint.pop_back();
  const size_t sch = config_.endpoint.find("://");
  if (sch == std::string::npos) throw std::invalid_argument("endpoint must be an http:// or https:// URL");
  // The host is part of what gets signed, port included, so it must equal the Host header of the
  // request. A path in the endpoint is refused because the signed URI is built from bucket and key
  // alone.
  host_ = config_.endpoint.substr(sch + 3);
  if (host_.empty() || host_.find('/') != std::string::npos)
    throw std::invalid_argument("endpoint must be scheme, host and port only");
  if (config_.access_key.empty() || config_.secret_key.empty())
    throw std::invalid_argument("S3 credentials missing: both an access key and a secret key are needed");
}

std::vector<std::string> S3Client::sign(const std::string& method, const std::string& canonical_uri,
                                        const std::string& canonical_query, const std::string& payload_hash,
                                        const std::string& amz_date) const {
  const std::string date = amz_date.substr(0, 8);
  const std::string scope = date + "/" + config_.region + "/s3/aws4_request";
  // The names are in lower case and sorted, and the header lines in the canonical request below
  // follow the same order. The server rebuilds this text, so a difference of one byte invalidates
  // the signature.
  const std::string signed_headers = "host;x-amz-content-sha256;x-amz-date";
  const std::string canonical_request = method + "\n" + canonical_uri + "\n" + portico::canonical_query(canonical_query) +
                                        "\nhost:" + host_ + "\nx-amz-content-sha256:" + payload_hash +
                                        "\nx-amz-date:" + amz_date + "\n\n" + signed_headers + "\n" + payload_hash;
  const std::string to_sign =
      "AWS4-HMAC-SHA256\n" + amz_date + "\n" + scope + "\n" + vq9::sha256_hex(canonical_request);
  const std::string signature = portico::sigv4_signature(config_.secret_key, date, config_.region, "s3", to_sign);
  // These headers must be sent with the same method, URI and query that were signed. The host is
  // signed too but is not among them.
  return {"x-amz-date: " + amz_date, "x-amz-content-sha256: " + payload_hash,
          "Authorization: AWS4-HMAC-SHA256 Credential=" + config_.access_key + "/" + scope +
              ", SignedHeaders=" + signed_headers + ", Signature=" + signature};
}

namespace {

struct Request {
  std::string method = "GET";
  std::string bucket;
  // Without a key the request addresses the bucket itself, as listing does.
  std::optional<std::string> key;
  std::string query;  // already encoded
  std::optional<std::string> upload;
};

}  // namespace

static std::unique_ptr<vq9::HttpResponse> send(const S3Client& client, const S3Config& config, const Request& req,
                                               const std::string& payload_hash) {
  // The bucket goes into the path, not into the host name. The same encoded string is signed and
  // put into the URL, so the two cannot drift apart.
  std::string uri = "/" + uri_encode(req.bucket, false);
  if (req.key) uri += "/" + uri_encode(*req.key, true);
  vq9::HttpOptions o;
  o.user_agent = "vq9-stratum/1.0";
  o.method = req.method;
  o.upload_file = req.upload;
  // Error statuses come back as responses, so head() can treat 404 as an answer and fail() can
  // read the error body.
  o.any_status = true;
  o.headers = client.sign(req.method, uri, req.query, payload_hash, amz_now());
  const std::string url = config.endpoint + uri + (req.query.empty() ? "" : "?" + req.query);
  return std::make_unique<vq9::HttpResponse>(url, o);
}

// Uses up the response body. When it holds no "Code", the status stands in for it, as in "An error
// occurred (503) when calling the GetObject operation".
[[noreturn]] static void fail(vq9::HttpResponse& r, const std::string& what) {
  const std::string body = read_body(r);
  const std::string code = first(body, "Code");
  const std::string message = first(body, "Message");
  throw S3Error(r.status(), code,
                "An error occurred (" + (code.empty() ? std::to_string(r.status()) : code) + ") when calling the " +
                    what + " operation" + (message.empty() ? "" : ": " + message));
}

S3Page S3Client::list_page(const std::string& bucket, const std::string& prefix, const std::string& token) const {
  Request req;
  req.bucket = bucket;
  req.query = "list-type=2&prefix=" + uri_encode(prefix, false);
  if (!token.empty()) req.query += "&continuation-token=" + uri_encode(token, false);
  auto r = send(*this, config_, req, kEmptyHash);
  if (r->status() != 200) fail(*r, "ListObjectsV2");
  const std::string body = read_body(*r);
  S3Page page;
  for (const auto& c : elements(body, "Contents")) {
    S3Object o;
    o.key = first(c, "Key");
    o.last_modified = first(c, "LastModified");
    const std::string size = first(c, "Size");
    // An absent size counts as 0, while one that is not a number makes std::stoull throw.
    o.size = size.empty() ? 0 : std::stoull(size);
    page.contents.push_back(std::move(o));
  }
  page.truncated = first(body, "IsTruncated") == "true";
  page.next_token = first(body, "NextContinuationToken");
  return page;
}

// Objects are handed over page by page, so on_object may already have seen earlier pages when a
// later request throws.
void S3Client::list(const std::string& bucket, const std::string& prefix,
                    const std::function<void(const S3Object&)>& on_object) const {
  std::string token;
  for (;;) {
    const S3Page page = list_page(bucket, prefix, token);
    for (const auto& o : page.contents) on_object(o);
    if (!page.truncated) return;
    // An empty token would request the first page again, and the loop would repeat it without end.
    if (page.next_token.empty())
      throw S3Error(200, "", "ListObjectsV2 page marked truncated without a continuation token");
    token = page.next_token;
  }
}

std::optional<S3Head> S3Client::head(const std::string& bucket, const std::string& key) const {
  Request req;
  req.method = "HEAD";
  req.bucket = bucket;
  req.key = key;
  auto r = send(*this, config_, req, kEmptyHash);
  if (r->status() == 404) return std::nullopt;
  // A response to HEAD has no body, so there is no error code to extract and fail() is not used.
  if (r->status() != 200) throw S3Error(r->status(), "", "An error occurred (" + std::to_string(r->status()) +
                                                            ") when calling the HeadObject operation");
  S3Head h;
  if (auto len = r->header("content-length")) h.size = std::stoull(*len);
  // The value is kept as sent, including quotes around it.
  if (auto etag = r->header("etag")) h.etag = *etag;
  return h;
}

void S3Client::get_to_file(const std::string& bucket, const std::string& key, const std::string& path) const {
  Request req;
  req.bucket = bucket;
  req.key = key;
  auto r = send(*this, config_, req, kEmptyHash);
  if (r->status() != 200) fail(*r, "GetObject");
  // The body goes to a temporary file beside the target, and path is touched only by the commit at
  // the end. A broken download leaves an existing file as it was.
  vq9::TempFile tmp = vq9::temp_file_beside(path);
  std::string buf(1 << 20, '\0');
  auto& in = r->body();
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    // The last read usually comes up short and puts the stream in a failed state, so the byte
    // count decides whether there is data to write.
    if (in.gcount() > 0) tmp.write(std::string_view(buf.data(), static_cast<size_t>(in.gcount())));
  }
  // A connection that closes early can look like a normal end of the body. Without a
  // Content-Length header this comparison is skipped.
  if (auto len = r->header("content-length"); len && std::stoull(*len) != fs::file_size(tmp.path()))
    throw S3Error(200, "", "GetObject: body shorter than its Content-Length");
  tmp.commit_to(path);
}

void S3Client::put_file(const std::string& bucket, const std::string& key, const std::string& path) const {
  Request req;
  req.method = "PUT";
  req.bucket = bucket;
  req.key = key;
  req.upload = path;
  // The file is read once for the hash and again for the upload, so it must not change in between,
  // or the body no longer matches the signed hash.
  auto r = send(*this, config_, req, vq9::sha256_file_hex(path));
  if (r->status() != 200) fail(*r, "PutObject");
}

void S3Client::remove(const std::string& bucket, const std::string& key) const {
  Request req;
  req.method = "DELETE";
  req.bucket = bucket;
  req.key = key;
  auto r = send(*this, config_, req, kEmptyHash);
  // S3 answers 204 for a key that does not exist as well, so success does not show that an object
  // was there.
  if (r->status() != 204 && r->status() != 200) fail(*r, "DeleteObject");
}

}  // namespace stratum
