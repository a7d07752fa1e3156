/*
 * Checks the sealed payload codec and its base64 and hex helpers against a separate Python
 * implementation, against damaged input and at the size limits of the decoder. Most tests build
 * the codec from one fixed key and nonce, which the Python tool receives as well, so sealed texts
 * can be compared character by character. Failures are compared by their exact message, which also
 * pins the order in which the codec makes its checks. Where an Opener is reused, the tests look
 * for state left over from one text to the next.
 */
#include "provider/qcrypto.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/testing/child_process.h"
#include "common/testing/temp_dir.h"

namespace quillnet::provider {
namespace {

constexpr char kKeyHex[] = "000102030405060708090a0b0c0d0e0f";
constexpr char kNonceHex[] = "a0a1a2a3a4a5a6a7a8a9aaab";

QCrypto codec() { return QCrypto::fromHex(kKeyHex, kNonceHex).value(); }

// Runs the independent Python implementation over a list of texts.
std::vector<nlohmann::json> runPython(const std::string& mode, const std::vector<std::string>& in) {
  // Passes the texts as a JSON file and returns the tool's JSON answer. Mode, key, nonce and path
  // travel as positional shell parameters, so none of them needs quoting inside the command; the
  // second "sh" only fills $0.
  auto dir = quillnet::testing::freshTempDir("qcrypto_test_");
  auto input = dir / "in.json";
  // The temporary stream is destroyed at the end of this statement, so the file is flushed and
  // closed before the tool reads it.
  std::ofstream(input) << nlohmann::json(in).dump();
  // The tool reads its list from standard input.
  auto run = quillnet::testing::runToEnd(
      {"sh", "-c", "exec /usr/bin/python3 \"$1\" \"$2\" \"$3\" \"$4\" < \"$5\"", "sh",
       QN_SOURCE_DIR "/tools/provider_sim/sealtool.py", mode, kKeyHex, kNonceHex, input.string()},
      false);
  std::filesystem::remove_all(dir);
  EXPECT_TRUE(run.ok()) << run.error().message();
  if (!run) return {};
  EXPECT_EQ(run->status, 0) << "sealtool.py " << mode;
  return nlohmann::json::parse(run->output).get<std::vector<nlohmann::json>>();
}

// Lengths 0, 1, 15, 16 and 17 lie around the 16-byte AES block, and the last text spans many
// blocks. With the 16-byte tag added, the sealed sizes also cover all three base64 endings: 16
// bytes need two padding characters, 17 need one and 33 need none.
const std::vector<std::string> kTexts = {
    "",
    "a",
    "fifteen chars!!",
    "sixteen chars!!!",
    "seventeen chars!!",
    R"({"password":"p@ss w+rd/=","username":"demo"})",
    "line one\nline two\r\n",
    "h\xc3\xa9llo \xe2\x9c\x93 \xf0\x9f\x8c\x8d",
    std::string(5000, 'x') + "end",
};

TEST(QCryptoTest, MatchesIndependentImplementationBothWays) {
  QCrypto c = codec();
  auto sealedByPython = runPython("seal", kTexts);
  ASSERT_EQ(sealedByPython.size(), kTexts.size());
  std::vector<std::string> sealedByUs;
  for (size_t i = 0; i < kTexts.size(); ++i) {
    auto sealed = c.Encrypt(kTexts[i]);
    ASSERT_TRUE(sealed) << sealed.error().message();
    EXPECT_EQ(*sealed, sealedByPython[i].get<std::string>()) << "text #" << i;
    // Text plus tag, rounded up to whole groups of three bytes: 17 characters give 33 bytes and 44
    // base64 characters, while an empty text gives 16 bytes and 24 characters.
    EXPECT_EQ(sealed->size(), (kTexts[i].size() + 16 + 2) / 3 * 4);
    auto opened = c.Decrypt(sealedByPython[i].get<std::string>());
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(*opened, kTexts[i]);
    sealedByUs.push_back(*sealed);
  }
  auto openedByPython = runPython("open", sealedByUs);
  for (size_t i = 0; i < kTexts.size(); ++i) {
    ASSERT_TRUE(openedByPython[i].is_string()) << "text #" << i;
    EXPECT_EQ(openedByPython[i].get<std::string>(), kTexts[i]);
  }
}

TEST(QCryptoTest, SealingIsDeterministicAndEmptyTextSealsTo24Chars) {
  QCrypto c = codec();
  // The nonce is fixed, so equal texts under one key give equal sealed texts.
  EXPECT_EQ(c.Encrypt("same").value(), c.Encrypt("same").value());
  auto empty = c.Encrypt("").value();
  EXPECT_EQ(empty.size(), 24u);
  EXPECT_EQ(c.Decrypt(empty).value(), "");
}

TEST(QCryptoTest, LineBreaksAnywhereAreSkipped) {
  QCrypto c = codec();
  std::string sealed = c.Encrypt("some payload text").value();
  // Position 10 is inside the third group of four, so the decoder's fast path stops at offset 8
  // and the careful loop finishes the text.
  std::string broken = sealed.substr(0, 10) + "\r\n" + sealed.substr(10) + "\n";
  EXPECT_EQ(c.Decrypt(sealed + "\n").value(), "some payload text");
  EXPECT_EQ(c.Decrypt(broken).value(), "some payload text");
}

TEST(QCryptoTest, OpeningFailures) {
  QCrypto c = codec();
  std::string sealed = c.Encrypt("payload").value();
  std::string flipped = sealed;
  // Swaps one alphabet letter for another, so the base64 stays valid and only the authentication
  // tag can reveal the change.
  flipped[3] = flipped[3] == 'A' ? 'B' : 'A';
  const std::string authError = "cipher: message authentication failed";
  // The byte counts sit on both sides of two limits: below 12 bytes the text is too short, and
  // from 12 to 15 it passes that check but cannot hold a 16-byte tag, which counts as failed
  // authentication. A missing padding character is reported at the start of the incomplete group,
  // hence size minus 4.
  struct Case {
    std::string name, input, error;
  } cases[] = {
      {"empty input", "", "ciphertext too short"},
      {"8 bytes", base64Encode(std::string(8, 'z')), "ciphertext too short"},
      {"11 bytes", base64Encode(std::string(11, 'z')), "ciphertext too short"},
      {"12 bytes", base64Encode(std::string(12, 'z')), authError},
      {"15 bytes", base64Encode(std::string(15, 'z')), authError},
      {"one character changed", flipped, authError},
      {"truncated", sealed.substr(0, sealed.size() - 4), authError},
      {"other key", QCrypto(std::string(12, 'n'), std::string(16, 'k')).Encrypt("x").value(),
       authError},
      {"not base64", "<html>502</html>", "illegal base64 data at input byte 0"},
      {"missing padding", sealed.substr(0, sealed.size() - 1),
       "illegal base64 data at input byte " + std::to_string(sealed.size() - 4)},
      {"data after padding", "QQ==QQ==", "illegal base64 data at input byte 4"},
      {"url alphabet", "ab-_", "illegal base64 data at input byte 2"},
  };
  // One opener goes through every case: a failed text must leave its context able to open
  // the next one.
  QCrypto::Opener opener(c);
  for (const auto& tc : cases) {
    auto r = c.Decrypt(tc.input);
    ASSERT_FALSE(r) << tc.name;
    EXPECT_EQ(r.error().message(), tc.error) << tc.name;
    auto reused = opener.Decrypt(tc.input);
    ASSERT_FALSE(reused) << tc.name;
    EXPECT_EQ(reused.error().message(), tc.error) << tc.name;
    auto next = opener.Decrypt(sealed);
    ASSERT_TRUE(next) << tc.name << ": " << next.error().message();
    EXPECT_EQ(*next, "payload") << tc.name;
  }
}

TEST(QCryptoTest, OneOpenerOpensTextsOfEverySizeInTurn) {
  QCrypto c = codec();
  QCrypto::Opener opener(c);
  // In the second round the empty text follows the longest one, so anything the long text left in
  // the context would show.
  for (int round = 0; round < 2; ++round) {
    for (const auto& text : kTexts) {
      auto opened = opener.Decrypt(c.Encrypt(text).value());
      ASSERT_TRUE(opened) << opened.error().message();
      EXPECT_EQ(*opened, text);
    }
  }
  // A key the cipher refuses is reported per text, after the text's own base64 is checked.
  QCrypto badKey(std::string(12, 'n'), "k");
  // Construction does not fail; the opener keeps the setup error and returns it from Decrypt once
  // the base64 has passed.
  QCrypto::Opener refused(badKey);
  EXPECT_EQ(refused.Decrypt("<html>").error().message(), "illegal base64 data at input byte 0");
  EXPECT_EQ(refused.Decrypt(c.Encrypt("x").value()).error().message(),
            "cipher: invalid key size 1");
  EXPECT_EQ(badKey.Decrypt(c.Encrypt("x").value()).error().message(), "cipher: invalid key size 1");
}

// Every length around the decoder's group boundaries, with a line break or a stray character
// at every place, so that the fast whole-group path and the careful path meet everywhere.
TEST(QCryptoTest, Base64DecodesEveryLengthAndFindsEveryFault) {
  for (size_t length = 0; length <= 20; ++length) {
    std::string bytes;
    // The step of 97 gives bytes that differ from one another, many above 127, which would expose
    // a sign extension mistake.
    for (size_t i = 0; i < length; ++i) bytes += static_cast<char>(i * 97 + 251);
    const std::string text = base64Encode(bytes);
    ASSERT_EQ(base64Decode(text).value(), bytes) << length;
    for (size_t at = 0; at <= text.size(); ++at) {
      std::string broken = text;
      broken.insert(at, at % 2 ? "\n" : "\r\n");
      auto got = base64Decode(broken);
      ASSERT_TRUE(got) << length << " break at " << at << ": " << got.error().message();
      EXPECT_EQ(*got, bytes) << length << " break at " << at;
      if (at == text.size()) continue;
      std::string stray = text;
      // A dot is outside the alphabet, so the error must name exactly this offset, even where the
      // dot replaces padding.
      stray[at] = '.';
      EXPECT_EQ(base64Decode(stray).error().message(),
                "illegal base64 data at input byte " + std::to_string(at))
          << length << " stray at " << at;
    }
  }
}

TEST(QCryptoTest, BadKeyMaterial) {
  EXPECT_EQ(QCrypto::fromHex("0011", kNonceHex).error().message(),
            "payload key: want 16 bytes, got 2");
  EXPECT_EQ(QCrypto::fromHex(kKeyHex, "zz").error().message(),
            "payload nonce: invalid hex byte at 0");
  // The constructor accepts any sizes; the error appears on first use. The key is checked before
  // the nonce, so this case needs a valid key.
  EXPECT_EQ(QCrypto("short", std::string(16, 'k')).Encrypt("x").error().message(),
            "cipher: invalid nonce size 5");
  EXPECT_EQ(QCrypto(std::string(12, 'n'), "k").Encrypt("x").error().message(),
            "cipher: invalid key size 1");
}

}  // namespace
}  // namespace quillnet::provider
