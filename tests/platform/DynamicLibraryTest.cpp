/*
 * Exercises DynamicLibrary with the test plug-in at KR7_TEST_PLUGIN: loading by path, symbol
 * lookup and typed function pointers, error texts, moves, and openBeside, which loads a named file
 * from the folder of the module holding a given address. Open refuses relative paths, so a library
 * is never picked up from the current folder.
 */
#include "platform/DynamicLibrary.h"

#include "platform/Paths.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace kr7::platform {
namespace {

namespace fs = std::filesystem;

TEST(DynamicLibraryTest, LoadsCallsAndReportsErrors) {
  DynamicLibrary lib;
  ASSERT_TRUE(lib.open(KR7_TEST_PLUGIN)) << lib.errorText();
  auto add = lib.function<int (*)(int, int)>("kr7TestPluginAdd");
  ASSERT_NE(add, nullptr);
  EXPECT_EQ(add(2, 3), 5);
  EXPECT_EQ(lib.symbol("kr7NoSuchSymbol"), nullptr);
  // A failed lookup leaves its reason, naming the symbol, in errorText.
  EXPECT_NE(lib.errorText().find("kr7NoSuchSymbol"), std::string::npos) << lib.errorText();

  // The plug-in finds its own path, as the library finds its INI file.
  auto where = lib.function<void (*)(char*, size_t)>("kr7TestPluginPath");
  ASSERT_NE(where, nullptr);
  char path[4096];
  where(path, sizeof path);
  EXPECT_EQ(fs::path(path), fs::path(KR7_TEST_PLUGIN));
  EXPECT_EQ(modulePathOf(reinterpret_cast<const void*>(add)), fs::path(KR7_TEST_PLUGIN));

  DynamicLibrary moved(std::move(lib));
  // The move leaves the source closed, so only moved owns the handle.
  EXPECT_FALSE(lib.isOpen());
  EXPECT_TRUE(moved.isOpen());
  moved.close();
  EXPECT_FALSE(moved.isOpen());
}

TEST(DynamicLibraryTest, NeverLoadsFromTheCurrentFolderByAccident) {
  const fs::path plugin(KR7_TEST_PLUGIN);
  const fs::path cwd = fs::current_path();
  ASSERT_EQ(::chdir(plugin.parent_path().c_str()), 0);
  DynamicLibrary lib;
  // A path starting with "./" is refused outright, with "relative" in the error, even though the
  // file is there.
  EXPECT_FALSE(lib.open("./" + plugin.filename().string()));
  EXPECT_NE(lib.errorText().find("relative"), std::string::npos);
  EXPECT_FALSE(lib.open(plugin.filename()));  // a bare name is searched, not taken from here
  EXPECT_FALSE(lib.errorText().empty());
  ASSERT_EQ(::chdir(cwd.c_str()), 0);

  EXPECT_FALSE(lib.open(plugin.parent_path() / "no-such-plugin.so"));
  EXPECT_NE(lib.errorText().find("no-such-plugin.so"), std::string::npos);
  EXPECT_FALSE(lib.open(""));
}

TEST(DynamicLibraryTest, OpensALibraryBesideAnotherModule) {
  DynamicLibrary first;
  ASSERT_TRUE(first.open(KR7_TEST_PLUGIN));
  DynamicLibrary beside;
  ASSERT_TRUE(beside.openBeside(first.symbol("kr7TestPluginAdd"), fs::path(KR7_TEST_PLUGIN).filename().string()))
      << beside.errorText();
  EXPECT_EQ(beside.path(), fs::path(KR7_TEST_PLUGIN));
  // A name that climbs out of the module's folder is refused.
  EXPECT_FALSE(beside.openBeside(first.symbol("kr7TestPluginAdd"), "../x.so"));
}

}  // namespace
}  // namespace kr7::platform
