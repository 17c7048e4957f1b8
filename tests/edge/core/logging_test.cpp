/*
 * Exercises the logging setup from level names to the files on disk. The configuration tests build
 * a record in a temporary folder, pass it to configure_logging and then inspect what loggers from
 * get_logger report or what reached the log file. Those loggers are shared across the process, so
 * a level set by one test outlives it. The rotation test instead builds its own logger directly on
 * the rotating sink.
 */
#include "edge/core/logging.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <regex>

#include "edge/core/config.h"
#include "edge/core/errors.h"
#include "tests/testing/temp_folder.h"

namespace fs = std::filesystem;
using edge::ojson;
using edge::testing::read_file;
using edge::testing::TempFolder;
using edge::testing::write_file;
using ::testing::HasSubstr;

namespace {

TEST(LoggingTest, LevelNamesInAnyCase) {
  struct Case {
    const char* name;
    spdlog::level::level_enum level;
  };
  // An unknown or empty name falls back to info instead of failing, so a mistyped level does not
  // stop the program. "notset" maps to trace, the lowest level.
  for (const Case& c : std::vector<Case>{{"debug", spdlog::level::debug},
                                         {"DeBuG", spdlog::level::debug},
                                         {"INFO", spdlog::level::info},
                                         {"warn", spdlog::level::warn},
                                         {"Warning", spdlog::level::warn},
                                         {"error", spdlog::level::err},
                                         {"fatal", spdlog::level::critical},
                                         {"CRITICAL", spdlog::level::critical},
                                         {"notset", spdlog::level::trace},
                                         {"verbose", spdlog::level::info},
                                         {"", spdlog::level::info}}) {
    EXPECT_EQ(edge::level_from_name(c.name), c.level) << c.name;
  }
}

class ConfigureLoggingTest : public ::testing::Test {
 protected:
  // Builds a record holding just the given diagnostics section, with its paths rooted in the
  // temporary folder, so the log file lands in data/logs below it.
  std::shared_ptr<edge::EdgeConfig> config(const ojson& diagnostics) {
    auto p = edge::compute_paths(dir.path(), false, true, false, dir / "home");
    return edge::EdgeConfig::from_json({{"diagnostics", diagnostics}}, p);
  }
  TempFolder dir;
};

TEST_F(ConfigureLoggingTest, EarlierLoggersFollowTheLevelAndTheFile) {
  // This logger is taken before configuration. It must still pick up the new level and the file
  // sink, because code may hold on to a logger obtained early.
  auto early = edge::get_logger("edge.early");
  early->debug("not yet");
  edge::configure_logging(*config({{"log_level", "debug"}}));
  early->debug("now at debug");
  edge::get_logger("edge.late")->warn("a warning \xC3\xA9");
  // Without the flush, lines could still sit in the file buffer when the file is read below.
  spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });

  fs::path file = dir / "data/logs/edge_server.log";
  std::string text = read_file(file);
  EXPECT_EQ(text.find("not yet"), std::string::npos);
  const std::string t = "\\d\\d:\\d\\d:\\d\\d ";
  EXPECT_TRUE(
      std::regex_search(text, std::regex(t + "\\[root\\] INFO: Logging to " + file.string())));
  EXPECT_TRUE(std::regex_search(text, std::regex(t + "\\[edge\\.early\\] DEBUG: now at debug\n")));
  EXPECT_THAT(text, HasSubstr("[edge.late] WARNING: a warning \xC3\xA9\n"));
}

TEST_F(ConfigureLoggingTest, UnopenableFileLeavesTheConsoleWithOneError) {
  // A regular file now occupies the folder's path, so the log file cannot be opened there.
  write_file(dir / "data/logs", "a file where the folder should be");
  auto seen = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
  seen->set_pattern("%l|%v");
  // The extra sink sits on the root logger while configure_logging runs, so it captures what is
  // reported during the call itself. It is taken off again because the logger lives on after this
  // test.
  edge::get_logger("root")->sinks().push_back(seen);
  edge::configure_logging(*config({{"log_level", "verbose"}}));
  edge::get_logger("root")->sinks().pop_back();

  auto lines = seen->last_formatted();
  // A single line means the failure is reported once and no "Logging to" line claims a file that
  // is not there.
  ASSERT_EQ(lines.size(), 1u);
  const std::string folder = (dir / "data/logs").string();
  EXPECT_THAT(lines[0], HasSubstr("error|FILE LOGGING DISABLED - could not open " + folder +
                                  "/edge_server.log ("));
  EXPECT_THAT(lines[0], HasSubstr("). Console logging is unaffected and on Linux journald still "
                                  "has everything. Fix: sudo chown -R quillmote:quillmote " +
                                  folder));
  EXPECT_EQ(edge::get_logger("edge.any")->level(), spdlog::level::info);
}

// The lenient fallback for unknown names does not extend to a missing or non-string level. These
// raise errors that name the full key, and the number 10 is not converted to a level.
TEST_F(ConfigureLoggingTest, TheRecordsLevelMustBeAStringThatIsThere) {
  using edge::testing::error_of;
  EXPECT_EQ(error_of([&] { edge::configure_logging(*config(ojson::object())); }),
            "diagnostics.log_level is missing");
  EXPECT_EQ(error_of([&] {
              edge::configure_logging(*config({{"log_level", 10}}));
            }),
            "diagnostics.log_level must be a string, found 10");
  auto none = edge::EdgeConfig::from_json(ojson::object());
  EXPECT_THROW(edge::configure_logging(*none), edge::KeyError);
}

TEST_F(ConfigureLoggingTest, TakesALevelNameAndAFolder) {
  edge::configure_logging("WARNING", dir / "elsewhere");
  EXPECT_EQ(edge::get_logger("edge.any")->level(), spdlog::level::warn);
  EXPECT_TRUE(fs::exists(dir / "elsewhere/edge_server.log"));
  // Puts the shared level back to info; otherwise the warn level would carry over to tests that
  // run later in this process.
  edge::configure_logging("info", dir / "elsewhere");
}

TEST(RotatingFileSinkTest, KeepsThreeBackupsNewestFirst) {
  TempFolder dir;
  fs::path file = dir / "edge_server.log";
  auto logger =
      std::make_shared<spdlog::logger>("edge.rot", edge::rotating_file_sink(file, 1000, 3));
  for (int i = 0; i < 400; ++i) logger->info("line {:04d}", i);
  logger->flush();

  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename());
  // Directory iteration has no defined order, so the names are sorted before the comparison.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"edge_server.log", "edge_server.log.1",
                                             "edge_server.log.2", "edge_server.log.3"}));
  for (const auto& n : names) EXPECT_LT(fs::file_size(dir / n), 1000u) << n;
  EXPECT_THAT(read_file(file), HasSubstr("line 0399\n"));
  auto first_number = [&](const std::string& n) {
    std::string t = read_file(dir / n);
    return std::stoi(t.substr(t.find("line ") + 5, 4));
  };
  EXPECT_GT(first_number("edge_server.log.1"), first_number("edge_server.log.2"));
  EXPECT_GT(first_number("edge_server.log.2"), first_number("edge_server.log.3"));
}

}  // namespace
