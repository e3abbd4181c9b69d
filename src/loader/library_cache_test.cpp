/*
 * Exercises the cache through its public functions, with a real system library where loading
 * matters and addresses of local integers as handles where only identity and order do. The fixture
 * empties the shared cache before and after each test, so no test sees another's entries. Injected
 * load failures tell a cache hit from a fresh load, and a recording free function shows what
 * unloading releases.
 */
#include "library_cache.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform.h"
#include "test_system_library.h"

namespace {

std::vector<platform::Module> freed;

bool record_free(platform::Module module) {
  freed.push_back(module);
  return true;
}

class LibraryCacheTest : public testing::Test {
 protected:
  void SetUp() override { forget_everything(); }
  void TearDown() override { forget_everything(); }

  static void forget_everything() {
    platform::clear_faults();
    // Unloading comes before the free function is restored, so integer addresses left by a test go
    // to record_free and not to the platform; the list is cleared last because this unload may add
    // to it.
    unload_import_libraries();
    set_library_free_function(nullptr);
    freed.clear();
  }
};

TEST_F(LibraryCacheTest, LoadsALibraryOnceWhateverTheLetterCaseOfItsName) {
  const TestSystemLibrary library = test_system_library();
  const platform::Module loaded = library_cache_load(library.name);
  ASSERT_NE(loaded, nullptr);

  // With loading made to fail, a non-null answer can only come from the cache.
  platform::fail_after(platform::Operation::load_module, 0);
  EXPECT_EQ(library_cache_load(library.name_in_other_case), loaded) << "served from the cache, not loaded again";
  EXPECT_EQ(library_cache_find(library.name_in_other_case), loaded);
  ASSERT_NE(library_cache(), nullptr);
  EXPECT_EQ(library_cache()->entries.size(), 1u);
}

TEST_F(LibraryCacheTest, AFailedLoadIsNotRememberedAndIsTriedAgain) {
  const TestSystemLibrary library = test_system_library();
  platform::fail_after(platform::Operation::load_module, 0);
  EXPECT_EQ(library_cache_load(library.name), nullptr);
  EXPECT_EQ(library_cache_find(library.name), nullptr);
  EXPECT_EQ(library_cache_load(u"no-such-library-for-devrunner-tests"), nullptr);

  platform::clear_faults();
  EXPECT_EQ(library_cache_load(u"no-such-library-for-devrunner-tests"), nullptr);
  ASSERT_NE(library_cache(), nullptr);
  EXPECT_TRUE(library_cache()->entries.empty());
  EXPECT_NE(library_cache_load(library.name), nullptr);
}

TEST_F(LibraryCacheTest, AnEmptyNameLoadsNothing) {
  // The POSIX loader would hand out the runner's own program for it.
  EXPECT_EQ(library_cache_load(u""), nullptr);
  // The empty name returns before the cache is created.
  EXPECT_EQ(library_cache(), nullptr);
}

TEST_F(LibraryCacheTest, TheFirstEqualNameWinsAndNullHandlesAreNotCached) {
  int first = 0, second = 0;
  set_library_free_function(record_free);
  library_cache_add(u"Vistal.dll", &first);
  library_cache_add(u"VISTAL.DLL", &second);
  library_cache_add(u"other.dll", nullptr);
  EXPECT_EQ(library_cache_find(u"vistal.dll"), &first);
  EXPECT_EQ(library_cache_find(u"other.dll"), nullptr);
  // Both spellings are kept; only the null handle was dropped.
  EXPECT_EQ(library_cache()->entries.size(), 2u);
}

TEST_F(LibraryCacheTest, UnloadFreesEveryLibraryOnceTheLastLoadedFirstAndDropsTheCache) {
  int a = 0, b = 0, c = 0;
  set_library_free_function(record_free);
  unload_import_libraries();
  EXPECT_TRUE(freed.empty()) << "nothing to do before the first use";

  library_cache_add(u"a", &a);
  library_cache_add(u"b", &b);
  library_cache_add(u"c", &c);
  unload_import_libraries();
  EXPECT_EQ(freed, (std::vector<platform::Module>{&c, &b, &a}));
  EXPECT_EQ(library_cache(), nullptr);
  EXPECT_EQ(library_cache_find(u"a"), nullptr);

  // A second unload finds no cache, so the count stays at three.
  unload_import_libraries();
  EXPECT_EQ(freed.size(), 3u);
}

}  // namespace
