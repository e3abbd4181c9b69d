// Signing a release the way a release engineer does: with keys that never
// leave a PKCS#11 token (SoftHSM, a token made by the suite in its own
// folder), and in two steps with openssl as the outside signer. The Linux
// runner built with the token's key set boots what devkit signed there.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <p11-kit/pkcs11.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hex_text.h"
#include "key_set.h"
#include "pkcs11_token.h"
#include "refused.h"
#include "platform.h"
#include "sha256.h"
#include "signatures.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// The user PIN of both tokens made here, "release" and "spare". It goes unquoted into shell
// commands, so it must hold no blank or shell character. Tests also search devkit's output and a
// child's environment for it, so it must be a text that no ordinary message contains.
constexpr char kPin[] = "pin-7319-release";
constexpr char kModule[] = SOFTHSM_MODULE;

// A status of -1 stands for a command that could not be started or did not exit normally, so it
// matches neither the 0 nor the 1 that the tests expect.
struct Output {
  int status = -1;
  std::string text;  // standard output and standard error
};

// Runs the command through sh. The appended 2>&1 binds to the last command of a list, so in "cd x
// && y" it is y's standard error that joins the text; a caller with its own redirection has to
// group its command in braces first.
Output shell(const std::string& command) {
  std::FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  Output output;
  if (pipe == nullptr) return output;
  char buffer[4096];
  // The pipe is drained to its end before pclose waits, since a command that fills the pipe would
  // otherwise block while this process waits for it.
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.text.append(buffer, n);
  const int status = pclose(pipe);
  // pclose gives a wait status, not an exit code: exit 1 arrives as 256 and WEXITSTATUS turns it
  // into 1.
  output.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return output;
}

// The arguments reach the shell as they stand, so a caller quotes a URI that holds ; or ?, and
// paths must be free of blanks. The function can share its name with the namespace devkit because
// a name before :: is looked up among namespaces and types, not functions.
Output devkit(const std::string& arguments) { return shell(std::string(DEVKIT_PROGRAM) + " " + arguments); }

// Stream buffer iterators copy the bytes unformatted, blanks and newlines included. A file that
// cannot be opened gives an empty vector, so callers notice it by a size or a content that does
// not match.
Bytes read_bytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::string read_text(const fs::path& file) {
  const Bytes bytes = read_bytes(file);
  return {bytes.begin(), bytes.end()};
}

// The temporary stream is destroyed at the end of the statement, which flushes and closes the file
// before the next command reads it. An existing file is truncated but keeps its permissions.
void write_text(const fs::path& file, const std::string& text) { std::ofstream(file, std::ios::binary) << text; }

// The value of a name=value line of a request or key file.
std::string value_of(const fs::path& file, const std::string& name) {
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    // The = belongs to the match, so "spec" does not pick up a line "spec_prefix=...". For the
    // name "file", the line "file=two.img" gives what follows 5 characters, "two.img". The first
    // match wins; a missing file, a missing line and an empty value all give an empty string.
    if (line.rfind(name + "=", 0) == 0) return line.substr(name.size() + 1);
  }
  return {};
}

// Signs the digest a request asks for with openssl, as a signing server
// would: DER, or raw r||s when `raw`.
void sign_request(const fs::path& request, const fs::path& key_pem, const fs::path& signature, bool raw) {
  const std::string hex = value_of(request, "sha256");
  // An ASSERT in a helper leaves the helper, not the test that called it: the caller goes on, and
  // its own checks then run without a new signature.
  ASSERT_EQ(hex.size(), 64u) << request;
  std::string digest;
  // Two hex digits make one byte: "a0" is parsed as 160 and stored as the byte 0xa0, so 64 digits
  // become the 32 bytes of the digest.
  for (std::size_t i = 0; i < 64; i += 2) digest += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  const fs::path digest_file = signature.string() + ".bin";
  write_text(digest_file, digest);
  // pkeyutl -sign takes its input as the digest itself and does not hash it again, which is why
  // the file holds 32 raw bytes and not the hex text or the signed data.
  const Output signed_ = shell("openssl pkeyutl -sign -inkey " + key_pem.string() + " -in " + digest_file.string() +
                               " -out " + signature.string());
  ASSERT_EQ(signed_.status, 0) << signed_.text;
  if (!raw) return;
  const Bytes der = read_bytes(signature);
  // d2i_ECDSA_SIG moves the pointer it is given past what it parsed, so it works on a copy. It
  // returns null when the bytes are not a DER signature, which the assertion after it catches.
  const unsigned char* cursor = der.data();
  const std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> parsed(
      d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(der.size())), &ECDSA_SIG_free);
  ASSERT_TRUE(parsed);
  std::string r_s(64, '\0');
  // DER integers vary in length: leading zeros are dropped, and a zero byte is put in front when
  // the top bit is set. BN_bn2binpad writes exactly 32 bytes, padded on the left, so r fills bytes
  // 0 to 31 and s bytes 32 to 63, even when r is small enough to fit in 31 bytes.
  BN_bn2binpad(ECDSA_SIG_get0_r(parsed.get()), reinterpret_cast<unsigned char*>(r_s.data()), 32);
  BN_bn2binpad(ECDSA_SIG_get0_s(parsed.get()), reinterpret_cast<unsigned char*>(r_s.data()) + 32, 32);
  write_text(signature, r_s);
}

// A refusal: exit 1 and one line that says `expected`.
void expect_refusal(const Output& output, const std::string& expected, const std::string& what) {
  EXPECT_EQ(output.status, 1) << what << ": " << output.text;
  EXPECT_NE(output.text.find(expected), std::string::npos) << what << ": " << output.text;
  // Exactly one newline means that the message is a complete line and that nothing else, such as a
  // warning or a second error, was printed to either stream.
  EXPECT_EQ(std::count(output.text.begin(), output.text.end(), '\n'), 1) << what << ": " << output.text;
}

// Everything but [from, to) of each range, byte for byte.
void expect_equal_outside(const Bytes& a, const Bytes& b, std::vector<std::pair<std::size_t, std::size_t>> ranges) {
  // The sizes are compared first because the ranges, taken from one file's layout, index both
  // vectors below.
  ASSERT_EQ(a.size(), b.size());
  Bytes x = a;
  Bytes y = b;
  for (const auto& [from, to] : ranges) {
    // Zeroing the ranges in copies lets one comparison cover the rest of the file; the originals
    // stay intact for the check that follows.
    std::fill(x.begin() + from, x.begin() + to, 0);
    std::fill(y.begin() + from, y.begin() + to, 0);
  }
  EXPECT_EQ(x, y);
  // The ranges must also differ, or two copies of one file would pass. openssl draws a fresh nonce
  // for an ECDSA signature, so two signatures over the same digest do not come out alike.
  for (const auto& [from, to] : ranges) EXPECT_FALSE(std::equal(a.begin() + from, a.begin() + to, b.begin() + from));
}

const fs::path plain_object = fs::path(DEVKIT_IMAGE_TESTDATA) / "plain.o";

