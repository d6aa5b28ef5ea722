#include "common/sha256.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using vq9::Bytes;

TEST(Sha256, KnownDigests) {
  struct Case {
    Bytes in;
    const char* hex;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {Bytes(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) EXPECT_EQ(vq9::sha256_hex(c.in), c.hex) << c.in.size() << " bytes";
}

TEST(Sha256, PiecewiseUpdatesEqualOneShot) {
  Bytes data(300, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + 3);
  const Bytes whole = vq9::sha256(data);
  for (size_t cut = 0; cut <= data.size(); cut += 13) {
    vq9::Sha256 h;
    h.update(vq9::BytesView(data).substr(0, cut));
    h.update(vq9::BytesView(data).substr(cut));
    EXPECT_EQ(h.digest(), whole) << cut;
  }
}

}  // namespace
