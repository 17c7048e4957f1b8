/*
 * Runs the package installer against a local HTTP server that plays the package index, and checks
 * what ends up on disk, in the log and in the error texts. An install asks the index for an
 * archive, downloads it, compares its SHA-256 with the pin, unpacks it into a ".partial" folder
 * and records it as done; a final rename puts the folder in place. Index builds the served
 * archives together with matching pins, and single tests then break one stage: the transfer, the
 * bytes, the member names or the rename. Repeated installs on one temporary folder show what
 * survives a failure. The remaining tests cover wheel choice, archive extraction, library
 * detection and host parsing on their own.
 */
#include "edge/gpu/rtmw_install.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <filesystem>

#include "edge/core/text.h"
#include "edge/gpu/http_fetch.h"
#include "tests/edge/gpu/gpu_test_support.h"
#include "tests/edge/gpu/http_test_server.h"
#include "tests/testing/temp_folder.h"

namespace edge {
namespace {

namespace fs = std::filesystem;
using gpu_testing::HttpTestServer;
using gpu_testing::LogCapture;
using testing::error_of;
using testing::read_file;
using testing::TempFolder;
using testing::write_file;

// One archive entry. A name ending in '/' makes a directory entry, and with link set the content
// is the link's target path.
struct Member {
  std::string name;
  std::string content;
  bool link = false;
};

// A ZIP archive of the members, as bytes.
std::string make_zip(const fs::path& where, const std::vector<Member>& members) {
  int err = 0;
  zip_t* z = zip_open(where.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  EXPECT_NE(z, nullptr);
  // Iterating by reference matters: zip_source_buffer is told not to take ownership, and libzip
  // reads the buffers when the archive is closed. The contents must stay alive until zip_close,
  // which a per-iteration copy would not.
  for (const Member& m : members) {
    if (!m.name.empty() && m.name.back() == '/') {
      zip_dir_add(z, m.name.c_str(), ZIP_FL_ENC_RAW);
      continue;
    }
    zip_source_t* src = zip_source_buffer(z, m.content.data(), m.content.size(), 0);
    // The raw flag stores the name's bytes as given, so names with "..", backslashes or drive
    // letters reach the extractor unchanged.
    const zip_int64_t i = zip_file_add(z, m.name.c_str(), src, ZIP_FL_ENC_RAW | ZIP_FL_OVERWRITE);
    EXPECT_GE(i, 0) << m.name;
    if (m.link) {
      // For entries marked as Unix, the upper 16 bits of the external attributes hold the file
      // mode. Setting S_IFLNK there is what turns a plain entry into a symbolic link.
      zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(i), 0, ZIP_OPSYS_UNIX,
                                       (S_IFLNK | 0777u) << 16);
    }
  }
  // Closing is what writes the archive, so it has to come before the file is read back.
  EXPECT_EQ(zip_close(z), 0);
  return read_file(where);
}

// Uses the installer's own file hash, which works on files, so the bytes go through a scratch file
// that each call overwrites.
std::string sha_of(const TempFolder& tmp, const std::string& bytes) {
  const fs::path f = tmp / "hash-me.bin";
  write_file(f, bytes);
  return file_sha256(f);
}

// A package index with one archive per package, and the pins to match.
struct Index {
  // Holds the built archives and the hashing scratch file, apart from the folder a test installs
  // into.
  TempFolder files;
  HttpTestServer server;
  // Kept in the order of the add() calls, which is also the order of installation.
  std::vector<PinnedPackage> packages;
  std::map<std::string, std::string> archives;  // filename -> bytes

