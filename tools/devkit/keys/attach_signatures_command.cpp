/*
 * Puts signatures made outside devkit into an image or container, and asks for the next one that
 * is needed. attach reads the file, fills in the signatures found in the folder, carries an
 * image's symbol file along and publishes the results. While a signature is still pending it ends
 * in request_signatures, which writes the next digest and prints the command that leads back here,
 * so signing goes round by round.
 */
#include <algorithm>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>

#include "commands.h"
#include "file_bytes.h"
#include "hex_text.h"
#include "key_set.h"
#include "sha256.h"
#include "signature_requests.h"
#include "signed_parts.h"
#include "symbol_writer.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

struct AttachOptions {
  std::string file;
  std::string dir;
  std::string out;
  std::string keys;
};

// The newlines on both sides make a search match a whole line only. With 64 hex digits the text is
// 1 + 6 + 64 + 1 = 72 bytes for any image.
std::string image_line(const Bytes& image) {
  const Sha256Digest digest = sha256(image.data(), image.size());
  return "\nimage " + devkit::to_hex(digest.data(), digest.size()) + "\n";
}

// An image's symbol file names the image by its digest, which the signature
// changes: the unsigned image's symbol file, its image line made the signed
// image's. Nothing when there is none, or it was made for another image.
std::optional<Bytes> carried_symbols(const std::string& file, const Bytes& before, const Bytes& after) {
  const std::string symbols = devkit::symbol_file_path(file);
  if (devkit::is_container(before) || !std::filesystem::is_regular_file(symbols)) return std::nullopt;
  Bytes text = devkit::read_file_bytes(symbols);
  const std::string old_line = image_line(before);
  const std::string new_line = image_line(after);
  const auto at = std::search(text.begin(), text.end(), old_line.begin(), old_line.end());
  if (at == text.end()) {
    std::cout << symbols << ": made for another image; not carried over\n";
    return std::nullopt;
  }
  // Overwrites in place without resizing, which relies on both image lines having the same length.
  std::copy(new_line.begin(), new_line.end(), at);
  return text;
}

void attach(const AttachOptions& options) {
  // The path is kept beside the loaded set because request_signatures loads it again and prints it
  // in its command.
  const std::filesystem::path keys = options.keys.empty() ? devkit::default_keys_dir() : std::filesystem::path(options.keys);
  const devkit::KeySet key_set = devkit::load_key_set(keys);
  const Bytes before = devkit::read_file_bytes(options.file);
  const devkit::AttachResult result = devkit::attach_signatures(before, key_set, options.dir);
  // With nothing attached, an empty pending means that no signature is wanted any more; otherwise
  // pending names the role whose signature file was not there.
  if (result.attached.empty()) {
    if (!result.pending) throw devkit::Refused(options.file + ": signed throughout already");
    throw devkit::Refused(options.file + ": no signature to attach: " +
                          devkit::signature_path(options.dir, *result.pending).string() + " is missing");
  }
  std::optional<Bytes> symbols = carried_symbols(options.file, before, result.file);
  if (symbols && devkit::is_stream_output(options.out)) {
    std::cout << options.out << ": a device or a FIFO, so no symbol file beside it\n";
    symbols.reset();
  }
  // Both files are staged before either is published, so a failure to stage the symbols leaves the
  // output unpublished. The symbols are published first, so the signed file does not appear ahead
  // of them.
  devkit::StagedFile staged(options.out, result.file);
  std::optional<devkit::StagedFile> staged_symbols;
  if (symbols) staged_symbols.emplace(devkit::symbol_file_path(options.out), *symbols);
  if (staged_symbols) staged_symbols->publish();
  staged.publish();
  for (const devkit::KeyRole role : result.attached) {
    std::cout << options.out << ": " << devkit::role_name(role) << " signature attached\n";
  }
  // Reads the output back from disk, so it has to come after staged.publish().
  if (result.pending) request_signatures(options.out, keys, options.dir);
}

// A path as one word of a command that a shell runs as it is shown.
std::string shell_word(const std::string& text) {
  // Empty text does not count as plain: unquoted, the argument would vanish from the command, so
  // it becomes ''.
  const bool plain = !text.empty() && text.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                                             "0123456789/._-+,:@%=") == std::string::npos;
  if (plain) return text;
  std::string quoted = "'";
  // A single quote cannot be escaped inside single quotes, so the quoting is closed, an escaped
  // quote added and the quoting opened again: it's becomes 'it'\''s'.
  for (const char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

}  // namespace

void add_signing_options(CLI::App& command, std::string& pkcs11_module, std::string& unsigned_dir) {
  command.add_option("--pkcs11-module", pkcs11_module,
                     "PKCS#11 module for keys given as pkcs11: URIs (default: $PKCS11_MODULE_PATH)");
  command.add_option("--unsigned", unsigned_dir,
                     "Leave the signatures empty and write the digests to sign into this folder "
                     "(see attach-signatures)");
}

// The hint names the key set whose public keys check the signature: without
// --keys, attach-signatures would check it with the default set.
void request_signatures(const std::filesystem::path& file, const std::filesystem::path& keys,
                        const std::filesystem::path& unsigned_dir) {
  const Bytes bytes = devkit::read_file_bytes(file.string());
  const devkit::KeySet key_set = devkit::load_key_set(keys);
  // One role is requested per call. The printed command names the same file as input and output,
  // so the signature goes in where the file lies, and attach then asks for the following role.
  const std::optional<devkit::KeyRole> role = devkit::next_unsigned(bytes, key_set);
  if (!role) return;
  devkit::write_signature_request(bytes, *role, key_set, unsigned_dir, file.filename().string());
  std::cout << devkit::request_path(unsigned_dir, *role).string() << ": sign this digest with the "
            << devkit::role_name(*role) << " key into " << devkit::signature_path(unsigned_dir, *role).string()
            << ", then run devkit attach-signatures " << shell_word(file.string()) << " "
            << shell_word(unsigned_dir.string()) << " -o " << shell_word(file.string()) << " --keys "
            << shell_word(keys.string()) << "\n";
}

void add_attach_signatures_command(CLI::App& app) {
  auto* command = app.add_subcommand(
      "attach-signatures",
      "Put the signatures made outside devkit (DIR/<key>.sig, raw r||s or DER) into an image or container "
      "written with --unsigned; each is checked against its public key first");
  auto options = std::make_shared<AttachOptions>();
  command->add_option("FILE", options->file, "Image or container written with --unsigned")->required();
  command->add_option("DIR", options->dir, "The --unsigned folder: the requests and the signatures")->required();
  command->add_option("-o", options->out, "Signed file to write (may be FILE)")->required();
  command->add_option("--keys", options->keys, "Key set folder whose public keys check the signatures");
  command->callback([options] { attach(*options); });
}
