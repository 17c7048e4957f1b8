// Whole-file reads and replacements, on Linux and (under Wine) on Windows.
#include "edge/core/atomic_file.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "edge/core/errors.h"
#include "tests/testing/temp_folder.h"

namespace edge {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempFolder;
using testing::write_file;

TEST(AtomicFile, ReplacesTheWholeContentAndLeavesNoTemporaryFile) {
  TempFolder tmp;
  const fs::path f = tmp / "state.json";
  // Larger than one read or write of the layer, with every byte value.
  std::string big(200 * 1024 + 7, '\0');
  // 31 is odd, so i * 31 % 256 passes through all 256 values before it repeats. The 7 extra bytes
  // make the last block a partial one.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 % 256);
  // A long text is followed by an empty one and then a short one, so any remains of the longer
  // content would show.
  const std::string texts[] = {"first\n", big, "", "last\r\n"};
  for (const auto& text : texts) {
    write_bytes_atomic(f, text);
    EXPECT_EQ(read_bytes(f), text);
    EXPECT_FALSE(fs::exists(tmp / "state.json.tmp"));
  }
  EXPECT_EQ(read_head(f, 4), "last");
  // Asking for more than the file holds gives all of it, here six bytes with the "\r\n" kept.
  EXPECT_EQ(read_head(f, 100), "last\r\n");
}

TEST(AtomicFile, ALeftoverTemporaryIsReplacedAndOneThatCannotBeLeavesTheFileWhole) {
  TempFolder tmp;
  const fs::path f = tmp / "s.json";
  // A temporary file from a write that was cut short must not block later writes.
  write_file(tmp / "s.json.tmp", "a leftover of an interrupted write");
  write_bytes_atomic(f, "one");
  EXPECT_EQ(read_bytes(f), "one");

  // A folder under the temporary name makes the write fail before the target is touched, so the
  // file still reads "one".
  fs::create_directory(tmp / "s.json.tmp");  // the temporary file cannot be made
  EXPECT_THROW(write_bytes_atomic(f, "two"), FileError);
  EXPECT_EQ(read_bytes(f), "one");
}

TEST(AtomicFile, AMissingFolderOrFileIsTheOsErrorNamingTheFile) {
  TempFolder tmp;
  const fs::path nowhere = tmp / "no-folder" / "x.json";
  // Writing and reading must fail alike. The error names the file the caller asked for, not the
  // temporary one beside it.
  for (const auto& attempt : std::vector<std::function<void()>>{
           [&] { write_bytes_atomic(nowhere, "x"); }, [&] { read_bytes(nowhere); }}) {
    try {
      attempt();
      ADD_FAILURE() << "no error";
    } catch (const FileError& e) {
      EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
      EXPECT_EQ(std::string(e.what()),
                "[Errno 2] No such file or directory: '" + nowhere.string() + "'");
      EXPECT_EQ(e.path(), nowhere.string());
    }
  }
}

TEST(AtomicFile, APlantedLinkAtTheTemporaryNameIsNotWrittenThrough) {
  TempFolder tmp;
  write_file(tmp / "victim", "untouched");
  std::error_code ec;
  // Opening the temporary name in the ordinary way would follow this link and overwrite "victim".
  fs::create_symlink(tmp / "victim", tmp / "s.json.tmp", ec);
  // Creating links can need a privilege, on Windows for example, so the test is skipped where that
  // fails.
  if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
  write_bytes_atomic(tmp / "s.json", "new");
  EXPECT_EQ(read_bytes(tmp / "s.json"), "new");
  EXPECT_EQ(read_file(tmp / "victim"), "untouched");
}

TEST(AtomicFile, APrivateFileIsMadeOnceAndTheFirstOneStays) {
  TempFolder tmp;
  const fs::path key = tmp / "file.key";
  EXPECT_TRUE(create_private_file(key, "first key\n"));
  // An existing file is reported by false, not by an exception, and keeps its content. A caller
  // that gets false can go on to read the key already there.
  EXPECT_FALSE(create_private_file(key, "second key\n"));
  EXPECT_EQ(read_bytes(key), "first key\n");
  for (const auto& entry : fs::directory_iterator(tmp.path())) {
    EXPECT_EQ(entry.path().filename(), "file.key");  // no temporary left beside it
  }
  // Other failures throw, so false can be relied on to mean that the file exists.
  EXPECT_THROW(create_private_file(tmp / "no-folder" / "file.key", "k"), FileError);
}

}  // namespace
}  // namespace edge
