// Texts of the S3 surfaces: the XML error document, XML escaping, listing
// times, and the value of one CSV cell as the queryable readers return it.
#pragma once

#include <string>
#include <string_view>

#include "net/http_server.h"

namespace portico {

// The namespace of every S3 XML answer.
inline constexpr const char* kS3Namespace = "http://s3.amazonaws.com/doc/2006-03-01/";

// 0-15 for a hexadecimal digit of either case, -1 otherwise.
int hex_value(char c);

// %XX escapes decoded; a "%" without two hex digits stays; "+" stays.
std::string percent_decode(std::string_view s);

// Whether the request comes from this machine itself. A request passed on by
// a local proxy names its real client in a Forwarded or X-Forwarded-For
// header: it is not a local request.
bool is_loopback_peer(const vq9::http::Request& req);

// "&", "<" and ">" as entities; quotation marks stay.
std::string xml_escape(std::string_view text);

// The two-line S3 error document (UTF-8, no final line feed):
// <?xml version="1.0" encoding="UTF-8"?>
// <Error><Code>code</Code><Message>message</Message></Error>
std::string xml_error(std::string_view code, std::string_view message);

// An RFC 4180 cell's value: a cell of two or more characters that starts and
// ends with a double quote loses them and has its doubled quotes undone;
// any other cell is its own value.
std::string csv_cell(std::string_view s);

// A modification time (seconds since the epoch) as a listing's
// LastModified: "2024-05-01T12:00:00.000Z", whole seconds, UTC.
std::string utc_listing_time(double mtime);

}  // namespace portico