// The suite's own session on its SoftHSM token, for keys that devkit would
// not make and for what devkit never shows: whether a private key could
// leave the token.
class TestToken {
 public:
  // Loads the module, initializes it, finds the token by its label, opens a session and logs in. A
  // step that fails ends this early with logged_in_ still false, because a constructor can return
  // no result; tests must therefore check ready() before they call the other methods. The members
  // keep what was reached, and the destructor releases it.
  explicit TestToken(const std::string& label = "release") {
    module_ = platform::load_module(platform::from_utf8(kModule));
    const auto get_list = reinterpret_cast<CK_C_GetFunctionList>(platform::find_symbol(module_, "C_GetFunctionList"));
    if (get_list == nullptr || get_list(&calls_) != CKR_OK || calls_->C_Initialize(nullptr) != CKR_OK) return;
    CK_SLOT_ID slots[8];
    // The count goes in as the room in the array and comes back as the number of slots. With more
    // than 8 slots that hold a token the call fails with CKR_BUFFER_TOO_SMALL, and the object is
    // not ready.
    CK_ULONG count = 8;
    if (calls_->C_GetSlotList(CK_TRUE, slots, &count) != CKR_OK) return;
    for (CK_ULONG i = 0; i < count && session_ == CK_INVALID_HANDLE; ++i) {
      CK_TOKEN_INFO info{};
      // SoftHSM also offers a slot whose token is not initialized yet, which has no label to
      // compare and no user PIN to log in with.
      if (calls_->C_GetTokenInfo(slots[i], &info) != CKR_OK || (info.flags & CKF_TOKEN_INITIALIZED) == 0) continue;
      // The label is a fixed field of 32 bytes, padded with blanks and without a terminator, so
      // its size must be given. "release" is followed by 25 blanks; the last other character is at
      // index 6, and substr(0, 7) gives the name back. For a label of blanks alone, npos + 1 wraps
      // to 0 and the result is empty.
      const std::string padded(reinterpret_cast<const char*>(info.label), sizeof info.label);
      if (padded.substr(0, padded.find_last_not_of(' ') + 1) != label) continue;
      // The session is read-write because make_ec_key stores its keys in the token, which a
      // read-only session refuses.
      calls_->C_OpenSession(slots[i], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session_);
    }
    // C_Login takes a pointer to non-const characters, hence a copy of the constant. The login
    // also matters for counting: private objects are hidden from a search until the user is logged
    // in.
    std::string pin = kPin;
    logged_in_ = session_ != CK_INVALID_HANDLE &&
                 calls_->C_Login(session_, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(pin.data()), pin.size()) == CKR_OK;
  }
  // The order is fixed: calls_ points into the loaded module, so the module goes last. C_Finalize
  // has to run before this process can initialize the module anew, as a second C_Initialize
  // reports an error; two TestToken objects must therefore not live at the same time.
  ~TestToken() {
    if (session_ != CK_INVALID_HANDLE) calls_->C_CloseSession(session_);
    if (calls_ != nullptr) calls_->C_Finalize(nullptr);
    if (module_ != nullptr) platform::free_module(module_);
  }
  // A copy would close the same session and free the same module a second time.
  TestToken(const TestToken&) = delete;
  TestToken& operator=(const TestToken&) = delete;

  bool ready() const { return logged_in_; }

  // The label and the curve are taken by value because CK_ATTRIBUTE holds pointers to non-const
  // data. CKA_TOKEN makes both halves outlive the session, so devkit, a process of its own, finds
  // them later. With may_sign false the key exists and can be found, but the token refuses to sign
  // with it.
  bool make_ec_key(std::string label, std::vector<CK_BYTE> curve, bool may_sign) {
    CK_OBJECT_CLASS public_class = CKO_PUBLIC_KEY;
    CK_OBJECT_CLASS private_class = CKO_PRIVATE_KEY;
    CK_BBOOL yes = CK_TRUE;
    CK_BBOOL sign = may_sign ? CK_TRUE : CK_FALSE;
    // The curve is given with the public half alone, as PKCS#11 wants it for EC key pairs. The 4
    // and 5 passed to C_GenerateKeyPair are the lengths of these two arrays and must change with
    // them.
    CK_ATTRIBUTE public_template[] = {{CKA_CLASS, &public_class, sizeof public_class},
                                      {CKA_TOKEN, &yes, sizeof yes},
                                      {CKA_EC_PARAMS, curve.data(), curve.size()},
                                      {CKA_LABEL, label.data(), label.size()}};
    CK_ATTRIBUTE private_template[] = {{CKA_CLASS, &private_class, sizeof private_class},
                                       {CKA_TOKEN, &yes, sizeof yes},
                                       {CKA_PRIVATE, &yes, sizeof yes},
                                       {CKA_SIGN, &sign, sizeof sign},
                                       {CKA_LABEL, label.data(), label.size()}};
    CK_MECHANISM generate{CKM_EC_KEY_PAIR_GEN, nullptr, 0};
    CK_OBJECT_HANDLE public_key = 0;
    CK_OBJECT_HANDLE private_key = 0;
    return calls_->C_GenerateKeyPair(session_, &generate, public_template, 4, private_template, 5, &public_key,
                                     &private_key) == CKR_OK;
  }

  // The number of the token's objects, labelled `label` when that is given.
  std::size_t objects(std::string label = {}) {
    // An empty label passes 0 attributes to the search, which then matches every object the
    // session can see. A key pair made with one label counts as 2, its public and its private
    // half.
    CK_ATTRIBUTE search{CKA_LABEL, label.data(), label.size()};
    CK_OBJECT_HANDLE batch[64];
    CK_ULONG count = 0;
    std::size_t found = 0;
    // A session has one search at a time, so C_FindObjectsFinal has to end this one before another
    // begins. The handles come in batches of up to 64 until a batch is empty: 70 objects arrive as
    // 64, 6 and 0.
    calls_->C_FindObjectsInit(session_, &search, label.empty() ? 0 : 1);
    while (calls_->C_FindObjects(session_, batch, 64, &count) == CKR_OK && count > 0) found += count;
    calls_->C_FindObjectsFinal(session_);
    return found;
  }

  // CKA_EXTRACTABLE of the private key labelled `label`; nothing when there is no one such key.
  std::optional<bool> extractable(std::string label) {
    // The class is part of the search because the public half may carry the same label.
    CK_OBJECT_CLASS private_class = CKO_PRIVATE_KEY;
    CK_ATTRIBUTE search[] = {{CKA_CLASS, &private_class, sizeof private_class},
                             {CKA_LABEL, label.data(), label.size()}};
    // Room for two handles is enough to tell one key from several: with duplicates the count is 2,
    // and the answer is nothing rather than the value of whichever key came first. A search that
    // fails leaves the count at 0, with the same answer.
    CK_OBJECT_HANDLE keys[2];
    CK_ULONG count = 0;
    calls_->C_FindObjectsInit(session_, search, 2);
    calls_->C_FindObjects(session_, keys, 2, &count);
    calls_->C_FindObjectsFinal(session_);
    if (count != 1) return std::nullopt;
    CK_BBOOL value = CK_TRUE;
    CK_ATTRIBUTE attribute{CKA_EXTRACTABLE, &value, sizeof value};
    if (calls_->C_GetAttributeValue(session_, keys[0], &attribute, 1) != CKR_OK) return std::nullopt;
    return value == CK_TRUE;
  }

 private:
  platform::Module module_ = nullptr;
  // The module's own table of functions. It is not freed here and is valid only while module_
  // stays loaded.
  CK_FUNCTION_LIST* calls_ = nullptr;
  CK_SESSION_HANDLE session_ = CK_INVALID_HANDLE;
  bool logged_in_ = false;
};

