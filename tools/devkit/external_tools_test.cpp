#include "external_tools.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace {

// A token's PIN in devkit's environment, even one that a caller asks to
// pass on, never reaches a program that devkit starts; the rest of the
// environment does.
TEST(StartProgram, NoProgramIsGivenASecretVariable) {
  setenv("DEVKIT_PKCS11_PIN", "pin-5521", 1);
  setenv("DEVKIT_TEST_PLAIN", "plain-value", 1);
  const devkit::TempFolder folder;
  const std::string listing = (folder.path() / "environment").string();
  devkit::ProgramSetup setup;
  setup.output_file = listing;
  for (const std::vector<std::string>& changes : {std::vector<std::string>{}, {"DEVKIT_PKCS11_PIN=pin-5522"}}) {
    setup.environment_changes = changes;
    ASSERT_EQ(devkit::program_ended(devkit::start_program({"env"}, setup), true), 0);
    std::ifstream in(listing);
    const std::string environment{std::istreambuf_iterator<char>(in), {}};
    EXPECT_EQ(environment.find("DEVKIT_PKCS11_PIN"), std::string::npos) << environment;
    EXPECT_EQ(environment.find("pin-552"), std::string::npos) << environment;
    EXPECT_NE(environment.find("DEVKIT_TEST_PLAIN=plain-value\n"), std::string::npos) << environment;
  }
  unsetenv("DEVKIT_PKCS11_PIN");
  unsetenv("DEVKIT_TEST_PLAIN");
}

}  // namespace
