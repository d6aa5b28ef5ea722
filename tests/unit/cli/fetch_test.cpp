// URL texts of the fetch command: codec inference, labels and redaction.
#include <gtest/gtest.h>

#include "cli/fetch.h"

namespace vq9 {
namespace {

// Suffixes match in any letter case after one ".gz" is dropped, so "app.LOG.gz" is a log while
// "x.csv.gz.gz" infers nothing. The content type counts only when the suffix decides nothing, and
// its parameters after ";" are ignored.
TEST(Fetch, InfersTheCodecFromSuffixThenContentType) {
  struct {
    const char* url;
    const char* content_type;
    const char* domain;  // nullptr: nothing inferred
  } cases[] = {
      {"http://h/app.LOG.gz", "", "log"},
      {"http://h/x.tsv", "", "columnar"},
      {"http://h/x.csv", "", "columnar"},
      {"http://h/x.vcf", "text/plain", "vcf"},
      {"http://h/x.ndjson", "", "json"},
      {"http://h/x.jsonl", "", "json"},
      {"http://h/data", "text/csv; charset=utf-8", "columnar"},
      {"http://h/data", "application/x-ndjson", "json"},
      {"http://h/data", "APPLICATION/NDJSON", "json"},
      {"http://h/data", "application/json", nullptr},
      {"http://h/data", "", nullptr},
      {"http://h/app.log", "text/csv", "log"},             // the suffix wins
      {"http://h/export.csv?x=1&y=.log", "", "columnar"},  // the query is not part of the path
      {"http://h/export.csv#frag.log", "", "columnar"},
      {"http://h/x.csv.gz.gz", "", nullptr},
      {"http://u:p@h:80/a/b.LOG", "", "log"},
      {"http://h", "", nullptr},
  };
  for (const auto& c : cases) {
    auto got = infer_fetch_domain(c.url, c.content_type);
    // A null domain means no inference is expected; the failure message then shows what was
    // inferred instead.
    if (c.domain)
      EXPECT_EQ(got, std::optional<std::string>(c.domain)) << c.url;
    else
      EXPECT_FALSE(got) << c.url << " -> " << got.value_or("");
  }
}

// The query is dropped from the label. When the path ends in "/" or is absent there is no last
// segment, and the whole URL is used with its credentials redacted.
TEST(Fetch, LabelIsTheLastPathSegment) {
  EXPECT_EQ(fetch_label("http://h/a/b/app.log?token=1"), "app.log");
  EXPECT_EQ(fetch_label("http://h/a/"), "http://h/a/");
  EXPECT_EQ(fetch_label("http://h"), "http://h");
  EXPECT_EQ(fetch_label("http://user:secret@h/dir/"), "http://***@h/dir/");
  EXPECT_EQ(url_path("https://h:8443/p/q.csv?x#y"), "/p/q.csv");
}

TEST(Fetch, RedactsCredentialsQueriesAndFragments) {
  EXPECT_EQ(redact_url("http://user:secret@h/x.csv"), "http://***@h/x.csv");
  EXPECT_EQ(redact_url("https://TOKEN@h/x"), "https://***@h/x");
  // A fragment may carry a token as well (an OAuth implicit grant).
  EXPECT_EQ(redact_url("https://h/x?X-Amz-Signature=abc&t=1#top"), "https://h/x?***#***");
  // The first "#" starts the fragment, so a "?" after it belongs to the fragment and gets no
  // marker of its own. Empty queries and fragments stay as they are, because there is nothing to
  // hide.
  EXPECT_EQ(redact_url("https://h/x#access_token=abc"), "https://h/x#***");
  EXPECT_EQ(redact_url("https://h/x#frag?not=query"), "https://h/x#***");
  EXPECT_EQ(redact_url("https://h/x?#"), "https://h/x?#");
  EXPECT_EQ(redact_url("https://h#t"), "https://h#***");
  EXPECT_EQ(redact_url("https://h/x?"), "https://h/x?");
  // Credentials run to the last "@" before the path, so "a:b@c" is replaced as a whole, while the
  // "@" in "/p@q" stays.
  EXPECT_EQ(redact_url("http://a:b@c@h:1/p@q"), "http://***@h:1/p@q");
  EXPECT_EQ(redact_url("http://h/plain.log"), "http://h/plain.log");
  // Credentials are hidden even when the text has no scheme.
  EXPECT_EQ(redact_url("user:pw@h/x"), "***@h/x");
  EXPECT_EQ(redact_urls_in("Failed to GET http://u:pw@h/x?k=v (redirected to https://a:b@g/y)"),
            "Failed to GET http://***@h/x?*** (redirected to https://***@g/y)");
  // Inside running text a URL extends to the next space, so the comma after "k=v" counts as part
  // of the fragment and disappears with it.
  EXPECT_EQ(redact_urls_in("see http://h/a#k=v, then"), "see http://h/a#*** then");
  EXPECT_EQ(redact_urls_in("no url here"), "no url here");
}

}  // namespace
}  // namespace vq9