// These values go to the token unchanged as CKA_EC_PARAMS; make_ec_key works on a copy.
const std::vector<CK_BYTE> p256 = {0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};
const std::vector<CK_BYTE> p384 = {0x06, 0x05, 0x2b, 0x81, 0x04, 0x00, 0x22};

// One token for the suite, in its own folder, its release keys made by
// `devkit keygen --pkcs11` into the key set folder "set".
class TokenRelease : public ::testing::Test {
 protected:
  // Runs once, before the first test of the suite, since making the token and its keys is shared
  // work. The results of the two commands are stored, not asserted, so that SetUp can fail each
  // test with their text.
  static void SetUpTestSuite() {
    // The process id keeps test runs that overlap apart. A folder left by an earlier process with
    // the same id is removed first.
    folder_ = fs::temp_directory_path() / ("devkit-token-release-" + std::to_string(getpid()));
    fs::remove_all(folder_);
    fs::create_directories(folder_ / "tokens");
    write_text(folder_ / "softhsm2.conf", "directories.tokendir = " + (folder_ / "tokens").string() +
                                              "\nobjectstore.backend = file\nlog.level = ERROR\n");
    // This must precede softhsm2-util and any loading of the module, because SoftHSM finds its
    // token folder through this file. devkit inherits both variables from here, so its calls need
    // no --pkcs11-module.
    setenv("SOFTHSM2_CONF", (folder_ / "softhsm2.conf").c_str(), 1);
    setenv("PKCS11_MODULE_PATH", kModule, 1);
    // A PIN in the environment of whoever runs the tests would serve where a test expects devkit
    // to have none.
    unsetenv("DEVKIT_PKCS11_PIN");
    write_text(folder_ / "pin", std::string(kPin) + "\n");
    // Owner-only access is needed: devkit refuses a PIN file that others may read, as the case
    // with mode 0644 below shows.
    fs::permissions(folder_ / "pin", fs::perms::owner_read | fs::perms::owner_write);
    token_made_ = shell("softhsm2-util --init-token --free --label release --so-pin 0000 --pin " + std::string(kPin));
    // Without the single quotes the shell would take the ? in the URI as a pattern, and a ; would
    // end the command.
    keygen_ = devkit("keygen " + (folder_ / "set").string() + " --pkcs11 'pkcs11:token=release?pin-source=file:" +
                     (folder_ / "pin").string() + "'");
  }
  static void TearDownTestSuite() { fs::remove_all(folder_); }

  void SetUp() override {
    // A fatal failure in SetUp makes GoogleTest skip the test's body, so no test runs on a token
    // or a key set that was not made.
    ASSERT_EQ(token_made_.status, 0) << token_made_.text;
    ASSERT_EQ(keygen_.status, 0) << keygen_.text;
  }

  // The token as keygen's --pkcs11 names it, quoted for the shell.
  static std::string token_argument(const fs::path& pin) {
    return "'pkcs11:token=release?pin-source=file:" + pin.string() + "'";
  }
  // The URI that the set's signing-keys.txt gives the role's key, without its query.
  static std::string key_in_token(const char* role) {
    const std::string uri = value_of(folder_ / "set" / "signing-keys.txt", role);
    // Cuts off the pin-source, so that a test can add a query of its own or none. Without a ? the
    // find gives npos, and the whole URI is kept.
    return uri.substr(0, uri.find('?'));
  }
  static std::string label_of(const char* role) {
    const std::string uri = key_in_token(role);
    // Skips the 7 characters of "object=" and takes everything after them:
    // "pkcs11:token=release;object=firmware-key-x" gives "firmware-key-x". This relies on object
    // being the last attribute that key_in_token leaves.
    return uri.substr(uri.find("object=") + 7);
  }

  static fs::path folder_;
  static Output token_made_;
  static Output keygen_;
};

// The members are static because SetUpTestSuite has no test object; these are their definitions.
fs::path TokenRelease::folder_;
Output TokenRelease::token_made_;
Output TokenRelease::keygen_;

// The runner of the linux-i386 flavour with the key set's public values
// built in, in a build folder of its own; what starts it (the emulator where
// the kernel runs no 32-bit programs) from its runner-command.txt.
std::vector<std::string> build_runner(const fs::path& build, const fs::path& keys) {
  const Output configured = shell("cmake -S " + std::string(DEVRUNNER_SOURCE) + " -B " + build.string() +
                                  " -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE=" +
                                  DEVRUNNER_SOURCE + "/cmake/toolchains/linux-i386.cmake -DDEVRUNNER_KEYS_DIR=" +
                                  keys.string());
  // The function returns a value, so it cannot use ASSERT. After a failure it goes on, and the
  // caller must check that the second string, the runner's path, is not empty before using it.
  EXPECT_EQ(configured.status, 0) << configured.text;
  const Output built = shell("cmake --build " + build.string() + " --target devrunner");
  EXPECT_EQ(built.status, 0) << built.text;
  std::ifstream in(build / "runner-command.txt");
  std::string launcher;
  std::string runner;
  // The file's first line is the launcher, empty when the runner starts directly; the second is
  // the runner. When the file is missing, both strings stay empty, but the result still has two
  // elements.
  std::getline(in, launcher);
  std::getline(in, runner);
  return {launcher, runner};
}

// Boots `container` as Dev1/device.bin under `base` with the runner copied
// into base/Runner: the exit code and the log's lines.
std::pair<int, std::string> boot(const std::vector<std::string>& runner, const fs::path& base,
                                 const fs::path& container) {
  fs::create_directories(base / "Runner");
  fs::create_directories(base / "Dev1");
  // copy_file takes the permissions along, so the copy can be executed. Overwriting allows a base
  // folder to be used again.
  fs::copy_file(runner[1], base / "Runner/devrunner", fs::copy_options::overwrite_existing);
  fs::copy_file(container, base / "Dev1/device.bin", fs::copy_options::overwrite_existing);
  // With an empty launcher the command begins with a blank, which the shell ignores, and the
  // runner itself is executed. The paths are relative, hence the cd. The status is the runner's,
  // or that of a failed cd.
  const Output run = shell("cd " + base.string() + " && " + runner[0] + " Runner/devrunner -fw Dev1 -uselogfile");
  return {run.status, read_text(base / "Dev1/device_log.txt")};
}

