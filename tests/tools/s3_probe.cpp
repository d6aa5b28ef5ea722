// s3_probe ENDPOINT REGION OP BUCKET [KEY] [FILE]: one operation of the S3
// client, for the end-to-end tests. Keys come from STRATUM_ACCESS_KEY and
// STRATUM_SECRET_KEY. OP: list (one "key<TAB>size<TAB>last-modified" line per
// object, then "pages <n>"), head ("missing" or "<size>"), get, put, delete.
#include <cstdlib>
#include <iostream>
#include <string>

#include "common/errors.h"
#include "lake/stratum/s3_client.h"

int main(int argc, char** argv) {
  if (argc < 5) {
    std::cerr << "usage: s3_probe ENDPOINT REGION OP BUCKET [KEY] [FILE]\n";
    return 2;
  }
  const char* ak = std::getenv("STRATUM_ACCESS_KEY");
  const char* sk = std::getenv("STRATUM_SECRET_KEY");
  try {
    stratum::S3Client s3({argv[1], argv[2], ak ? ak : "", sk ? sk : ""});
    const std::string op = argv[3], bucket = argv[4];
    const std::string key = argc > 5 ? argv[5] : "";
    if (op == "list") {
      int pages = 0;
      std::string token;
      do {
        const auto page = s3.list_page(bucket, key, token);
        ++pages;
        for (const auto& o : page.contents) std::cout << o.key << '\t' << o.size << '\t' << o.last_modified << '\n';
        token = page.truncated ? page.next_token : "";
      } while (!token.empty());
      std::cout << "pages " << pages << '\n';
    } else if (op == "walk") {
      size_t n = 0;
      s3.list(bucket, key, [&](const stratum::S3Object&) { ++n; });
      std::cout << n << '\n';
    } else if (op == "head") {
      const auto h = s3.head(bucket, key);
      std::cout << (h ? std::to_string(h->size) : "missing") << '\n';
    } else if (op == "get") {
      s3.get_to_file(bucket, key, argv[6]);
    } else if (op == "put") {
      s3.put_file(bucket, key, argv[6]);
    } else if (op == "delete") {
      s3.remove(bucket, key);
    } else {
      std::cerr << "unknown operation\n";
      return 2;
    }
    return 0;
  } catch (const stratum::S3Error& e) {
    std::cerr << "S3Error " << e.status() << " " << e.code() << ": " << e.what() << '\n';
    return 1;
  } catch (const std::exception& e) {
    std::cerr << vq9::error_kind_name(e) << ": " << e.what() << '\n';
    return 1;
  }
}
