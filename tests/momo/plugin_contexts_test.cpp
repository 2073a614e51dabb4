/*
 * Checks a table that maps context numbers to module keys, where the number is simply the position
 * at which a key was appended. Entries are neither changed nor removed, so a view returned by get
 * stays valid across later appends. One writer may append while other threads read without a lock
 * of their own. The last test uses the table shared by the whole process.
 */
#include "momo/plugin_contexts.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace tarnwick::momo {

namespace {

using momo::PluginContexts;

// Tables are never freed (their keys must outlive every module thread), so tests keep them in
// static storage.
PluginContexts& fresh_table() {
  // The vector is allocated and never deleted, so neither it nor the tables are destroyed at exit.
  static auto* tables = new std::vector<PluginContexts*>();
  tables->push_back(new PluginContexts());
  return *tables->back();
}

TEST(PluginContexts, AppendOnlyByContextNumber) {
  PluginContexts& table = fresh_table();
  EXPECT_EQ(table.size(), 0u);
  EXPECT_EQ(table.get(0), std::nullopt);

  const std::vector<std::string> first = {"acme.ping", "acme.http", "acme.ping"};
  table.append(first);
  // This view is taken before the second append and compared after it, so storage that moved its
  // strings while growing would break it.
  const std::optional<std::string_view> held = table.get(1);
  table.append(std::vector<std::string>{"late.one"});

  EXPECT_EQ(table.size(), 4u);
  EXPECT_EQ(table.get(0), "acme.ping");
  EXPECT_EQ(table.get(1), "acme.http");
  EXPECT_EQ(table.get(2), "acme.ping");  // duplicates are kept like any key
  EXPECT_EQ(table.get(3), "late.one");
  EXPECT_EQ(table.get(4), std::nullopt);
  EXPECT_EQ(table.get(UINT64_MAX), std::nullopt);
  // A key read before a later append stays valid.
  EXPECT_EQ(held, "acme.http");
}

TEST(PluginContexts, ReadersNeverSeeAPartialEntry) {
  PluginContexts& table = fresh_table();
  constexpr int kKeys = 500;
  std::atomic<bool> done = false;
  std::atomic<int> wrong = 0;
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&, r] {
      std::uint64_t index = static_cast<std::uint64_t>(r);
      while (!done.load()) {
        // The size is read first, and each index below it must then already give a complete key. A
        // size published before its entry would show up as a missing or wrong key.
        const std::size_t size = table.size();
        // The + 1 avoids a division by zero while the table is empty. With size 10 and index 2 the
        // loop reads entries 2 and 9, and the growing index shifts the start on each pass.
        for (std::uint64_t i = index % (size + 1); i < size; i += 7) {
          auto key = table.get(i);
          if (!key || *key != "module." + std::to_string(i)) ++wrong;
        }
        ++index;
      }
    });
  }
  for (int i = 0; i < kKeys; ++i) {
    table.append(std::vector<std::string>{"module." + std::to_string(i)});
  }
  done = true;
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(table.size(), static_cast<std::size_t>(kKeys));
}

TEST(PluginContexts, TheProcessWideTable) {
  // Other code in the process may already have added keys, so the new key is expected at the size
  // measured just before, not at 0.
  const std::size_t before = momo::PLUGIN_CONTEXTS.size();
  momo::PLUGIN_CONTEXTS.append(std::vector<std::string>{"global.key"});
  EXPECT_EQ(momo::PLUGIN_CONTEXTS.get(before), "global.key");
}

}  // namespace

}  // namespace tarnwick::momo
