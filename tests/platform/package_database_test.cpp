#include "platform/linux/package_database.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace kvx::platform::os {
namespace {

namespace fs = std::filesystem;

// A dpkg-query that records its arguments and answers as scripted.
fs::path fake_query(const test::TempDir& dir, const std::string& answer) {
  const auto program = dir / "dpkg-query";
  test::write_file(program, "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + (dir / "arguments").string() + "\n" + answer + "\n");
  fs::permissions(program, fs::perms::owner_all);
  return program;
}

TEST(DpkgDatabase, AHoldIsTheSelectionHold) {
  const struct {
    std::string answer;
    Result<bool> held;
  } cases[] = {
      {"echo hold", true},
      {"echo install", false},
      {"echo deinstall", false},
      {"echo purge", false},
      {"echo unknown", false},
      {"printf 'install\\nhold\\n'", true},  // one line per architecture
      {"printf 'hold'", false},              // not dpkg-query's form
      {"echo 'dpkg-query: no packages found matching kestovane-agent' >&2; exit 1", false},
      {"echo hold; exit 2", fail("dpkg-query: exit status 2")},
      {"kill -9 $$", fail("dpkg-query: ended by a signal")},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    DpkgDatabase database(fake_query(dir, c.answer));
    EXPECT_EQ(database.is_held("kestovane-agent"), c.held) << c.answer;
    EXPECT_EQ(test::read_file(dir / "arguments"), "-W\n-f=${db:Status-Want}\\n\nkestovane-agent\n") << c.answer;
  }
}

TEST(DpkgDatabase, AMissingQueryProgramIsAnError) {
  DpkgDatabase database("/usr/bin/no-such-program-kvx");
  EXPECT_EQ(database.is_held("kestovane-agent").error(), "dpkg-query: No such file or directory (os error 2)");
}

// This machine's own dpkg: a package it has never heard of is not held, and neither is dpkg itself
// on a build machine.
TEST(DpkgDatabase, TheSystemsRecord) {
  EXPECT_EQ(package_database().is_held("kvx-no-such-package"), false);
  EXPECT_EQ(package_database().is_held("dpkg"), false);
}

}  // namespace
}  // namespace kvx::platform::os
