// Checks the model files built into the library against the digests pinned in
// models/SHA256SUMS, with a SHA-256 written here (checked on standard vectors)
// so that the test does not trust the build step that produced the bytes.
#include "platform/nn/models.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

namespace zentro {
namespace {

// Hashes the whole 64-byte blocks straight from data, then the leftover bytes and padding from a
// local buffer. Returns 64 lower-case hex digits, to be compared as text with the pinned digests.
// A size of 0 reads nothing from data.
std::string sha256Hex(const uint8_t* data, size_t size) {
  static constexpr uint32_t k[64] = {
      0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
      0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
      0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
      0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
      0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
      0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
      0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
      0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};
  uint32_t h[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  // The shift counts used here run from 2 to 25; a count of 0 would shift by 32 bits, which is
  // undefined.
  auto rotr = [](uint32_t x, int n) { return (x >> n) | (x << (32 - n)); };
  auto compress = [&](const uint8_t* block) {
    uint32_t w[64];
    // Words are read big-endian whatever the host's byte order. The casts come before the shifts
    // because a byte promotes to a signed int, too narrow for 0x80 << 24.
    for (int i = 0; i < 16; ++i)
      w[i] = static_cast<uint32_t>(block[4 * i]) << 24 | static_cast<uint32_t>(block[4 * i + 1]) << 16 |
             static_cast<uint32_t>(block[4 * i + 2]) << 8 | static_cast<uint32_t>(block[4 * i + 3]);
    for (int i = 16; i < 64; ++i) {
      uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
      uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    // The rounds work on copies, since the old h is still needed for the addition after them.
    // Unsigned sums wrap modulo 2^32, as the algorithm requires.
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
    for (int i = 0; i < 64; ++i) {
      uint32_t t1 = hh + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + k[i] + w[i];
      uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
      // The order matters: values move down from hh, so each variable takes its neighbour's old
      // value, and e reads d before d is replaced.
      hh = g, g = f, f = e, e = d + t1, d = c, c = b, b = a, a = t1 + t2;
    }
    h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e, h[5] += f, h[6] += g, h[7] += hh;
  };
  // Rounds down to whole blocks: 130 bytes give 128 here and a rest of 2.
  size_t full = size / 64 * 64;
  for (size_t i = 0; i < full; i += 64) compress(data + i);
  // Padding: 0x80, zeros, then the bit length big-endian in the last 8 bytes.
  uint8_t tail[128] = {};
  size_t rest = size - full;
  // An empty input may come with a null pointer, which memcpy must not be given even for 0 bytes.
  if (rest > 0) std::memcpy(tail, data + full, rest);
  tail[rest] = 0x80;
  // The 9 is the 0x80 byte plus the 8 length bytes: a rest of 55 still fits one block, a rest of
  // 56 needs 65 bytes and so two.
  size_t tailSize = rest + 9 <= 64 ? 64 : 128;
  uint64_t bits = static_cast<uint64_t>(size) * 8;
  for (int i = 0; i < 8; ++i) tail[tailSize - 1 - i] = static_cast<uint8_t>(bits >> (8 * i));
  for (size_t i = 0; i < tailSize; i += 64) compress(tail + i);
  std::string hex;
  for (uint32_t word : h) {
    char buf[9];
    // The width of 8 keeps leading zeros, without which the digest would come out short; the ninth
    // byte is the terminator.
    std::snprintf(buf, sizeof buf, "%08x", word);
    hex += buf;
  }
  return hex;
}

std::string sha256Hex(std::string_view text) {
  return sha256Hex(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

// models/SHA256SUMS as name -> digest; empty when it cannot be read.
std::map<std::string, std::string> readPinnedDigests() {
  std::map<std::string, std::string> digests;
  std::ifstream in(std::string(ZENTRO_SOURCE_DIR) + "/models/SHA256SUMS");
  std::string line;
  while (std::getline(in, line)) {
    // 67 is 64 digits, two separator characters and at least one character of name, so both substr
    // calls below stay in range.
    if (line.size() < 67 || line[0] == '#') continue;
    std::string name = line.substr(66);
    if (!name.empty() && name[0] == '*') name.erase(0, 1);
    digests[name] = line.substr(0, 64);
  }
  return digests;
}

TEST(ModelsSha256, MatchesStandardVectors) {
  struct Case {
    std::string input;
    const char* digest;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // 56 bytes: the padding spills into a second block.
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      // 112 bytes: two full blocks, then padding alone.
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrst"
       "u",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) EXPECT_EQ(sha256Hex(c.input), c.digest) << c.input.size() << " bytes";
}

// Compares in both directions: a built-in model without a pin fails inside the loop, a pin without
// a built-in model fails after it.
TEST(Models, EmbeddedBytesMatchPinnedDigests) {
  std::map<std::string, std::string> pinned = readPinnedDigests();
  ASSERT_FALSE(pinned.empty()) << "cannot read models/SHA256SUMS";
  std::set<std::string> embedded;
  for (ModelFile file : kAllModelFiles) {
    std::string name(modelFileName(file));
    std::span<const uint8_t> bytes = modelBytes(file);
    SCOPED_TRACE(name);
    EXPECT_TRUE(embedded.insert(name).second) << "two model files share the name";
    ASSERT_FALSE(bytes.empty());
    EXPECT_EQ(reinterpret_cast<uintptr_t>(bytes.data()) % 64, 0u);
    if (name.ends_with(".tflite")) {
      // Stops the test here if the file is too short, because the next line reads bytes 4 to 7,
      // where a TFLite file carries its identifier.
      ASSERT_GE(bytes.size(), 8u);
      EXPECT_EQ(std::string(bytes.begin() + 4, bytes.begin() + 8), "TFL3");
    }
    // Uses find, since operator[] would add the missing name to pinned and hide it from both
    // checks.
    auto pin = pinned.find(name);
    ASSERT_NE(pin, pinned.end()) << "not listed in models/SHA256SUMS";
    EXPECT_EQ(sha256Hex(bytes.data(), bytes.size()), pin->second);
  }
  // Every pinned file is reachable through ModelFile.
  for (const auto& [name, digest] : pinned) EXPECT_TRUE(embedded.count(name)) << name;
}

}  // namespace
}  // namespace zentro