// Follows one release from the token to a running device: the keys cannot leave the token, an
// image and a container are signed with them, the public values can be exported again, and a
// runner built with those values boots this container but not one signed with the development
// keys.
TEST_F(TokenRelease, KeysMadeInTheTokenSignAReleaseThatTheirRunnerBoots) {
  const fs::path set = folder_ / "set";
  {
    TestToken token;
    ASSERT_TRUE(token.ready());
    for (const char* role : {"certificate", "spec", "firmware"}) {
      // Comparing with an optional that holds false tells apart two outcomes that a plain bool
      // would merge: a key that stays in the token, and no answer because the label matches no
      // private key or several.
      EXPECT_EQ(token.extractable(label_of(role)), std::optional<bool>(false)) << role;
    }
  }
  EXPECT_NE(read_text(set / "signing-keys.txt").find("firmware=pkcs11:token=release;object=firmware-key-"),
            std::string::npos);

  ASSERT_EQ(devkit("image " + plain_object.string() + " -o " + (folder_ / "fw.img").string() + " --keys " +
                   set.string()).status, 0);
  const Output container = devkit("container " + (folder_ / "release.bin").string() + " --base " +
                                  (folder_ / "fw.img").string() + " --keys " + set.string());
  ASSERT_EQ(container.status, 0) << container.text;

  // The runner's key file again, from nothing but the token and the keys' URIs.
  fs::create_directories(folder_ / "exported");
  fs::copy_file(set / "signing-keys.txt", folder_ / "exported/signing-keys.txt");
  const Output exported = devkit("keys export " + (folder_ / "exported").string());
  ASSERT_EQ(exported.status, 0) << exported.text;
  const devkit::KeySet made = devkit::load_key_set(set);
  const devkit::KeySet read_back = devkit::load_key_set(folder_ / "exported");
  EXPECT_EQ(read_back.certificate_key, made.certificate_key);
  EXPECT_EQ(read_back.spec_key, made.spec_key);
  EXPECT_EQ(read_back.firmware_key, made.firmware_key);

  const std::vector<std::string> runner = build_runner(folder_ / "runner-build", set);
  // Stops here when the build gave no runner, since boot would otherwise try to copy an empty
  // path.
  ASSERT_FALSE(runner[1].empty());
  const auto [exit_code, log] = boot(runner, folder_ / "boot", folder_ / "release.bin");
  // The exit code alone is not enough: the log must show both the start and the end and hold no
  // "Error" anywhere.
  EXPECT_EQ(exit_code, 0) << log;
  EXPECT_NE(log.find("Started."), std::string::npos) << log;
  EXPECT_NE(log.find("Terminate."), std::string::npos) << log;
  EXPECT_EQ(log.find("Error"), std::string::npos) << log;

  // The development keys' container is not this runner's.
  ASSERT_EQ(devkit("image " + plain_object.string() + " -o " + (folder_ / "dev.img").string()).status, 0);
  ASSERT_EQ(devkit("container " + (folder_ / "dev.bin").string() + " --base " + (folder_ / "dev.img").string()).status,
            0);
  // A base folder of its own keeps this log from being mixed with that of the successful boot.
  const auto [dev_exit_code, dev_log] = boot(runner, folder_ / "boot-dev", folder_ / "dev.bin");
  EXPECT_EQ(dev_exit_code, 1);
  EXPECT_NE(dev_log.find("Error: HXT3 TAVO DEVICE device cert not ok."), std::string::npos) << dev_log;

  // The walk covers everything made so far, the exported set and the runner's build folder
  // included: a key set whose keys are in the token has no .pem file.
  for (const auto& entry : fs::recursive_directory_iterator(folder_)) {
    EXPECT_NE(entry.path().extension(), ".pem") << entry.path();
  }
}

// One table of failures, each put in as the certificate key while the spec and firmware keys stay
// good. Each case must give the expected line, keep the PIN out of it and write no container.
TEST_F(TokenRelease, TokenFailuresAreOneLineAndWriteNothing) {
  {
    TestToken token;
    ASSERT_TRUE(token.ready());
    // Three keys that exist but cannot serve: one on another curve, one that may not sign, and one
    // that signs well but does not belong to the set.
    ASSERT_TRUE(token.make_ec_key("p384-key", p384, true));
    ASSERT_TRUE(token.make_ec_key("unsigning-key", p256, false));
    ASSERT_TRUE(token.make_ec_key("stranger-key", p256, true));
  }
  write_text(folder_ / "wrong-pin", "0000\n");
  // With owner-only access the PIN itself is what gets refused, not the file's permissions.
  fs::permissions(folder_ / "wrong-pin", fs::perms::owner_read | fs::perms::owner_write);
  write_text(folder_ / "not-a-module.so", "not a library\n");
  // Signed by the token's set, whose runner keys the failing set has.
  ASSERT_EQ(devkit("image " + plain_object.string() + " -o " + (folder_ / "base.img").string() + " --keys " +
                   (folder_ / "set").string()).status, 0);
  const std::string pin_source = "?pin-source=file:" + (folder_ / "pin").string();
  const std::string certificate = key_in_token("certificate");
  const struct {
    const char* what;
    std::string certificate_key;
    std::string options;
    const char* expected;
  } cases[] = {
      {"module missing", certificate + pin_source,
       "--pkcs11-module " + (folder_ / "absent.so").string(), "absent.so: no such file"},
      {"module does not load", certificate + pin_source,
       "--pkcs11-module " + (folder_ / "not-a-module.so").string(), "cannot be loaded"},
      {"no such token", "pkcs11:token=staging;object=certificate-key" + pin_source, "",
       "pkcs11:token=staging;object=certificate-key: no such token (tokens present: \"release\")"},
      {"no such key", "pkcs11:token=release;object=absent-key" + pin_source, "",
       "pkcs11:token=release;object=absent-key: token \"release\" holds no such private key"},
      {"wrong PIN", certificate + "?pin-source=file:" + (folder_ / "wrong-pin").string(),
       "", "token \"release\" refused the PIN: CKR_PIN_INCORRECT"},
      {"no PIN", certificate, "",
       "token \"release\" needs its user PIN: give pin-source=file:PATH in the URI or set DEVKIT_PKCS11_PIN"},
      {"PIN in the URI", certificate + "?pin-value=" + std::string(kPin), "",
       "a PIN is never written into a URI"},
      {"PIN after a ; meant as ?", certificate + ";pin-value=" + std::string(kPin), "",
       "a PIN is never written into a URI"},
      {"another curve", "pkcs11:token=release;object=p384-key" + pin_source, "",
       "pkcs11:token=release;object=p384-key: an EC key on another curve; devkit signs with P-256 keys"},
      {"token refuses to sign", "pkcs11:token=release;object=unsigning-key" + pin_source, "",
       "pkcs11:token=release;object=unsigning-key: token \"release\" refused to sign: CKR_KEY_FUNCTION_NOT_PERMITTED"},
      {"key of another key set", "pkcs11:token=release;object=stranger-key" + pin_source, "",
       "its signature does not verify with the certificate_key of"},
      {"PIN file others may read", certificate + "?pin-source=file:" +
       (folder_ / "shared-pin").string(), "", "shared-pin is open to others (mode 0644)"},
      {"PIN file without end", certificate + "?pin-source=file:/dev/zero", "",
       "/dev/zero is open to others"},
      {"PIN file too long for a PIN", certificate + "?pin-source=file:" +
       (folder_ / "long-pin").string(), "", "long-pin holds more than 1024 bytes: no PIN"},
      {"PIN file a FIFO that no one writes", certificate + "?pin-source=file:" + (folder_ / "fifo-pin").string(), "",
       "fifo-pin is not a file"},
  };
  // Mode 0600 rules out a refusal for being open to others, so the message has to come from the
  // file's type. The table above holds only paths, so these files can still be made after it.
  ASSERT_EQ(mkfifo((folder_ / "fifo-pin").c_str(), 0600), 0);
  write_text(folder_ / "shared-pin", std::string(kPin) + "\n");
  fs::permissions(folder_ / "shared-pin", static_cast<fs::perms>(0644));
  // 4096 characters are well past the 1024 bytes that the expected message names as the limit.
  write_text(folder_ / "long-pin", std::string(4096, '7'));
  fs::permissions(folder_ / "long-pin", fs::perms::owner_read | fs::perms::owner_write);
  const fs::path keys = folder_ / "failing-set";
  fs::create_directories(keys);
  // The public values are those of the good set. That is what exposes stranger-key: its signature
  // is valid in itself but does not match this certificate_key.
  fs::copy_file(folder_ / "set/runner-keys.txt", keys / "runner-keys.txt", fs::copy_options::overwrite_existing);
  const std::string spec_and_firmware = "spec=" + key_in_token("spec") + pin_source + "\nfirmware=" +
                                        key_in_token("firmware") + pin_source + "\n";
  const fs::path out = folder_ / "refused.bin";
  for (const auto& c : cases) {
    write_text(keys / "signing-keys.txt", "certificate=" + c.certificate_key + "\n" + spec_and_firmware);
    // In time, or not at all: a PIN file that waits for a writer must not hold devkit up.
    const Output output = shell("timeout 60 " + std::string(DEVKIT_PROGRAM) + " container " + out.string() +
                                " --base " + (folder_ / "base.img").string() + " --keys " + keys.string() + " " +
                                c.options);
    // If devkit hangs, timeout ends it and exits with 124, which fails the check for exit code 1
    // instead of blocking the suite.
    expect_refusal(output, c.expected, c.what);
    EXPECT_EQ(output.text.find(kPin), std::string::npos) << c.what;
    // The path is shared by the cases, so a container written by one would also fail the cases
    // after it.
    EXPECT_FALSE(fs::exists(out)) << c.what;
  }
}

