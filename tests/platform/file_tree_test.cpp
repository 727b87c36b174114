/*
 * Checks the Linux FileTree: a root is opened by path, and entries below it are opened only by
 * bare name together with the device and inode they were listed with. The fixture builds a root
 * holding a file, a folder, a link to each and a FIFO. Refused opens must open nothing, attributes
 * describe the entry itself rather than a link's target, and an open folder keeps reaching the
 * same node after it is moved.
 */
#include "platform/linux/file_tree.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "support/open_watch.h"
#include "support/temp_dir.h"

namespace kvx::platform {
namespace {

namespace fs = std::filesystem;

// lstat, so a link yields its own device and inode, not its target's.
NodeIdentity identity_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

class FileTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::write_file(dir / "root/file", "content");
    fs::create_directories(dir / "root/sub");
    test::write_file(dir / "root/sub/inner", "x");
    fs::create_symlink(dir / "root/file", dir / "root/file-link");
    fs::create_directory_symlink(dir / "root/sub", dir / "root/sub-link");
    ASSERT_EQ(::mkfifo((dir / "root/fifo").c_str(), 0600), 0);
    auto opened = tree->open_root(dir / "root");
    ASSERT_TRUE(opened) << opened.error();
    root = std::move(*opened);
  }

  test::TempDir dir;
  std::unique_ptr<FileTree> tree = os::make_file_tree();
  std::unique_ptr<Folder> root;
};

TEST_F(FileTreeTest, AnEntryIsOpenedOnlyAsTheNodeThatWasListed) {
  enum class As { file, folder };
  struct Case {
    const char* name;
    As as;
    const char* identity_of;  // under root
    const char* error;        // nullptr: opened
  };
  // A name opens only when its node has the expected identity and the asked kind: links are
  // refused even with their own identity, a FIFO is refused as a file, and empty names, dots and
  // names with a slash are rejected as not entry names.
  const Case cases[] = {
      {"file", As::file, "file", nullptr},
      {"sub", As::folder, "sub", nullptr},
      {"file", As::file, "sub/inner", "not the node that was listed"},
      {"sub", As::folder, "file", "not the node that was listed"},
      {"file", As::folder, "file", "not the node that was listed"},
      {"sub", As::file, "sub", "not the node that was listed"},
      {"file-link", As::file, "file", "not the node that was listed"},
      {"sub-link", As::folder, "sub", "not the node that was listed"},
      {"file-link", As::file, "file-link", "not the node that was listed"},
      {"fifo", As::file, "fifo", "not the node that was listed"},
      {"absent", As::file, "file", "No such file or directory (os error 2)"},
      {"..", As::folder, ".", "not an entry name"},
      {".", As::folder, ".", "not an entry name"},
      {"", As::folder, ".", "not an entry name"},
      {"sub/inner", As::file, "sub/inner", "not an entry name"},
      {"sub/../file", As::file, "file", "not an entry name"},
  };
  for (const auto& c : cases) {
    // The watch records what is opened under root, so a refused case must leave it empty.
    test::OpenWatch watch;
    watch.add(dir / "root");
    const auto expected = identity_of(dir / "root" / c.identity_of);
    std::string error;
    if (c.as == As::file) {
      if (auto file = root->open_file(c.name, expected); !file) error = file.error();
    } else if (auto folder = root->open_folder(c.name, expected); !folder) {
      error = folder.error();
    }
    EXPECT_EQ(error, c.error ? c.error : "") << c.name << " as " << c.identity_of;
    // What is refused is refused before it is opened.
    if (c.error) {
      EXPECT_EQ(watch.opened(), std::vector<fs::path>{}) << c.name;
    }
  }
}

TEST_F(FileTreeTest, AttributesAreThoseOfTheEntryItself) {
  using Kind = EntryAttributes::Kind;
  const std::pair<const char*, Kind> cases[] = {
      {"file", Kind::File},     {"sub", Kind::Folder}, {"file-link", Kind::Link},
      {"sub-link", Kind::Link}, {"fifo", Kind::Other},
  };
  for (const auto& [name, kind] : cases) {
    auto attributes = root->attributes(name);
    ASSERT_TRUE(attributes) << name;
    EXPECT_EQ(attributes->kind, kind) << name;
    EXPECT_EQ(attributes->identity, identity_of(dir / "root" / name)) << name;
    EXPECT_FALSE(attributes->mount_point) << name;
  }
  // The file holds "content", which is 7 bytes.
  EXPECT_EQ(root->attributes("file")->version.size, 7u);
  EXPECT_EQ(root->attributes("../root").error(), "not an entry name");
}

TEST_F(FileTreeTest, AnOpenFolderStaysTheNodeItWasWhereverItMoves) {
  auto sub = root->open_folder("sub", identity_of(dir / "root/sub"));
  ASSERT_TRUE(sub);
  const auto inner = identity_of(dir / "root/sub/inner");
  // The folder is moved away and a link to elsewhere put at its old name; the open handle still
  // finds inner (one byte, "x") and reports the moved folder's identity.
  fs::rename(dir / "root/sub", dir / "moved");
  fs::create_directory_symlink(dir / "elsewhere", dir / "root/sub");
  auto file = (*sub)->open_file("inner", inner);
  ASSERT_TRUE(file) << file.error();
  char buffer[8];
  EXPECT_EQ((*file)->read(buffer, sizeof buffer), 1u);
  EXPECT_EQ((*sub)->identity(), identity_of(dir / "moved"));
}

TEST_F(FileTreeTest, ARootIsOpenedAsTheSystemNamesIt) {
  // Unlike entries, a root path follows links: opening through root-link gives root's identity,
  // while a file as root gives the not-a-directory error.
  fs::create_directory_symlink(dir / "root", dir / "root-link");
  auto linked = tree->open_root(dir / "root-link");
  ASSERT_TRUE(linked);
  EXPECT_EQ((*linked)->identity(), identity_of(dir / "root"));
  EXPECT_EQ(tree->open_root(dir / "root/file").error(), "Not a directory (os error 20)");
}

}  // namespace
}  // namespace kvx::platform