  // Registers a package in step on all sides: the pin, the index answer and the archive download.
  // The size and hash come from the same bytes, so an untouched package passes every check.
  void add(const std::string& name, const std::string& version,
           const std::vector<Member>& members) {
    const std::string fn = name + "-" + version + "-cp311-cp311-win_amd64.whl";
    const std::string bytes = make_zip(files / fn, members);
    archives[fn] = bytes;
    packages.push_back({name, version, sha_of(files, bytes)});
    ojson entry = {{"packagetype", "bdist_wheel"},
                   {"filename", fn},
                   {"url", server.base() + "/files/" + fn},
                   {"size", static_cast<long long>(bytes.size())}};
    server.set("/pypi/" + name + "/" + version + "/json",
               {200, ojson{{"urls", ojson::array({entry})}}.dump()});
    server.set("/files/" + fn, {200, bytes});
  }
  // Replaces what the server sends for an archive but leaves the pin and the index entry alone, so
  // a test can make the download disagree with them.
  void serve_archive(const std::string& fn, HttpTestServer::Answer a) {
    server.set("/files/" + fn, std::move(a));
  }
  InstallOptions options() const {
    InstallOptions o;
    o.index_url = server.base();
    o.packages = packages;
    // Skips the waiting between retries, so a failing install does not slow the tests down.
    o.sleep_s = [](double) {};
    return o;
  }
};

// The last two packages both carry shared.txt with different text, so the surviving content
// reveals the order of unpacking.
void three_packages(Index& ix) {
  ix.add("rtmlib", "0.0.16", {{"rtmlib/", ""}, {"rtmlib/__init__.py", "wrapper"}});
  ix.add("onnxruntime-gpu", "1.26.0",
         {{"onnxruntime/capi/onnxruntime.dll", "runtime"}, {"shared.txt", "from ort"}});
  ix.add("nvidia-cudnn-cu12", "9.24.0.43",
         {{"nvidia/cudnn/bin/cudnn64_9.dll", "cudnn"}, {"shared.txt", "from cudnn"}});
}

struct Progress {
  std::vector<std::tuple<std::string, int, int>> calls;
  // The returned callback captures this, so the Progress object must outlive the install and stay
  // where it is.
  InstallProgress fn() {
    return [this](const std::string& s, int i, int t) { calls.emplace_back(s, i, t); };
  }
};

TEST(WheelChoice, ExactMatchFirstElseTheLastUniversalArchive) {
  HttpTestServer server;
  auto release = [&](const std::string& version, std::vector<ojson> urls) {
    server.set("/pypi/pkg/" + version + "/json", {200, ojson{{"urls", urls}}.dump()});
  };
  auto wheel = [](const std::string& fn, ojson size = 10) {
    ojson e = {{"packagetype", "bdist_wheel"}, {"filename", fn}, {"url", "u/" + fn}};
    // A discarded JSON value stands for "leave the key out", which differs from an explicit null.
    // Releases 7 and 8 use the two forms, and both must give size 0.
    if (!size.is_discarded()) e["size"] = size;
    return e;
  };
  const ojson sdist = {{"packagetype", "sdist"}, {"filename", "pkg-1.tar.gz"}, {"url", "u/sd"}};
  // The source archive comes first in the list and must be passed over because of its package
  // type.
  release("1", {sdist, wheel("pkg-1-cp311-cp311-win_amd64.whl")});
  release("2", {wheel("pkg-2-py3-none-any.whl")});
  release("3", {wheel("pkg-3-py3-none-win_amd64.whl")});
  release("4", {wheel("pkg-4-cp310-cp310-win_amd64.whl")});
  // Two universal archives and no exact one: the later entry wins. In release 6 an exact match
  // sits between two universal ones and must win over the one that follows it.
  release("5", {wheel("pkg-5-py3-none-any.whl"), wheel("pkg-5-py3-none-win_amd64.whl")});
  release("6", {wheel("pkg-6-py3-none-any.whl"), wheel("pkg-6-cp311-cp311-win_amd64.whl"),
                wheel("pkg-6-py2.py3-none-any.whl")});
  release("7", {wheel("pkg-7-py3-none-any.whl", nullptr)});
  release("8", {wheel("pkg-8-py3-none-any.whl", ojson(ojson::value_t::discarded))});
  InstallOptions o;
  // The trailing slash must not double up in the request path; the request count below looks for
  // "/pypi/pkg/1/json" with single slashes.
  o.index_url = server.base() + "/";
  EXPECT_EQ(_wheel_url("pkg", "1", o), (ChosenArchive{"u/pkg-1-cp311-cp311-win_amd64.whl",
                                                      "pkg-1-cp311-cp311-win_amd64.whl", 10}));
  EXPECT_EQ(_wheel_url("pkg", "2", o).filename, "pkg-2-py3-none-any.whl");
  EXPECT_EQ(_wheel_url("pkg", "3", o).filename, "pkg-3-py3-none-win_amd64.whl");
  EXPECT_EQ(error_of([&] { _wheel_url("pkg", "4", o); }), "pkg 4 has no wheel for cp311/win_amd64");
  EXPECT_EQ(_wheel_url("pkg", "5", o).filename, "pkg-5-py3-none-win_amd64.whl");
  EXPECT_EQ(_wheel_url("pkg", "6", o).filename, "pkg-6-cp311-cp311-win_amd64.whl");
  EXPECT_EQ(_wheel_url("pkg", "7", o).size, 0);
  EXPECT_EQ(_wheel_url("pkg", "8", o).size, 0);
  EXPECT_EQ(server.count("/pypi/pkg/1/json"), 1u);
  EXPECT_THROW(_wheel_url("pkg", "404", o), NetworkError);
  // Valid JSON without the "urls" list is a bad value, whereas an unregistered version is a
  // network error.
  server.set("/pypi/bad/1/json", {200, "{\"nope\": 1}"});
  EXPECT_THROW(_wheel_url("bad", "1", o), ValueError);
}

TEST(Install, FetchesCheckedArchivesSideBySideThenStampsAndMovesIntoPlace) {
  Index ix;
  three_packages(ix);
  TempFolder tmp;
  const fs::path target = tmp / "RTMW";
  Progress progress;
  LogCapture log("edge.rtmw_install");
  install(target, progress.fn(), ix.options());

  EXPECT_EQ(read_file(target / "rtmlib" / "__init__.py"), "wrapper");
  EXPECT_EQ(read_file(target / "onnxruntime" / "capi" / "onnxruntime.dll"), "runtime");
  EXPECT_EQ(read_file(target / "shared.txt"), "from cudnn");  // a later archive overwrites
  EXPECT_FALSE(fs::exists(tmp / "RTMW.partial"));
  for (const auto& [fn, bytes] : ix.archives) EXPECT_FALSE(fs::exists(target / fn)) << fn;
  // The record of finished packages is sorted by name, while the stamp below lists them in
  // installation order.
  EXPECT_EQ(read_file(target / DONE),
            "[\"nvidia-cudnn-cu12==9.24.0.43\", \"onnxruntime-gpu==1.26.0\", "
            "\"rtmlib==0.0.16\"]");
  EXPECT_EQ(read_file(target / STAMP),
            "{\n \"packages\": [\n  \"rtmlib==0.0.16\",\n  \"onnxruntime-gpu==1.26.0\",\n  "
            "\"nvidia-cudnn-cu12==9.24.0.43\"\n ],\n \"python\": \"cp311\",\n \"platform\": "
            "\"win_amd64\"\n}");
  using Call = std::tuple<std::string, int, int>;
  // One call per package, with the step counted from 1.
  EXPECT_EQ(progress.calls, (std::vector<Call>{{"rtmlib 0.0.16", 1, 3},
                                               {"onnxruntime-gpu 1.26.0", 2, 3},
                                               {"nvidia-cudnn-cu12 9.24.0.43", 3, 3}}));
  EXPECT_EQ(log.count("info|RTMW install: rtmlib (0.0.16, 0 MB)"), 1u);
  EXPECT_EQ(log.count("info|RTMW install complete: " + target.string()), 1u);
}

TEST(Install, ResumesAfterADroppedConnectionWithoutAskingForFinishedPackagesAgain) {
  Index ix;
  three_packages(ix);
  TempFolder tmp;
  const fs::path target = tmp / "RTMW";
  const std::string second = "onnxruntime-gpu-1.26.0-cp311-cp311-win_amd64.whl";
  // The 40 cuts this transfer short while the index entry and the pin still describe the whole
  // archive.
  ix.serve_archive(second, {200, ix.archives[second], 40});
  Progress first;
  try {
    install(target, first.fn(), ix.options());
    FAIL() << "the cut transfer must fail";
  } catch (const NetworkError& e) {
    EXPECT_NE(std::string(e.what()).find(second), std::string::npos) << e.what();
  }
  const fs::path work = tmp / "RTMW.partial";
  EXPECT_FALSE(fs::exists(target));
  // The package finished before the failure is recorded, so the next run can skip it; the one that
  // broke off must not be. Nothing may show up under the final name yet.
  EXPECT_EQ(_done_set(work), std::set<std::string>{"rtmlib==0.0.16"});
  EXPECT_TRUE(fs::exists(work / "rtmlib" / "__init__.py"));
  // The second package was announced before its transfer broke, and the third was not reached.
  EXPECT_EQ(first.calls.size(), 2u);

  ix.serve_archive(second, {200, ix.archives[second]});
  Progress again;
  LogCapture log("edge.rtmw_install");
  install(target, again.fn(), ix.options());
  EXPECT_EQ(std::get<0>(again.calls.at(0)), "rtmlib (already downloaded)");
  // A skipped package still counts as a step, so progress runs to 3 of 3 on a resumed install.
  EXPECT_EQ(again.calls.size(), 3u);
  EXPECT_EQ(log.count("info|RTMW install: rtmlib==0.0.16 already unpacked, skipping"), 1u);
  // Still the one query from the first run, so resuming did not ask the index about the finished
  // package.
  EXPECT_EQ(ix.server.count("/pypi/rtmlib/0.0.16/json"), 1u);
  EXPECT_EQ(read_file(target / "onnxruntime" / "capi" / "onnxruntime.dll"), "runtime");
}

TEST(Install, GarbageRecordFetchesEverythingAgain) {
  Index ix;
  three_packages(ix);
  TempFolder tmp;
  // An unreadable record must count as an empty one: the install goes on, fetches each package and
  // leaves a valid record behind.
  write_file(tmp / "RTMW.partial" / DONE, "not json at all [");
  install(tmp / "RTMW", nullptr, ix.options());
  EXPECT_EQ(ix.server.count("/pypi/rtmlib/0.0.16/json"), 1u);
  EXPECT_EQ(_done_set(tmp / "RTMW").size(), 3u);
}

TEST(Install, AnExistingCompleteFolderIsAddedToAndComesBackUnderItsName) {
  Index ix;
  three_packages(ix);
  TempFolder tmp;
  const fs::path target = tmp / "RTMW";
  install(target, nullptr, ix.options());
  write_file(target / "user-note.txt", "kept");
  // The first run wrote this stamp. Removing it lets the check at the end prove that the second
  // run writes it again.
  fs::remove(target / STAMP);
  Progress progress;
  install(target, progress.fn(), ix.options());
  // All steps are reported although nothing is fetched: the record inside the folder survives the
  // move to the partial name and back.
  EXPECT_EQ(progress.calls.size(), 3u);
  EXPECT_EQ(std::get<0>(progress.calls[2]), "nvidia-cudnn-cu12 (already downloaded)");
  EXPECT_EQ(read_file(target / "user-note.txt"), "kept");
  EXPECT_TRUE(fs::exists(target / STAMP));
  EXPECT_FALSE(fs::exists(tmp / "RTMW.partial"));
  EXPECT_EQ(ix.server.count("/pypi/rtmlib/0.0.16/json"), 1u);
}

TEST(Install, WithBothFoldersTheTargetIsReplacedOnlyByTheFinalMove) {
  Index ix;
  three_packages(ix);
  TempFolder tmp;
  const fs::path target = tmp / "RTMW";
  write_file(target / "old.txt", "old");
  write_file(tmp / "RTMW.partial" / "new.txt", "new");
  bool target_seen_during_download = false;
  InstallProgress watch = [&](const std::string&, int, int) {
    // Each call overwrites the flag, so it ends up telling whether the old target still stood at
    // the last package.
    target_seen_during_download = fs::exists(target / "old.txt");
  };
  install(target, watch, ix.options());
  EXPECT_TRUE(target_seen_during_download);
  EXPECT_FALSE(fs::exists(target / "old.txt"));
  // The partial folder is the one that gets continued, so its files survive and those of the old
  // target go.
  EXPECT_EQ(read_file(target / "new.txt"), "new");
}

TEST(Install, ACorruptedArchiveIsRefusedByItsHashBeforeUnpacking) {
  Index ix;
  three_packages(ix);
  TempFolder tmp;
  const std::string first = "rtmlib-0.0.16-cp311-cp311-win_amd64.whl";
  std::string bytes = ix.archives[first];
  // Changes one byte in the middle and keeps the length, so the size still agrees with the index
  // and the hash has to catch it.
  bytes[bytes.size() / 2] ^= 0x5A;
  ix.serve_archive(first, {200, bytes});
  const std::string err = error_of([&] { install(tmp / "RTMW", nullptr, ix.options()); });
  EXPECT_NE(err.find(first + " has the SHA-256 "), std::string::npos) << err;
  EXPECT_NE(err.find(", not the pinned " + ix.packages[0].sha256 + "; refusing to unpack it"),
            std::string::npos)
      << err;
  const fs::path work = tmp / "RTMW.partial";
  EXPECT_FALSE(fs::exists(work / "rtmlib"));
  // The rejected download is deleted as well, so a later run cannot pick it up.
  EXPECT_FALSE(fs::exists(work / first));
  EXPECT_TRUE(_done_set(work).empty());
}

TEST(Install, ZipSlipArchiveIsRefusedWithNothingWritten) {
  Index ix;
  // The pin is computed from this very archive, so the hash check passes and the refusal has to
  // come from the member names. The harmless member comes first: had names been checked while
  // unpacking, ok.py would already be on disk.
  ix.add("rtmlib", "0.0.16", {{"rtmlib/ok.py", "fine"}, {"../outside.txt", "escaped"}});
  TempFolder tmp;
  // The extra level keeps the spot that "../outside.txt" would reach, next to the partial folder,
  // inside the temporary folder.
  const fs::path root = tmp / "deep";
  const std::string err = error_of([&] { install(root / "RTMW", nullptr, ix.options()); });
  EXPECT_EQ(err,
            "refusing to unpack rtmlib-0.0.16-cp311-cp311-win_amd64.whl: member "
            "'../outside.txt' leads outside the folder");
  EXPECT_FALSE(fs::exists(root / "outside.txt"));
  EXPECT_FALSE(fs::exists(root / "RTMW.partial" / "rtmlib" / "ok.py"));
  EXPECT_TRUE(_done_set(root / "RTMW.partial").empty());
}

TEST(ExtractArchive, RefusesEveryPathThatCouldLeaveTheFolder) {
  struct Case {
    Member bad;
    std::string why;
  };
  // Backslashes count as separators too, so both spellings are refused. In "a/../../evil" the
  // first ".." cancels "a" and the second one leaves the folder. The link has a harmless path and
  // is refused for its file type.
  const Case cases[] = {
      {{"/etc/evil", "x"}, "has an absolute path"},
      {{"\\evil", "x"}, "has an absolute path"},
      {{"C:/evil", "x"}, "has a drive letter"},
      {{"a/../../evil", "x"}, "leads outside the folder"},
      {{"a\\..\\..\\evil", "x"}, "leads outside the folder"},
      {{"pkg/link", "/etc/passwd", true}, "is a link"},
  };
  for (const Case& c : cases) {
    TempFolder tmp;
    const fs::path zip = tmp / "a.whl";
    // The good member precedes the bad one, so an empty output folder shows that all entries are
    // checked before the first write.
    make_zip(zip, {{"pkg/ok.txt", "ok"}, c.bad});
    const fs::path out = tmp / "out";
    fs::create_directories(out);
    const std::string err = error_of([&] { extract_archive(zip, out); });
    EXPECT_EQ(err, "refusing to unpack a.whl: member " + py_repr(c.bad.name) + " " + c.why);
    EXPECT_TRUE(fs::is_empty(out)) << c.bad.name;
  }
  TempFolder tmp;
  // "./" and doubled slashes are harmless and collapse to pkg/x.txt. The output folder does not
  // exist yet, so extraction has to create it.
  make_zip(tmp / "fine.whl", {{"./pkg//x.txt", "x"}, {"pkg/sub/", ""}});
  extract_archive(tmp / "fine.whl", tmp / "out");
  EXPECT_EQ(read_file(tmp / "out" / "pkg" / "x.txt"), "x");
  EXPECT_TRUE(fs::is_directory(tmp / "out" / "pkg" / "sub"));
  write_file(tmp / "junk.whl", "PK not really");
  EXPECT_THROW(extract_archive(tmp / "junk.whl", tmp / "out"), ValueError);
}

TEST(Install, AHeldFolderIsRetriedTenTimesThenFailsAndTheNextRunOnlyMoves) {
  Index ix;
  three_packages(ix);
  TempFolder tmp;
  const fs::path target = tmp / "RTMW";
  InstallOptions o = ix.options();
  std::vector<double> waits;
  int attempts = 0;
  o.sleep_s = [&](double s) { waits.push_back(s); };
  // There is no target folder yet, so the only rename in this run is the final move. It fails
  // every time, and the counter shows how often it was tried.
  o.rename = [&](const fs::path& from, const fs::path&) {
    ++attempts;
    throw fs::filesystem_error("rename", from,
                               std::make_error_code(std::errc::device_or_resource_busy));
  };
  const std::string err = error_of([&] { install(target, nullptr, o); });
  EXPECT_EQ(attempts, 10);
  // The wait grows by half a second per attempt, and the tenth failure is followed by one too,
  // 27.5 seconds in total.
  EXPECT_EQ(waits, (std::vector<double>{0.5, 1.0, 1.5, 2.0, 2.5, 3.0, 3.5, 4.0, 4.5, 5.0}));
  // Builds the expected text from an equal exception, since the wording of system errors depends
  // on the platform and the standard library.
  const std::string busy =
      fs::filesystem_error("rename", tmp / "RTMW.partial",
                           std::make_error_code(std::errc::device_or_resource_busy))
          .what();
  EXPECT_EQ(err, "downloaded everything but could not move it into place: " + busy +
                     ". Something is holding the folder open -- close any window showing it and "
                     "press Download RTMW again; nothing will be re-downloaded.");
  // The stamp is written before the move, so the partial folder is already complete and the next
  // run has nothing left but the rename.
  EXPECT_TRUE(fs::exists(tmp / "RTMW.partial" / STAMP));

  Progress progress;
  LogCapture log("edge.rtmw_install");
  install(target, progress.fn(), ix.options());
  EXPECT_EQ(progress.calls.size(), 3u);
  for (const auto& [step, i, total] : progress.calls)
    EXPECT_NE(step.find("(already downloaded)"), std::string::npos) << step;
  // The server's count covers both runs, so six requests mean that the second one made none.
  EXPECT_EQ(ix.server.requests().size(), 6u);  // three queries and three archives, once
  EXPECT_TRUE(fs::exists(target / STAMP));
}

TEST(Install, AHeldExistingFolderCannotBeOpenedToAddTo) {
  Index ix;
  three_packages(ix);
  TempFolder tmp;
  fs::create_directories(tmp / "RTMW");
  InstallOptions o = ix.options();
  // With a target but no partial folder, the first rename is the one that moves the existing
  // folder aside. It comes before any download, which is why no request may reach the server.
  o.rename = [](const fs::path& from, const fs::path&) {
    throw fs::filesystem_error("rename", from, std::make_error_code(std::errc::permission_denied));
  };
  const std::string denied =
      fs::filesystem_error("rename", tmp / "RTMW",
                           std::make_error_code(std::errc::permission_denied))
          .what();
  EXPECT_EQ(error_of([&] { install(tmp / "RTMW", nullptr, o); }),
            "could not open the existing RTMW folder to add to it (" + denied +
                "). Something has it open. Close Quillmote and any window showing that folder, "
                "start Quillmote again and press Download RTMW; nothing already downloaded is "
                "lost.");
  EXPECT_TRUE(ix.server.requests().empty());
}

TEST(Install, RefusesWithoutAnIndexOrAPinAndReportsAnUnreachableIndexAsIo) {
  TempFolder tmp;
  InstallOptions o;
  // A pin of the right length gets past the pin check, so the two installs with these packages
  // fail for other reasons: first the empty index address, then the refused connection.
  o.packages = {{"rtmlib", "0.0.16", std::string(64, 'a')}};
  EXPECT_EQ(error_of([&] { install(tmp / "RTMW", nullptr, o); }),
            "no package index is configured (rtmw.package_index_url is empty), so the GPU stack "
            "cannot be downloaded");
  o.index_url = "http://127.0.0.1:1";
  Progress progress;
  EXPECT_THROW(install(tmp / "RTMW", progress.fn(), o), FileError);
  // A package is announced only after the index has answered for it, so an unreachable index
  // leaves the progress empty.
  EXPECT_TRUE(progress.calls.empty());
  InstallOptions shipped;
  shipped.index_url = "http://127.0.0.1:1";
  // The index is unreachable here as well, yet the missing pin is what gets reported, so pins are
  // checked before the first request.
  EXPECT_EQ(error_of([&] { install(tmp / "RTMW", nullptr, shipped); }),
            "rtmlib 0.0.16 has no pinned SHA-256, so its archive cannot be checked; refusing to "
            "install it");
  EXPECT_EQ(PACKAGES.size(), 10u);
  EXPECT_EQ(InstallOptions::from_section(ojson{{"package_index_url", "http://x"}}).index_url,
            "http://x");
}

TEST(LibrariesPresent, NeedsBothTheWrapperAndTheRuntime) {
  gpu_testing::ScriptedGpu gpu;
  EXPECT_TRUE(libraries_present(gpu.runtime));
  gpu.loader->runtime_error = std::make_exception_ptr(ModuleNotFoundError("none"));
  EXPECT_FALSE(libraries_present(gpu.runtime));
  // Clears the first error so that the next check fails because of the wrapper alone.
  gpu.loader->runtime_error = nullptr;
  gpu.loader->wrapper_error = std::make_exception_ptr(ModuleNotFoundError("none"));
  EXPECT_FALSE(libraries_present(gpu.runtime));
  EXPECT_FALSE(libraries_present(gpu_runtime()));
}

TEST(HttpFetch, HostOfAnAddress) {
  // The port is dropped, and so are the user part and the brackets around an IPv6 address in the
  // next case.
  EXPECT_EQ(url_host("https://index.example:8443/simple"), "index.example");
  EXPECT_EQ(url_host("http://user@[::1]:80/x"), "::1");
  EXPECT_EQ(url_host("http://host"), "host");
}

}  // namespace
}  // namespace edge