TEST_F(TokenRelease, OneTokenHoldsAnyNumberOfKeySets) {
  const fs::path second = folder_ / "second-set";
  const Output made = devkit("keygen " + second.string() + " --pkcs11 " + token_argument(folder_ / "pin"));
  ASSERT_EQ(made.status, 0) << made.text;
  for (const char* role : {"certificate", "spec", "firmware"}) {
    // The role's URIs must differ between the sets. With one label for both, a URI would match two
    // private keys and no longer say which of them to sign with.
    EXPECT_NE(value_of(second / "signing-keys.txt", role), value_of(folder_ / "set/signing-keys.txt", role)) << role;
  }
  // The first set is used again after the second was made, which shows that the later keygen left
  // the earlier keys usable.
  for (const fs::path& set : {folder_ / "set", second}) {
    const fs::path image = folder_ / (set.filename().string() + ".img");
    ASSERT_EQ(devkit("image " + plain_object.string() + " -o " + image.string() + " --keys " + set.string()).status,
              0);
    const Output signed_ = devkit("container " + (folder_ / "device.bin").string() + " --base " + image.string() +
                                  " --keys " + set.string());
    EXPECT_EQ(signed_.status, 0) << set << ": " << signed_.text;
  }
}

// A keygen refused, before its keys or after, leaves the token with no
// object and no folder it made; in a token of its own, which holds no keys.
TEST_F(TokenRelease, AKeygenThatFailsLeavesTheTokenAsItWas) {
  const Output spare_made =
      shell("softhsm2-util --init-token --free --label spare --so-pin 0000 --pin " + std::string(kPin));
  ASSERT_EQ(spare_made.status, 0) << spare_made.text;
  // Opens a fresh session for each count and closes it before the next devkit runs. ready() is
  // checked because a session that is not logged in does not see private objects and could report
  // 0 wrongly.
  const auto objects = [] {
    TestToken token("spare");
    EXPECT_TRUE(token.ready());
    return token.objects();
  };
  write_text(folder_ / "a-file", "not a folder\n");
  write_text(folder_ / "wrong-pin", "0000\n");
  fs::permissions(folder_ / "wrong-pin", fs::perms::owner_read | fs::perms::owner_write);
  const struct {
    const char* what;
    fs::path folder;
    fs::path pin;
    const char* expected;
  } cases[] = {
      {"a file where the folder goes", folder_ / "a-file/set", folder_ / "pin", "a-file/set: cannot make"},
      {"a wrong PIN", folder_ / "new/set", folder_ / "wrong-pin", "refused the PIN"},
  };
  // The first case cannot make its folder, since a-file is a regular file. In the second the
  // folder could be made, so the check after the loop makes sure that not even its parent "new" is
  // left.
  for (const auto& c : cases) {
    const Output output = devkit("keygen " + c.folder.string() + " --pkcs11 'pkcs11:token=spare?pin-source=file:" +
                                 c.pin.string() + "'");
    expect_refusal(output, c.expected, c.what);
    EXPECT_EQ(objects(), 0u) << c.what;
  }
  EXPECT_TRUE(fs::is_regular_file(folder_ / "a-file"));
  EXPECT_FALSE(fs::exists(folder_ / "new"));
}

// What keygen does once the keys are made (writing the key set's files) fails.
TEST_F(TokenRelease, KeysWhoseKeySetCannotBeWrittenAreDestroyedAgain) {
  const devkit::Pkcs11Uri token =
      devkit::parse_pkcs11_uri("pkcs11:token=release?pin-source=file:" + (folder_ / "pin").string(), folder_);
  // Takes the place of the step that writes the key set, called with the public keys, one per
  // label. Calling the library directly lets the test make this step fail after both pairs exist.
  const auto failing_write = [](const std::vector<devkit::PublicKey>& public_keys) {
    EXPECT_EQ(public_keys.size(), 2u);
    throw devkit::Refused("set/runner-keys.txt: cannot write (No space left on device)");
  };
  try {
    devkit::pkcs11_generate_key_pairs(kModule, token, {"kept-key-a", "kept-key-b"}, failing_write);
    // Reached only when nothing was thrown, which would mean that the failed write was swallowed.
    ADD_FAILURE() << "the keys were kept";
  } catch (const devkit::Refused& e) {
    // The text must be the callback's own: destroying the keys must not replace the first error
    // with another.
    EXPECT_STREQ(e.what(), "set/runner-keys.txt: cannot write (No space left on device)");
  }
  TestToken check;
  ASSERT_TRUE(check.ready());
  // The count includes public and private halves, so 0 means that neither half of the pair
  // remained.
  EXPECT_EQ(check.objects("kept-key-a"), 0u);
  EXPECT_EQ(check.objects("kept-key-b"), 0u);
}

TEST_F(TokenRelease, ARelativePinFileCountsFromTheKeySetsFolder) {
  const fs::path keys = folder_ / "relative-set";
  fs::create_directories(keys / "secrets");
  fs::copy_file(folder_ / "set/runner-keys.txt", keys / "runner-keys.txt");
  // The copy keeps the owner-only permissions of the original, without which devkit would refuse
  // the PIN file.
  fs::copy_file(folder_ / "pin", keys / "secrets/release.pin");
  std::string text;
  for (const char* role : {"certificate", "spec", "firmware"}) {
    // The path in the URI exists below the key set's folder, and the test does not change its
    // working folder to there, so a path taken from the working folder would not find the file.
    text += std::string(role) + "=" + key_in_token(role) + "?pin-source=file:secrets/release.pin\n";
  }
  write_text(keys / "signing-keys.txt", text);
  const Output output = devkit("image " + plain_object.string() + " -o " + (folder_ / "relative.img").string() +
                               " --keys " + keys.string());
  EXPECT_EQ(output.status, 0) << output.text;
}

