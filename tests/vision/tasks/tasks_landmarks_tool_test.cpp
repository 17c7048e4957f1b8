// build/tools/landmarks (behind scripts/run) on files it cannot read: it says so, names the
// file and exits non-zero instead of printing nothing and exiting 0.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "tests/vision/tasks/tasks_test_support.h"

namespace vision::tasks {
namespace {

namespace fs = std::filesystem;

std::vector<uint8_t> read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_bytes(const fs::path& p, const std::vector<uint8_t>& b) {
  std::ofstream(p, std::ios::binary)
      .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Renames the first `atom` box of an MP4 so that its readers no longer find it.
std::vector<uint8_t> without_atom(std::vector<uint8_t> b, const std::string& atom) {
  const std::string text(b.begin(), b.end());
  const size_t at = text.find(atom);
  if (at != std::string::npos) std::memcpy(&b[at], "junk", 4);
  return b;
}

// Sets the picture size in the first frame header of a JPEG to 0 x 0.
std::vector<uint8_t> zero_size_jpeg(std::vector<uint8_t> b) {
  for (size_t i = 0; i + 9 < b.size(); ++i) {
    if (b[i] == 0xff && (b[i + 1] == 0xc0 || b[i + 1] == 0xc1 || b[i + 1] == 0xc2)) {
      std::fill(b.begin() + static_cast<long>(i) + 5, b.begin() + static_cast<long>(i) + 9, 0);
      break;
    }
  }
  return b;
}

TEST(LandmarksTool, UnreadableFilesAreReportedAndFail) {
  const fs::path tool = fs::path(QM_BINARY_DIR) / "tools" / "landmarks";
  QM_REQUIRE_PATH(tool);
  const fs::path images = testing::shared_dir() / "testdata/images";
  const fs::path videos = testing::shared_dir() / "testdata/videos";
  QM_REQUIRE_PATH(images / "business_person_waist_up.png");
  QM_REQUIRE_PATH(images / "hand_thumb_up_closeup.jpg");
  QM_REQUIRE_PATH(videos / "fullbody_arms_raised_short.mp4");
  const fs::path dir =
      fs::temp_directory_path() / ("qm_landmarks_tool_" + std::to_string(getpid()));
  fs::create_directories(dir);
  const std::string text = "this is a text file, not a picture\n";
  const std::vector<uint8_t> png = read_bytes(images / "business_person_waist_up.png");
  const std::vector<uint8_t> mp4 = read_bytes(videos / "fullbody_arms_raised_short.mp4");
  const std::vector<std::pair<std::string, std::vector<uint8_t>>> files = {
      {"text.png", {text.begin(), text.end()}},
      {"truncated.png", {png.begin(), png.begin() + 3000}},
      {"zero_size.jpg", zero_size_jpeg(read_bytes(images / "hand_thumb_up_closeup.jpg"))},
      {"no_sample_sizes.mp4", without_atom(mp4, "stsz")},
      {"no_chunk_offsets.mp4", without_atom(mp4, "stco")},
      {"no_movie_header.mp4", without_atom(mp4, "mvhd")},
      {"cut.mp4", {mp4.begin(), mp4.begin() + 5000}},
  };
  for (const auto& [name, bytes] : files) {
    SCOPED_TRACE(name);
    const fs::path file = dir / name;
    write_bytes(file, bytes);
    std::string cmd;  // appended piece by piece: GCC 12 -O3 warns on "lit" + string chains
    for (const fs::path& part : {tool, fs::path("pose"), file})
      cmd.append("'").append(part).append("' ");
    cmd.append("> '").append(dir / "out.txt").append("' 2> '").append(dir / "err.txt").append("'");
    const int status = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_TRUE(read_bytes(dir / "out.txt").empty());
    const std::vector<uint8_t> err = read_bytes(dir / "err.txt");
    EXPECT_NE(
        std::string(err.begin(), err.end()).find("landmarks: " + file.string() + " cannot be read"),
        std::string::npos)
        << std::string(err.begin(), err.end());
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vision::tasks
