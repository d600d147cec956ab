// The service key file: generation, loading and the checks that keep a damaged file out.
#include "keys/service_keys.h"

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "support/hex_text.h"
#include "support/temp_dir.h"
#include "util/hex.h"

namespace nimbix::cloud {
namespace {

// Compares the loaded file with the keys that generation returned, then checks each pair on its
// own terms and the two settings derived from them.
TEST(ServiceKeys, GeneratedFileLoadsBackWithMatchingPairs) {
  test::TempDir dir;
  const std::string path = dir.File("service.keys");
  ServiceKeys made;
  std::string error;
  ASSERT_TRUE(GenerateServiceKeys(path, &made, &error)) << error;
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mask keeps only the permission bits: the owner may read and write, group and others have
  // no access.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ServiceKeys loaded;
  ASSERT_TRUE(LoadServiceKeys(path, &loaded, &error)) << error;
  // Two keys in slot 0 and one in each other slot make the four that the public key setting lists.
  ASSERT_EQ(loaded.slots[0].size(), 2u);
  ASSERT_EQ(loaded.slots[1].size(), 1u);
  ASSERT_EQ(loaded.slots[2].size(), 1u);
  EXPECT_EQ(loaded.nonce, made.nonce);
  EXPECT_EQ(loaded.nonce.size(), 24u);
  for (size_t s = 0; s < 3; ++s) {
    for (size_t k = 0; k < loaded.slots[s].size(); ++k) {
      EXPECT_EQ(loaded.slots[s][k].secret_key, made.slots[s][k].secret_key);
      // The public key is derived again from the secret one, so a file whose halves were both
      // stored faithfully but do not match would still fail.
      unsigned char pk[32];
      ASSERT_EQ(crypto_scalarmult_base(pk, reinterpret_cast<const unsigned char*>(
                                               loaded.slots[s][k].secret_key.data())),
                0);
      EXPECT_EQ(loaded.slots[s][k].public_key, std::string(reinterpret_cast<char*>(pk), 32));
    }
  }
  // The library settings: four ';'-separated keys and the nonce text.
  EXPECT_TRUE(nimbix::test::IsLowerHexRuns(PublicKeysSetting(loaded), 4, 64));
  // A key of 32 bytes takes 64 hex digits, so this is the first entry, which has to be slot 0's
  // first key.
  EXPECT_EQ(PublicKeysSetting(loaded).substr(0, 64), HexLower(loaded.slots[0][0].public_key));
  // The nonce is 24 characters of hex text used as they stand, not 12 decoded bytes.
  EXPECT_TRUE(nimbix::test::IsLowerHexRuns(NonceSetting(loaded), 1, 24));

  // An existing file is never overwritten.
  EXPECT_FALSE(GenerateServiceKeys(path, &made, &error));
}

// Each case changes one thing in a good file, so the error must name that thing.
TEST(ServiceKeys, RefusesDamagedFiles) {
  test::TempDir dir;
  const std::string good_path = dir.File("good.keys");
  ServiceKeys made;
  std::string error;
  ASSERT_TRUE(GenerateServiceKeys(good_path, &made, &error)) << error;
  const std::string good = test::ReadFileBytes(good_path);
  // The good file with the line of one entry replaced (an empty replacement drops it).
  auto replace_line = [&](const std::string& name, const std::string& replacement) {
    // Works line by line and matches the name together with its equals sign at the line start. A
    // name that matches nothing would return the good text unchanged, and the case would then fail
    // because the file loads.
    std::istringstream in(good);
    std::string out, line;
    while (std::getline(in, line)) {
      if (line.rfind(name + "=", 0) == 0) line = replacement;
      if (!line.empty()) out += line + "\n";
    }
    return out;
  };
  // Has the right length and only hex digits, so the refusal has to come from the check that the
  // public key belongs to its secret.
  std::string other_public(64, '0');
  // The two altered nonces fail for different reasons: the first has 23 characters instead of 24,
  // the second has the right length but upper-case digits. The last case appends the file's own
  // nonce, so even a repeat with the same value is refused.
  struct Case {
    std::string text;
    std::string error_part;
  } cases[] = {
      {replace_line("format", "format=2"), "format=1"},
      {replace_line("nonce", ""), "nonce"},
      {replace_line("nonce", "nonce=0123456789abcdef0123456"), "nonce"},
      {replace_line("nonce", "nonce=0123456789ABCDEF01234567"), "nonce"},
      {replace_line("slot1_key1_secret", ""), "slot1_key1_secret"},
      {replace_line("slot0_key2_public", "slot0_key2_public=" + other_public), "does not belong"},
      {replace_line("slot2_key1_secret", "slot2_key1_secret=xyz"), "slot2_key1_secret"},
      {good + "colour=blue\n", "unknown entry"},
      {good + "not a line\n", "not name=value"},
      {good + "nonce=" + made.nonce + "\n", "repeats"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // The counter gives every case a file of its own: bad0.keys, bad1.keys and so on.
    std::string path = dir.Write("bad" + std::to_string(n++) + ".keys", c.text);
    ServiceKeys keys;
    EXPECT_FALSE(LoadServiceKeys(path, &keys, &error)) << c.text;
    EXPECT_NE(error.find(c.error_part), std::string::npos) << error;
  }
  ServiceKeys keys;
  // A file that does not exist is refused as well; the wording of the error is left open here.
  EXPECT_FALSE(LoadServiceKeys(dir.File("missing.keys"), &keys, &error));
}

}  // namespace
}  // namespace nimbix::cloud