// Taken once, so that a container's two signatures log in twice; gone from
// the environment then, so that no program devkit starts inherits it.
TEST_F(TokenRelease, TheEnvironmentsPinIsTakenOutOfTheEnvironmentAndWiped) {
  setenv("DEVKIT_PKCS11_PIN", kPin, 1);
  // The pointer into the environment is kept so that the same memory can be read after the
  // variable is gone. This counts on the C library leaving the string in place when a variable is
  // removed, as glibc does.
  const char* value = std::getenv("DEVKIT_PKCS11_PIN");
  // key_in_token drops the pin-source, so the environment is the one place this URI's PIN can come
  // from.
  const devkit::Pkcs11Uri key = devkit::parse_pkcs11_uri(key_in_token("firmware"), folder_ / "set");
  const std::uint8_t digest[32] = {1, 2, 3};
  EXPECT_NO_THROW(devkit::pkcs11_sign(kModule, key, digest));
  EXPECT_EQ(std::getenv("DEVKIT_PKCS11_PIN"), nullptr);
  // sizeof kPin counts the terminator, so 17 - 1 = 16 characters are compared. The explicit length
  // is needed because a string built from the pointer alone would stop at the first zero byte.
  EXPECT_EQ(std::string(value, sizeof kPin - 1), std::string(sizeof kPin - 1, '\0'));
  EXPECT_EQ(prctl(PR_GET_DUMPABLE), 0) << "a process holding the PIN leaves no core file";
  // The second signature succeeds with the variable already removed, so the PIN must still be at
  // hand inside the process.
  EXPECT_NO_THROW(devkit::pkcs11_sign(kModule, key, digest));
}

// A key set of PEM files stands in for the keys the outside signer holds.
class TwoStepSigning : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder carries the test's name, so tests of this fixture that run at the same time do
    // not share files.
    folder_ = fs::temp_directory_path() / ("devkit-two-step-" + std::string(::testing::UnitTest::GetInstance()
                                                                                 ->current_test_info()
                                                                                 ->name()));
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    ASSERT_EQ(devkit("keygen " + keys().string()).status, 0);
  }
  void TearDown() override { fs::remove_all(folder_); }

  fs::path keys() const { return folder_ / "keys"; }
  fs::path pem(const char* role) const { return keys() / (std::string(role) + ".pem"); }
  std::string at(const char* name) const { return (folder_ / name).string(); }

  fs::path folder_;
};

// Makes an image and a container twice, in one step and through requests signed by openssl, and
// expects equal files except for the signatures. The image needs one round; the container needs
// two.
TEST_F(TwoStepSigning, GivesWhatSigningInOneStepGives) {
  const devkit::KeySet key_set = devkit::load_key_set(keys());
  const std::string with_keys = " --keys " + keys().string();
  ASSERT_EQ(devkit("image " + plain_object.string() + " -o " + at("one.img") + with_keys).status, 0);
  ASSERT_EQ(devkit("container " + at("one.bin") + " --base " + at("one.img") + with_keys).status, 0);

  const Output unsigned_image =
      devkit("image " + plain_object.string() + " -o " + at("two.img") + with_keys + " --unsigned " + at("req"));
  ASSERT_EQ(unsigned_image.status, 0) << unsigned_image.text;
  EXPECT_EQ(value_of(folder_ / "req/firmware.digest", "file"), "two.img");
  EXPECT_NE(value_of(folder_ / "req/firmware.digest", "covers").find("all of it but its 65-byte trailer"),
            std::string::npos);
  sign_request(folder_ / "req/firmware.digest", pem("firmware"), folder_ / "req/firmware.sig", false);
  // The output is the input file itself, so the signature is attached in place.
  const Output attached = devkit("attach-signatures " + at("two.img") + " " + at("req") + " -o " + at("two.img") +
                                 with_keys);
  ASSERT_EQ(attached.status, 0) << attached.text;
  const Bytes one_image = read_bytes(folder_ / "one.img");
  const Bytes two_image = read_bytes(folder_ / "two.img");
  // Only the last 64 bytes may differ. The trailer has 65, so its first byte must be the same in
  // both images.
  expect_equal_outside(one_image, two_image, {{one_image.size() - 64, one_image.size()}});
  const auto length = static_cast<std::uint32_t>(two_image.size());
  EXPECT_TRUE(verify_firmware_image_with(key_set.firmware_key.data(), two_image.data(), length, length));
  const Sha256Digest image_digest = sha256(two_image.data(), two_image.size());
  // The digest in the .sym file is that of the signed image, so it has to be written anew once the
  // signature is attached. The leading newline ties the match to the start of a line.
  EXPECT_NE(read_text(folder_ / "two.sym").find("\nimage " + devkit::to_hex(image_digest.data(), 32) + "\n"),
            std::string::npos);

  // Key "spec" signs a range that holds the certificate's signature: two rounds.
  ASSERT_EQ(devkit("container " + at("two.bin") + " --base " + at("one.img") + with_keys + " --unsigned " +
                   at("creq")).status, 0);
  EXPECT_FALSE(fs::exists(folder_ / "creq/spec.digest"));
  EXPECT_NE(value_of(folder_ / "creq/certificate.digest", "covers").find("bytes 288 to 384"), std::string::npos);
  // This signature is given as raw r||s and the other two as DER, so that both forms are attached
  // in the course of the test.
  sign_request(folder_ / "creq/certificate.digest", pem("certificate"), folder_ / "creq/certificate.sig", true);
  // The same command serves both rounds: the first run attaches the certificate's signature and
  // writes the request for the spec, the second attaches the spec's.
  const std::string attach_container = "attach-signatures " + at("two.bin") + " " + at("creq") + " -o " +
                                       at("two.bin") + with_keys;
  ASSERT_EQ(devkit(attach_container).status, 0);
  EXPECT_NE(value_of(folder_ / "creq/spec.digest", "covers").find("spec_prefix"), std::string::npos);
  sign_request(folder_ / "creq/spec.digest", pem("spec"), folder_ / "creq/spec.sig", false);
  const Output second_round = devkit(attach_container);
  ASSERT_EQ(second_round.status, 0) << second_round.text;

  const Bytes one_container = read_bytes(folder_ / "one.bin");
  const Bytes two_container = read_bytes(folder_ / "two.bin");
  // Two signatures of 64 bytes each. The 16 bytes between them, 448 to 464, must be equal like the
  // rest of the file.
  expect_equal_outside(one_container, two_container, {{384, 448}, {464, 528}});
  // The check starts at byte 256 of the container. The signed range 288 to 384 is thus 32 to 128
  // from there, and the signature follows at 128.
  EXPECT_TRUE(verify_device_certificate_with(key_set.certificate_key.data(), two_container.data() + 256));
  EXPECT_TRUE(verify_device_spec_with(key_set.spec_key.data(), key_set.spec_prefix.data(), two_container.data() + 256));
}

// The command after "then run " in the hint that `output` ends with.
std::string hinted_command(const std::string& output) {
  const std::string marker = "then run ";
  // The last match is taken, in case the marker also appears earlier in the output.
  const std::size_t at = output.rfind(marker);
  if (at == std::string::npos) return "";
  const std::size_t end = output.find('\n', at);
  // The marker has 9 characters: when it begins at 100 and the newline is at 150, the command is
  // the 150 - 100 - 9 = 41 characters from 109 on. Without a newline it runs to the end of the
  // text.
  return output.substr(at + marker.size(), end == std::string::npos ? std::string::npos : end - at - marker.size());
}

