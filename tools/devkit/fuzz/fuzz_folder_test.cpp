#include "fuzz_folder.h"

#include <gtest/gtest.h>

#include <fstream>

#include "external_tools.h"
#include "refused.h"

namespace {

namespace fs = std::filesystem;

const devkit::FuzzSettings settings{{0x100, 64}, true, false, 500, std::string(64, 'a'), "devrunner", true};

void write(const fs::path& file, const std::string& text) { std::ofstream(file, std::ios::binary) << text; }

TEST(FuzzFolder, SettingsRoundTripAndAForeignDocumentIsNone) {
  EXPECT_EQ(devkit::parse_fuzz_settings(devkit::fuzz_settings_json(settings)), settings);
  std::string text = devkit::fuzz_settings_json(settings);
  const auto with = [&](const std::string& from, const std::string& to) {
    std::string changed = text;
    changed.replace(changed.find(from), from.size(), to);
    return changed;
  };
  for (const std::string& bad :
       {std::string("{}"), std::string("not json"), std::string("[1]"), with("\"devkit-fuzz\": 1", "\"devkit-fuzz\": 2"),
        with("nvol+0x100:0x40", "nvol+0x100"), with("\"devrunner\"", "\"../../bin/sh\""),
        with("\"devrunner\"", "\"..\""), with("\"devrunner\"", "\"\""), with("500", "\"500\"")}) {
    EXPECT_FALSE(devkit::parse_fuzz_settings(bad)) << bad;
  }
}

TEST(FuzzFolder, OutIsEmptyOursOrRefused) {
  const devkit::TempFolder temp;
  const fs::path root = temp.path();
  EXPECT_EQ(devkit::out_state(root / "absent"), devkit::OutState::empty);
  fs::create_directory(root / "empty");
  EXPECT_EQ(devkit::out_state(root / "empty"), devkit::OutState::empty);
  fs::create_directory(root / "ours");
  write(root / "ours" / devkit::fuzz_marker_name, devkit::fuzz_settings_json(settings));
  EXPECT_EQ(devkit::out_state(root / "ours"), devkit::OutState::ours);

  fs::create_directory(root / "other");
  write(root / "other" / "notes.txt", "mine");
  fs::create_directory(root / "forged");
  write(root / "forged" / devkit::fuzz_marker_name, "{\"devkit-fuzz\": 1}");
  write(root / "file", "x");
  fs::create_directory_symlink(root / "ours", root / "link");
  for (const char* refused : {"other", "forged", "file", "link"}) {
    EXPECT_THROW(devkit::out_state(root / refused), devkit::Refused) << refused;
  }
}

TEST(FuzzFolder, StagingTakesAnEmptyPlaceOnlyAndGoesWhenNotPublished) {
  const devkit::TempFolder temp;
  const fs::path out = temp.path() / "out";
  fs::path staged;
  {
    devkit::StagingFolder staging(out);
    staged = staging.path();
    EXPECT_EQ(staged.parent_path(), temp.path());
  }
  EXPECT_FALSE(fs::exists(staged)) << "a refusal leaves nothing beside OUT";

  fs::create_directory(out);
  write(out / "kept", "x");
  {
    devkit::StagingFolder staging(out);
    write(staging.path() / "new", "y");
    EXPECT_THROW(staging.publish(out, false), devkit::Refused) << "no folder with files is replaced";
  }
  EXPECT_TRUE(fs::exists(out / "kept"));
  devkit::StagingFolder staging(out);
  write(staging.path() / "new", "y");
  staging.publish(out, true);
  EXPECT_TRUE(fs::exists(out / "new"));
  EXPECT_FALSE(fs::exists(out / "kept"));
  EXPECT_EQ(std::distance(fs::directory_iterator(temp.path()), fs::directory_iterator()), 1);
}

// A report that cannot take its place leaves the one before it as it was.
TEST(FuzzFolder, AFailedReplacementKeepsTheFolderItWasToReplace) {
  const devkit::TempFolder temp;
  const fs::path out = temp.path() / "report";
  fs::create_directory(out);
  write(out / "earlier", "x");
  devkit::StagingFolder staging(out);
  fs::remove_all(staging.path());  // nothing left to rename into place
  EXPECT_THROW(staging.publish(out, true), devkit::Refused);
  EXPECT_TRUE(fs::exists(out / "earlier"));
  EXPECT_EQ(std::distance(fs::directory_iterator(temp.path()), fs::directory_iterator()), 1);
}

}  // namespace
