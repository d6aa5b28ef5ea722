/*
 * Checks the timestamp code at the byte level: one test compares a built request with its exact
 * encoding, the other feeds made-up replies around the limits of the acceptance check.
 */
#include "tools/notary.h"

#include <gtest/gtest.h>

#include <openssl/ts.h>

#include "common/sha256.h"

TEST(Notary, TimeStampRequestBytes) {
  const std::string zeros(32, '\0');
  const std::string tsq = notary::_build_tsq(zeros);
  EXPECT_EQ(vq9::to_hex(tsq), "30390201013031300d060960864801650304020105000420" + std::string(64, '0') + "0101ff");
  // OpenSSL reads it back as a version 1 request asking for certificates.
  const auto* p = reinterpret_cast<const unsigned char*>(tsq.data());
  // d2i_TS_REQ advances the pointer it is given, which is why p is a variable of its own.
  TS_REQ* req = d2i_TS_REQ(nullptr, &p, static_cast<long>(tsq.size()));
  ASSERT_NE(req, nullptr);
  EXPECT_EQ(TS_REQ_get_version(req), 1);
  EXPECT_EQ(TS_REQ_get_cert_req(req), 1);
  TS_REQ_free(req);
  for (size_t n : {0, 31, 33}) EXPECT_THROW(notary::_build_tsq(std::string(n, 'x')), std::invalid_argument);
}

TEST(Notary, AcceptanceTest) {
  const std::string digest = vq9::sha256("x");
  // Builds a reply of filler bytes; the status strings are given a length of 3 because they can
  // hold a NUL byte.
  auto token = [&](size_t len, size_t status_at, const std::string& status = std::string("\x02\x01\x00", 3),
                   bool with_digest = true) {
    std::string t(len, 'z');
    t[0] = '\x30';
    t.replace(status_at, 3, status);
    if (with_digest) t.replace(100, 32, digest);
    return t;
  };
  // Length 201 passes where 200 fails, and status offset 9 passes where 10 fails.
  EXPECT_FALSE(notary::_accepted(token(200, 5), digest));
  EXPECT_TRUE(notary::_accepted(token(201, 5), digest));
  EXPECT_TRUE(notary::_accepted(token(300, 9), digest));
  EXPECT_FALSE(notary::_accepted(token(300, 10), digest));
  EXPECT_FALSE(notary::_accepted(token(300, 5, std::string("\x02\x01\x02", 3)), digest));
  EXPECT_FALSE(notary::_accepted(token(300, 5, std::string("\x02\x01\x00", 3), false), digest));
  std::string not_der = token(300, 5);
  not_der[0] = '\x31';
  EXPECT_FALSE(notary::_accepted(not_der, digest));
}