// What the hint says to run, run as it stands, attaches the signature with
// the key set of the first step, the one default devkit does not check with.
TEST_F(TwoStepSigning, TheHintIsTheCommandThatAttachesTheSignature) {
  const std::string with_keys = " --keys " + keys().string();
  const Output unsigned_image =
      devkit("image " + plain_object.string() + " -o " + at("two.img") + with_keys + " --unsigned " + at("req"));
  ASSERT_EQ(unsigned_image.status, 0) << unsigned_image.text;
  const std::string hint = hinted_command(unsigned_image.text);
  ASSERT_TRUE(hint.starts_with("devkit attach-signatures ")) << unsigned_image.text;
  EXPECT_NE(hint.find(" --keys " + keys().string()), std::string::npos) << hint;
  sign_request(folder_ / "req/firmware.digest", pem("firmware"), folder_ / "req/firmware.sig", false);
  // The hint begins with the bare name devkit, which need not be on the PATH here. Its 6
  // characters are replaced by the path of the program under test; the assertion above makes sure
  // that they are there.
  const Output attached = shell(std::string(DEVKIT_PROGRAM) + hint.substr(std::string("devkit").size()));
  EXPECT_EQ(attached.status, 0) << hint << ": " << attached.text;
  const devkit::KeySet key_set = devkit::load_key_set(keys());
  const Bytes image = read_bytes(folder_ / "two.img");
  const auto length = static_cast<std::uint32_t>(image.size());
  EXPECT_TRUE(verify_firmware_image_with(key_set.firmware_key.data(), image.data(), length, length));
}

// A base or slot image that the container's key set does not verify (an
// image still unsigned, or one of another key set) is refused, naming the
// image and the set, and no container is written: no runner of that set
// would boot it.
TEST_F(TwoStepSigning, AContainerRefusesAnImageThatItsKeySetDoesNotVerify) {
  const std::string with_keys = " --keys " + keys().string();
  ASSERT_EQ(devkit("image " + plain_object.string() + " -o " + at("unsigned.img") + with_keys + " --unsigned " +
                   at("req")).status, 0);
  ASSERT_EQ(devkit("image " + plain_object.string() + " -o " + at("signed.img") + with_keys).status, 0);
  // Without --keys this image is signed with the development keys: a valid signature, but one of
  // another set.
  ASSERT_EQ(devkit("image " + plain_object.string() + " -o " + at("other.img")).status, 0);
  const struct {
    const char* what;
    std::string options;
    std::string refused;
  } cases[] = {
      {"an unsigned base image", " --base " + at("unsigned.img"), at("unsigned.img")},
      {"a base image of another key set", " --base " + at("other.img"), at("other.img")},
      {"an unsigned slot image", " --full --base " + at("signed.img") + " --slot2 " + at("unsigned.img"),
       at("unsigned.img")},
  };
  for (const auto& c : cases) {
    expect_refusal(devkit("container " + at("device.bin") + c.options + with_keys),
                   c.refused + ": its firmware signature does not verify with the firmware key of the key set " +
                       keys().string(),
                   c.what);
    EXPECT_FALSE(fs::exists(folder_ / "device.bin")) << c.what;
  }
  // The same command with the signed image succeeds, which shows that the refusals above were due
  // to the images and not to the rest of the command line.
  EXPECT_EQ(devkit("container " + at("device.bin") + " --base " + at("signed.img") + with_keys).status, 0);
}

TEST_F(TwoStepSigning, RefusesASignatureThatIsNotThePartsOwn) {
  const std::string with_keys = " --keys " + keys().string();
  ASSERT_EQ(devkit("image " + plain_object.string() + " -o " + at("a.img") + with_keys + " --unsigned " + at("req"))
                .status, 0);
  // Another build of the image, whose request the signer was handed instead.
  ASSERT_EQ(devkit("image " + plain_object.string() + " --no-entry -o " + at("b.img") + with_keys + " --unsigned " +
                   at("other")).status, 0);
  // Each case's sign function puts one unfit signature at req/firmware.sig just before devkit
  // tries to attach it. The cases run in order on one request folder.
  const struct {
    const char* what;
    std::function<void()> sign;
    const char* expected;
  } cases[] = {
      {"another key's",
       [&] { sign_request(folder_ / "req/firmware.digest", pem("spec"), folder_ / "req/firmware.sig", false); },
       "req/firmware.sig: made with key \"spec\", not key \"firmware\""},
      {"over another image's bytes",
       [&] {
         // The replaced request stays in place for the cases after this one, which only overwrite
         // the signature file.
         fs::copy_file(folder_ / "other/firmware.digest", folder_ / "req/firmware.digest",
                       fs::copy_options::overwrite_existing);
         sign_request(folder_ / "req/firmware.digest", pem("firmware"), folder_ / "req/firmware.sig", true);
       },
       "req/firmware.sig: covers other bytes"},
      {"not a signature of this set", [&] { write_text(folder_ / "req/firmware.sig", std::string(64, '\x11')); },
       "req/firmware.sig: does not verify with the firmware key over SHA-256 of bytes 0 to"},
      {"not a signature at all", [&] { write_text(folder_ / "req/firmware.sig", "0123456789"); },
       "req/firmware.sig: neither a 64-byte r||s signature nor a DER one"},
  };
  for (const auto& c : cases) {
    c.sign();
    const Output refused =
        devkit("attach-signatures " + at("a.img") + " " + at("req") + " -o " + at("signed.img") + with_keys);
    expect_refusal(refused, c.expected, c.what);
    // The file that is no signature in either form is refused by its shape, before any key comes
    // into play, so that one message does not name the key set.
    if (std::string(c.expected).find("neither") == std::string::npos) {
      EXPECT_NE(refused.text.find("(checked with the key set " + keys().string() + ")"), std::string::npos)
          << c.what << ": " << refused.text;
    }
    EXPECT_FALSE(fs::exists(folder_ / "signed.img")) << c.what;
    // The .sym file goes with the image, so a refusal must leave neither of them.
    EXPECT_FALSE(fs::exists(folder_ / "signed.sym")) << c.what;
  }
}

// A write that fails half-way (here: past the file size limit) leaves the
// file that was there before, not the first part of the new one.
TEST(SignedOutput, AContainerThatCannotBeWrittenLeavesTheFileThatWasThere) {
  const fs::path folder = fs::temp_directory_path() / ("devkit-signed-output-" + std::to_string(getpid()));
  fs::remove_all(folder);
  fs::create_directories(folder);
  const std::string image = (folder / "base.img").string();
  ASSERT_EQ(devkit("image " + plain_object.string() + " -o " + image).status, 0);
  write_text(folder / "device.bin", "the container of the last release");
  // Ignoring SIGXFSZ, which the program inherits, turns the write past the limit into an error
  // that devkit can report; by default the signal would kill it. ulimit -f counts in blocks of 512
  // or 1024 bytes depending on the shell, so the limit is 2 or 4 KiB.
  const Output output = shell("trap '' XFSZ; ulimit -f 4; " + std::string(DEVKIT_PROGRAM) + " container " +
                              (folder / "device.bin").string() + " --base " + image);
  expect_refusal(output, "device.bin: cannot write", "past the size limit");
  EXPECT_EQ(read_text(folder / "device.bin"), "the container of the last release");
  fs::remove_all(folder);
}

