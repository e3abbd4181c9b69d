/*
 * Checks how private_key_locations turns a key folder and its signing-keys file into locations:
 * certificate at index 0, spec at 1 and firmware at 2. Each test writes the file's text into a
 * folder of its own and then calls the function, which reads the file afresh at every call.
 * Refusals are checked by their type and, where a PIN is involved, by what the message leaves out.
 */
#include "signing_keys.h"

#include <gtest/gtest.h>

#include <fstream>

#include "refused.h"

namespace {

namespace fs = std::filesystem;

class SigningKeysFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // The running test's name is part of the folder's name, so tests that run at the same time in
    // separate processes do not share a folder.
    folder_ = fs::temp_directory_path() /
              ("devkit-signing-keys-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    // Clears what a run that ended before TearDown may have left, as the tests count on starting
    // without a signing-keys file.
    fs::remove_all(folder_);
    fs::create_directories(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }
  // Replaces the whole file. The temporary stream closes at the end of the statement, so the text
  // is written out before the next call reads it.
  void write(const std::string& text) { std::ofstream(folder_ / devkit::signing_keys_file) << text; }
  fs::path folder_;
};

TEST_F(SigningKeysFolder, EachKeyIsAUriAFileFromTheFolderOrItsPemFile) {
  // With no signing-keys file yet, a key falls back to its own name with .pem in the folder.
  EXPECT_EQ(devkit::private_key_locations(folder_)[1], (folder_ / "spec.pem").string());
  write("certificate=pkcs11:token=release;object=certificate-key\nfirmware=offline/firmware.pem\n");
  const auto locations = devkit::private_key_locations(folder_);
  EXPECT_EQ(locations[0], "pkcs11:token=release;object=certificate-key");
  // The URI scheme is recognised in either case and the text is kept as given. This file replaces
  // the first, while `locations` still holds that one's results.
  write("certificate=PKCS11:token=release;object=certificate-key\n");
  EXPECT_EQ(devkit::private_key_locations(folder_)[0], "PKCS11:token=release;object=certificate-key");
  EXPECT_EQ(locations[1], (folder_ / "spec.pem").string());
  EXPECT_EQ(locations[2], (folder_ / "offline/firmware.pem").string());
}

TEST_F(SigningKeysFolder, UnknownKeysAndBadUrisAreRefusedBeforeAnythingIsSigned) {
  // In order: a key name that is not known, a key with no value, and a URI that carries a PIN.
  for (const char* text : {"device=pkcs11:token=release;object=device-key\n", "spec=\n",
                           "spec=pkcs11:token=release;object=spec-key?pin-value=1234\n"}) {
    write(text);
    EXPECT_THROW(devkit::private_key_locations(folder_), devkit::Refused) << text;
  }
}

// A key location that is not a URI is a PEM file's path, which a refusal
// would show: one that holds PIN text is refused, without it, at once.
TEST_F(SigningKeysFolder, AKeyThatIsNoUriButHoldsAPinIsRefusedWithoutShowingIt) {
  // The space before the colon in the first text and the lack of a scheme in the second keep both
  // from being URIs. The refusal must name the key but not repeat the value, of which 4711 is the
  // telltale part.
  for (const char* text : {"certificate=pkcs11 :token=release;object=k;pin-value=4711\n",
                           "certificate=token=release;object=k?pin-source=file:/run/4711\n"}) {
    write(text);
    try {
      devkit::private_key_locations(folder_);
      ADD_FAILURE() << text << " was taken";
    } catch (const devkit::Refused& e) {
      EXPECT_NE(std::string(e.what()).find("certificate"), std::string::npos) << e.what();
      EXPECT_EQ(std::string(e.what()).find("4711"), std::string::npos) << e.what();
    }
  }
}

}  // namespace
