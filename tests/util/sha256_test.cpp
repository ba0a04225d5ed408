/*
 * Runs fixed inputs through util::sha256 and util::hmacSha256 and compares the results, as
 * util::toHex writes them, with known lowercase hex text, so a change in either the hashing or the
 * hex form fails here.
 */
#include "util/sha256.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Digests from FIPS 180-4's examples and RFC 4231's HMAC cases, and the
// block edges where the length moves to a second padding block.
TEST(Sha256, KnownDigests) {
  // Padding adds one marker byte and an 8-byte length to 64-byte blocks: 55 + 1 + 8 = 64 still
  // fits one block, 56 spills into a second, and 64 fills one block and leaves the padding a block
  // of its own.
  const struct {
    std::string data;
    const char* digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
      {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
      {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  // A failure names the input by its size, as the longest is a million bytes.
  for (const auto& c : cases) EXPECT_EQ(util::toHex(util::sha256(c.data)), c.digest) << c.data.size();
}

// HMAC zero-pads keys up to 64 bytes, as with 20 and 4 here; the 131-byte key is hashed to 32
// bytes first.
TEST(Sha256, HmacKnownAnswers) {
  const struct {
    std::string key;
    std::string data;
    const char* mac;
  } cases[] = {
      {std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const auto& c : cases) EXPECT_EQ(util::toHex(util::hmacSha256(c.key, c.data)), c.mac) << c.data;
}

}  // namespace