// devkit out of memory: a message and exit code 1, as a refusal, not an abort.
TEST(DevkitProgram, RunningOutOfMemoryIsOneLineAndExitCode1) {
  const fs::path folder = fs::temp_directory_path() / ("devkit-out-of-memory-" + std::to_string(getpid()));
  fs::remove_all(folder);
  fs::create_directories(folder);
  // resize_file needs a file that exists, so an empty one is made first.
  std::ofstream(folder / "large.bin").close();
  // Growing the file leaves a hole, so 1 GiB takes hardly any disk space where the file system
  // supports that. The limit below is 200000 KiB, about 195 MiB of address space, far less than
  // the file.
  fs::resize_file(folder / "large.bin", 1ULL << 30);
  const Output output = shell("ulimit -v 200000; " + std::string(DEVKIT_PROGRAM) + " inspect " +
                              (folder / "large.bin").string());
  expect_refusal(output, "devkit: out of memory", "a file larger than the memory devkit may have");
  fs::remove_all(folder);
}

// A folder of the test's own, for devkit run as a user runs it.
class DevkitRun : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() /
              ("devkit-run-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
               std::to_string(getpid()));
    fs::remove_all(folder_);
    fs::create_directories(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }

  std::string at(const char* name) const { return (folder_ / name).string(); }
  std::string base_image() const {
    // Signed with the development keys, as no --keys is given. The method returns a value and so
    // uses EXPECT; when it fails, the container command that uses the path fails as well.
    const Output made = devkit("image " + plain_object.string() + " -o " + at("base.img"));
    EXPECT_EQ(made.status, 0) << made.text;
    return at("base.img");
  }

  fs::path folder_;
};

// The PIN of devkit's environment is gone before any command runs: no
// program that devkit starts (here, ld combining two objects) is given it,
// token or no token.
TEST_F(DevkitRun, NoProgramItStartsIsGivenTheEnvironmentsPin) {
  fs::create_directories(folder_ / "bin");
  write_text(folder_ / "bin/ld", "#!/bin/sh\nenv > " + at("ld-environment") + "\nexit 1\n");
  fs::permissions(folder_ / "bin/ld", fs::perms::owner_all);
  const fs::path helper = fs::path(DEVKIT_IMAGE_TESTDATA) / "helper.o";
  // Assignments in front of a command apply to that command alone, so the PIN does not enter the
  // test's own environment. The test's bin folder comes first in the PATH, and the rest stays so
  // that the script finds env.
  const Output output = shell("DEVKIT_PKCS11_PIN=" + std::string(kPin) + " PATH=" + at("bin") + ":$PATH " +
                              DEVKIT_PROGRAM + " image " + plain_object.string() + " " + helper.string() + " -o " +
                              at("combined.img"));
  EXPECT_EQ(output.status, 1) << output.text;
  // Without this check the two searches below would pass on an empty text when ld was not run at
  // all.
  ASSERT_TRUE(fs::exists(folder_ / "ld-environment")) << "devkit image did not run ld: " << output.text;
  const std::string environment = read_text(folder_ / "ld-environment");
  EXPECT_EQ(environment.find("DEVKIT_PKCS11_PIN"), std::string::npos);
  // The value is searched for as well, since it could have been passed on under another name.
  EXPECT_EQ(environment.find(kPin), std::string::npos);
}

// A folder that devkit may not look into (as a user other than its owner) is
// a refusal naming the path, not an abort.
TEST_F(DevkitRun, AFolderItMayNotLookIntoIsRefusedNamingIt) {
  fs::create_directories(folder_ / "locked");
  // Permission bits do not hold root back. As root, the folder is therefore kept for its owner and
  // devkit runs as nobody; as any other user, the folder is closed to that user too.
  fs::permissions(folder_ / "locked", geteuid() == 0 ? fs::perms::owner_all : fs::perms::none);
  const std::string as_another_user = geteuid() == 0 ? "setpriv --reuid=nobody --regid=nogroup --clear-groups " : "";
  const std::string set = at("locked") + "/set";
  const struct {
    std::string arguments;
    std::string refusal;
  } cases[] = {
      {"keygen " + set, set + "/certificate.pem: cannot be looked at (Permission denied)"},
      {"keygen " + set + " --pkcs11 pkcs11:token=release --pkcs11-module " + kModule,
       set + "/runner-keys.txt: cannot be looked at (Permission denied)"},
  };
  for (const auto& c : cases) {
    expect_refusal(shell(as_another_user + DEVKIT_PROGRAM + " " + c.arguments), c.refusal, c.arguments);
  }
  // Opened again so that TearDown can look into the folder and remove it.
  fs::permissions(folder_ / "locked", fs::perms::owner_all);
}

// A report that does not reach standard output is no success.
TEST_F(DevkitRun, AReportThatCannotBeWrittenIsARefusal) {
  ASSERT_EQ(devkit("container " + at("device.bin") + " --base " + base_image()).status, 0);
  for (const std::string& arguments : {"inspect " + at("device.bin"), std::string("--help")}) {
    // The braces keep the two redirections apart: the report goes to /dev/full, where a write
    // fails for lack of space, while the 2>&1 that shell() appends applies to the group and brings
    // the error message back. Without them the message would go to /dev/full too.
    expect_refusal(shell("{ " + std::string(DEVKIT_PROGRAM) + " " + arguments + " > /dev/full; }"),
                   "devkit: cannot write the standard output (No space left on device)", arguments);
  }
}

// Written whole or not at all, past the file size limit too: an output that
// was there stays as it was, a new project leaves no folder behind.
TEST_F(DevkitRun, AnOutputThatCannotBeWrittenWholeLeavesWhatWasThere) {
  Bytes noise(16384);
  std::uint32_t state = 12345;
  // Pseudo-random bytes hardly compress, so the compressed file also exceeds the limit. The state
  // wraps at 32 bits and its top byte is taken: from 12345 the first state is 3554416254, which
  // gives the byte 211. The fixed start makes the data the same in every run.
  for (std::uint8_t& byte : noise) byte = static_cast<std::uint8_t>((state = state * 1103515245 + 12345) >> 24);
  write_text(folder_ / "noise.bin", std::string(noise.begin(), noise.end()));
  // Made without a limit, as the input of the decompress case.
  ASSERT_EQ(devkit("lz compress " + at("noise.bin") + " " + at("noise.lz")).status, 0);
  const struct {
    std::string arguments;
    const char* output;
    const char* refusal;
  } cases[] = {
      {"lz compress " + at("noise.bin") + " " + at("last.out"), "last.out", "last.out: cannot write"},
      {"lz decompress " + at("noise.lz") + " " + at("last.out"), "last.out", "last.out: cannot write"},
      {"new " + at("project/firmware"), "project", "cannot write"},
  };
  for (const auto& c : cases) {
    write_text(folder_ / "last.out", "the last one");
    // The limit of 2 blocks is 1 or 2 KiB, depending on the shell, far below the 16384 bytes that
    // decompressing gives back.
    const Output output = shell("trap '' XFSZ; ulimit -f 2; " + std::string(DEVKIT_PROGRAM) + " " + c.arguments);
    expect_refusal(output, c.refusal, c.arguments);
    if (fs::path(c.output) == "last.out") {
      // Comparing inside EXPECT_TRUE keeps a failure from printing the whole file, which could be
      // binary.
      EXPECT_TRUE(read_text(folder_ / "last.out") == "the last one") << c.arguments << ": last.out changed";
    } else {
      // The path checked is "project", the parent of the folder that was asked for, so parents
      // made on the way must be gone as well.
      EXPECT_FALSE(fs::exists(folder_ / c.output)) << c.arguments;
    }
  }
}

}  // namespace
