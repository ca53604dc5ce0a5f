/*
 * Checks the registry under threads of one process: three writers each add 15 DWORD values under
 * one key while a reader keeps opening that key and listing its values. The reader skips NotFound
 * before the first writer has created the key but counts every other failure, which would mean it
 * saw a partly written hive. After the writers join, exactly 45 values must be present.
 */
#include "platform/Registry.h"

#include "tests/support/TempRoot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace kr7::platform {
namespace {

// Threads of one process write and read one hive at once: no value is lost
// and a reader always sees a whole hive.
TEST(RegistryThreadsTest, WritersAndReadersShareAHive) {
  test::TempRoot root;
  constexpr int kWriters = 3;
  constexpr int kValues = 15;
  const char* const path = "Software\\NORDA K+LU GmbH\\KR7D-VCI\\Settings";
  std::atomic<bool> done{false};
  std::atomic<int> readerErrors{0};
  std::thread reader([&] {
    while (!done.load()) {
      RegistryKey key;
      RegStatus s = RegistryKey::open(Hive::LocalMachine, path, key);
      if (s == RegStatus::NotFound) continue;
      std::vector<RegValue> values;
      if (s != RegStatus::Ok || key.enumValues(values) != RegStatus::Ok) ++readerErrors;
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w)
    writers.emplace_back([w, path] {
      for (int i = 0; i < kValues; ++i) {
        RegistryKey key;
        if (RegistryKey::create(Hive::LocalMachine, path, key) == RegStatus::Ok)
          key.setDword("w" + std::to_string(w) + "_" + std::to_string(i), static_cast<uint32_t>(i));
      }
    });
  for (auto& t : writers) t.join();
  done = true;
  reader.join();
  EXPECT_EQ(readerErrors.load(), 0);
  RegistryKey key;
  ASSERT_EQ(RegistryKey::open(Hive::LocalMachine, path, key), RegStatus::Ok);
  std::vector<RegValue> values;
  ASSERT_EQ(key.enumValues(values), RegStatus::Ok);
  EXPECT_EQ(values.size(), static_cast<size_t>(kWriters * kValues));
}

}  // namespace
}  // namespace kr7::platform
