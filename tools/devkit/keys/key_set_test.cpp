/*
 * Tests key sets on real files in a temporary folder: that new keys sign what the stored public
 * values verify, that private keys are created with a narrow mode, that an existing set is kept,
 * and that malformed text is refused. The last test needs no folder of its own and compares the
 * configured set with the constants compiled into the runner.
 */
#include "key_set.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "ecdsa.h"
#include "refused.h"
#include "runner_keys.h"
#include "sha256.h"

namespace {

namespace fs = std::filesystem;

// The folder is named after the running test, so tests of this fixture do not meet in one place.
// SetUp clears what an interrupted run may have left but does not create the folder; a test that
// needs it beforehand makes it itself.
class KeySetFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() /
              ("devkit-keys-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }
  fs::path folder_;
};

std::string read_all(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST_F(KeySetFolder, NewSetSignsWhatItsPublicValuesVerify) {
  // Neither folder_ nor set exists yet, so this also needs write_new_key_set to create both
  // levels.
  devkit::write_new_key_set(folder_ / "set");
  const devkit::KeySet keys = devkit::load_key_set(folder_ / "set");
  EXPECT_NE(keys.certificate_key, keys.spec_key);
  EXPECT_NE(keys.spec_key, keys.firmware_key);

  const Sha256Digest digest = sha256(reinterpret_cast<const std::uint8_t*>("abc"), 3);
  const struct {
    devkit::KeyRole role;
    // Refers into keys, which outlives the table.
    const std::array<std::uint8_t, 64>& public_key;
  } roles[] = {{devkit::KeyRole::certificate, keys.certificate_key},
               {devkit::KeyRole::spec, keys.spec_key},
               {devkit::KeyRole::firmware, keys.firmware_key}};
  for (const auto& r : roles) {
    const auto signature = devkit::sign_digest(devkit::private_key_path(keys.folder, r.role), digest.data());
    EXPECT_TRUE(ecdsa_p256_verify(r.public_key.data(), digest.data(), signature.data()));
    // The same signature must fail under another role's key: the spec key for the certificate
    // role, the certificate key for the other two. A verifier that accepted everything, or a set
    // with its keys mixed up, would not pass both checks.
    EXPECT_FALSE(ecdsa_p256_verify(keys.certificate_key == r.public_key ? keys.spec_key.data()
                                                                         : keys.certificate_key.data(),
                                   digest.data(), signature.data()));
  }
}

// Each private key is its owner's alone from the moment it exists: made
// with that mode, whatever the umask, never made wider and narrowed after
// (which a watch of the folder sees as a change of its attributes).
TEST_F(KeySetFolder, APrivateKeyIsCreatedForItsOwnerAlone) {
  fs::create_directories(folder_);
  // Non-blocking, so that the read loop below ends once the queue is empty instead of waiting for
  // further events.
  const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  // The watch has to be in place before the keys are made, which is why the folder is created
  // first. IN_ATTRIB reports a chmod.
  ASSERT_GE(inotify_add_watch(watch, folder_.c_str(), IN_CREATE | IN_ATTRIB), 0);
  // With a mask of 0 the file gets exactly the mode it was created with. Under a mask of 077 even
  // a creation with 0666 would end as 0600 and hide the difference.
  const mode_t saved_mask = umask(0);
  devkit::write_new_key_set(folder_);
  umask(saved_mask);
  std::set<std::string> created, changed;
  alignas(inotify_event) char events[16384];
  for (ssize_t n; (n = read(watch, events, sizeof events)) > 0;) {
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(events + at);
      (event->mask & IN_CREATE ? created : changed).insert(event->len > 0 ? event->name : "");
      // Records vary in length: a fixed header, then len bytes holding the padded name.
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  close(watch);
  for (const char* key : {"certificate.pem", "spec.pem", "firmware.pem"}) {
    EXPECT_TRUE(created.contains(key)) << key;
    EXPECT_FALSE(changed.contains(key)) << key << ": its mode was changed after it was made";
    struct stat status {};
    ASSERT_EQ(stat((folder_ / key).c_str(), &status), 0) << key;
    EXPECT_EQ(status.st_mode & 07777, 0600u) << key;
  }
}

TEST_F(KeySetFolder, ExistingSetIsNeverOverwritten) {
  devkit::write_new_key_set(folder_);
  const std::string before = read_all(folder_ / "spec.pem");
  // The folder already exists, so the refusal comes from the key files in it, not from creating
  // the folder.
  EXPECT_THROW(devkit::write_new_key_set(folder_), devkit::Refused);
  EXPECT_EQ(read_all(folder_ / "spec.pem"), before);
}

TEST_F(KeySetFolder, MalformedRunnerKeysAreRefused) {
  // 128 digits are the 64 bytes of a public key. The short case drops two of them and fails on
  // length, while the "not hex" case keeps the length and fails on its last digit.
  const std::string key(128, 'a');
  const std::string good_tail = "spec_key=" + key + "\nfirmware_key=" + key +
                                "\nspec_prefix=00112233445566778899aabbccddeeff\n";
  const std::string side = "side_key=00000001,00000002,00000003,00000004,00000005,00000006,00000007\n";
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"missing certificate_key", good_tail + side},
      {"short key", "certificate_key=" + key.substr(2) + "\n" + good_tail + side},
      {"not hex", "certificate_key=" + std::string(127, 'a') + "g\n" + good_tail + side},
      {"six side words", "certificate_key=" + key + "\n" + good_tail +
                             "side_key=00000001,00000002,00000003,00000004,00000005,00000006\n"},
      {"eight side words", "certificate_key=" + key + "\n" + good_tail +
                               "side_key=00000001,00000002,00000003,00000004,00000005,00000006,00000007,00000008\n"},
      {"given twice", "certificate_key=" + key + "\n" + good_tail + side + side},
      {"no equals sign", "certificate_key " + key + "\n" + good_tail + side},
  };
  fs::create_directories(folder_);
  {
    std::ofstream(folder_ / "runner-keys.txt") << "certificate_key=" << key << "\n" << good_tail << side;
  }
  // The well-formed text is loaded first, so that each refusal below comes from the case's own
  // defect and not from the pieces the cases share. The last side word and the last prefix byte
  // show that both values were read to their ends.
  const devkit::KeySet good = devkit::load_key_set(folder_);
  EXPECT_EQ(good.side_key[6], 7u);
  EXPECT_EQ(good.spec_prefix[15], 0xff);
  for (const auto& c : cases) {
    // The temporary stream truncates the old text and is closed at the end of the statement, so
    // the load sees the new text whole.
    std::ofstream(folder_ / "runner-keys.txt") << c.text;
    EXPECT_THROW(devkit::load_key_set(folder_), devkit::Refused) << c.what;
  }
}

// The build turns runner-keys.txt into the runner's header with its own
// script; both readings of the configured set must agree.
TEST(ConfiguredKeySet, MatchesTheKeysBuiltIntoTheRunner) {
  const devkit::KeySet keys = devkit::load_key_set(devkit::default_keys_dir());
  EXPECT_EQ(0, std::memcmp(keys.certificate_key.data(), runner_keys::certificate_key, 64));
  EXPECT_EQ(0, std::memcmp(keys.spec_key.data(), runner_keys::spec_key, 64));
  EXPECT_EQ(0, std::memcmp(keys.firmware_key.data(), runner_keys::firmware_key, 64));
  EXPECT_EQ(0, std::memcmp(keys.spec_prefix.data(), runner_keys::spec_prefix, 16));
  // Compared as numbers, word by word, so a difference names its word.
  for (int i = 0; i < 7; ++i) EXPECT_EQ(keys.side_key[i], runner_keys::side_key[i]) << "word " << i;
}

}  // namespace
