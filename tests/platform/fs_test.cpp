/*
 * Tests the bounded file readers, OutputFile, the file-backed qword registry keys, the append
 * helpers and apply_access_rule. The readers refuse links, FIFOs, folders and files over the size
 * bound with the system's error text, without blocking. Appends run under a lowered file-size
 * limit to show that a write cut short leaves the file as it was. The access rule is checked on
 * bind mounts in a private mount namespace, which needs root.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <functional>

#include "platform/fs.h"
#include "platform/linux/registry.h"
#include "support/mount_namespace.h"
#include "support/temp_dir.h"

namespace kvx::platform {
namespace {

namespace fs = std::filesystem;

// Each case would block for ever on a FIFO if it were opened for a blocking read; the test's own
// time-out catches that.
TEST(ReadWholeFile, ReadsOnlyABoundedRegularFile) {
  test::TempDir dir;
  test::write_file(dir / "target", "twelve bytes");
  fs::create_symlink(dir / "target", dir / "link");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_directory(dir / "folder");

  struct Case {
    const char* name;
    std::size_t max_bytes;
    const char* content;
    const char* error;
  };
  // "twelve bytes" is 12 bytes, so a bound of 12 reads it and 11 gives the file-too-large error;
  // the link is not followed, and the FIFO and folder are refused with the invalid-argument text.
  const Case cases[] = {
      {"target", 12, "twelve bytes", nullptr},
      {"target", 11, nullptr, "File too large (os error 27)"},
      {"link", 100, nullptr, "Too many levels of symbolic links (os error 40)"},
      {"fifo", 100, nullptr, "Invalid argument (os error 22)"},
      {"folder", 100, nullptr, "Invalid argument (os error 22)"},
      {"absent", 100, nullptr, "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = read_whole_file(dir / c.name, c.max_bytes);
    if (c.content != nullptr) {
      ASSERT_TRUE(read) << read.error();
      EXPECT_EQ(*read, c.content);
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error(), c.error);
    }
  }
}

TEST(ReadFileInPieces, SameRulesAsAWholeReadAndTheReceiverCanStopIt) {
  test::TempDir dir;
  // 200,000 bytes makes the reader hand over more than one piece; the bound equals the size, so
  // one byte less fails.
  const std::string content(200'000, 'c');
  test::write_file(dir / "target", content);
  fs::create_symlink(dir / "target", dir / "link");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);

  std::string read;
  std::size_t pieces = 0;
  const auto collect = [&](std::string_view piece) -> Status {
    read.append(piece);
    ++pieces;
    return {};
  };
  ASSERT_TRUE(read_file_in_pieces(dir / "target", content.size(), collect));
  EXPECT_EQ(read, content);
  EXPECT_GT(pieces, 1u);
  EXPECT_EQ(read_file_in_pieces(dir / "target", content.size() - 1, collect).error(), "File too large (os error 27)");
  EXPECT_EQ(read_file_in_pieces(dir / "link", SIZE_MAX, collect).error(),
            "Too many levels of symbolic links (os error 40)");
  EXPECT_EQ(read_file_in_pieces(dir / "fifo", SIZE_MAX, collect).error(), "Invalid argument (os error 22)");
  // A receiver's failure ends the read, and its own text comes back unchanged.
  EXPECT_EQ(read_file_in_pieces(dir / "target", SIZE_MAX, [](std::string_view) -> Status { return fail("enough"); })
                .error(),
            "enough");
}

TEST(OutputFile, WritesInPiecesOverAnyOldContentAndNeverThroughALink) {
  test::TempDir dir;
  test::write_file(dir / "out", "old content that is longer");
  // Creating over an existing file truncates it, so the shorter new text leaves none of the old
  // behind, and a write after finish fails.
  auto file = OutputFile::create(dir / "out");
  ASSERT_TRUE(file) << file.error();
  ASSERT_TRUE(file->write("new "));
  ASSERT_TRUE(file->write("bytes"));
  ASSERT_TRUE(file->finish(Flush::yes));
  EXPECT_EQ(test::read_file(dir / "out"), "new bytes");
  EXPECT_FALSE(file->write("more"));
  ASSERT_TRUE(OutputFile::create(dir / "new"));
  // A newly made file gets mode 0600.
  EXPECT_EQ((fs::status(dir / "new").permissions() & fs::perms::all), fs::perms::owner_read | fs::perms::owner_write);

  fs::create_symlink(dir / "out", dir / "link");
  // A link at the path is refused and its target keeps its content.
  EXPECT_EQ(OutputFile::create(dir / "link").error(), "Too many levels of symbolic links (os error 40)");
  EXPECT_EQ(test::read_file(dir / "out"), "new bytes");
}

TEST(RegistryValueFile, AFifoOrALinkInPlaceOfAValueReadsZero) {
  test::TempDir dir;
  // Each value is a file named after it with a ".qword" suffix in the key's folder, so a FIFO or
  // link can be put in a value's place.
  auto key = os::open_qword_key(dir.path(), os::kConsentKeyPath);
  ASSERT_TRUE(key->raise_qword("real", 7));
  const fs::path folder = dir / os::kConsentKeyPath;
  ASSERT_EQ(::mkfifo((folder / "fifo.qword").c_str(), 0600), 0);
  fs::create_symlink(folder / "real.qword", folder / "link.qword");
  EXPECT_EQ(key->read_qword("real"), 7u);
  EXPECT_EQ(key->read_qword("fifo"), 0u);
  EXPECT_EQ(key->read_qword("link"), 0u);
}

// A file size limit makes a write stop part-way, as a full disk does.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    // SIGXFSZ is ignored first so that passing the limit makes the write fail with the
    // file-too-large error instead of ending the process; the destructor restores both limit and
    // handler.
    previous_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &previous_);
    rlimit limited = previous_;
    limited.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limited);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &previous_);
    std::signal(SIGXFSZ, previous_handler_);
  }

 private:
  rlimit previous_{};
  void (*previous_handler_)(int) = nullptr;
};

TEST(Append, AFailedAppendLeavesTheFileAsItWas) {
  struct Case {
    const char* name;
    std::function<Status(const fs::path&, std::string_view)> append;
  };
  const Case cases[] = {
      {"append_durably", [](const fs::path& p, std::string_view b) { return append_durably(p, b); }},
      {"append_to_file", [](const fs::path& p, std::string_view b) { return append_to_file(p, b); }},
      {"AppendFile", [](const fs::path& p, std::string_view b) -> Status {
         auto file = AppendFile::open(p);
         if (!file) return fail(file.error());
         return file->write(b);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const auto path = dir / "log.jsonl";
    test::write_file(path, "line1\n");
    {
      // The file holds 6 bytes and the limit is 10, so 4 of the 9 bytes of "line two\n" fit; the
      // failed append must leave the 6, and the 3-byte "ok\n" then fits for 9.
      const FileSizeLimit limit(10);
      // Four bytes fit, the rest does not.
      auto failed = c.append(path, "line two\n");
      ASSERT_FALSE(failed);
      EXPECT_EQ(failed.error(), "File too large (os error 27)");
      EXPECT_EQ(test::read_file(path), "line1\n");
      ASSERT_TRUE(c.append(path, "ok\n"));
    }
    EXPECT_EQ(test::read_file(path), "line1\nok\n");
  }
}

// A folder or file that is a mount point keeps its own kind's rule. A bind mount shares the node,
// so the mode set in the child's namespace shows here.
TEST(ApplyAccessRule, AMountPointTakesTheRuleOfWhatItIs) {
  ASSERT_EQ(geteuid(), 0u) << "mounting needs root";
  test::TempDir dir;
  fs::create_directories(dir / "data");
  test::write_file(dir / "file", "x");
  // Known starting modes make the rule's change visible: the folder ends at 0700 and the file at
  // 0600.
  chmod((dir / "data").c_str(), 0755);
  chmod((dir / "file").c_str(), 0644);
  // In a private mount namespace each node is bound onto itself, must then be reported as a mount
  // point, and gets the default rule; any false return fails the assertion.
  ASSERT_TRUE(test::in_private_mount_namespace([&] {
    for (const char* name : {"data", "file"}) {
      const auto node = dir / name;
      if (!test::bind_onto_itself(node.c_str()) || node_kind(node) != Result<NodeKind>(NodeKind::MountPoint) ||
          !apply_access_rule(node, AccessRule{})) {
        return false;
      }
    }
    return true;
  }));
  struct stat st {};
  ASSERT_EQ(stat((dir / "data").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(stat((dir / "file").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

}  // namespace
}  // namespace kvx::platform
