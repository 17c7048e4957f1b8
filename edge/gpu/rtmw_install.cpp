/*
 * Downloads a list of pinned wheels from a package index and unpacks them into one folder that
 * then replaces the target as a whole. install drives the run: for each package _wheel_url picks
 * an archive, its hash is compared with the pin, extract_archive unpacks it and the DONE record is
 * rewritten. The work happens in a sibling folder ending in .partial, and _done_set reads the
 * record back so that a later run skips what is already unpacked. The stamp is written after the
 * last package and before the swap. A failed download, hash check or unpacking ends the run with
 * an exception and leaves the partial folder for the next one.
 */
#include "edge/gpu/rtmw_install.h"

#include <zip.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>
#include <system_error>
#include <thread>

#include "edge/core/errors.h"
#include "edge/core/logging.h"
#include "edge/core/settings_reader.h"
#include "edge/core/text.h"
#include "edge/core/utf8_path.h"
#include "edge/gpu/http_fetch.h"

namespace edge {

namespace fs = std::filesystem;

// The archive hashes are not pinned yet: each must be taken from the release
// that was measured and entered here before the stack can be installed.
const std::vector<PinnedPackage> PACKAGES = {
    {"rtmlib", "0.0.16", ""},
    {"tqdm", "4.70.0", ""},
    {"colorama", "0.4.6", ""},
    {"onnxruntime-gpu", "1.26.0", ""},
    {"nvidia-cuda-runtime-cu12", "12.9.79", ""},
    {"nvidia-cudnn-cu12", "9.24.0.43", ""},
    {"nvidia-cublas-cu12", "12.9.2.10", ""},
    {"nvidia-cufft-cu12", "11.4.1.4", ""},
    {"nvidia-cuda-nvrtc-cu12", "12.9.86", ""},
    {"nvidia-nvjitlink-cu12", "12.9.86", ""},
};

namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto log = get_logger("edge.rtmw_install");
  return log;
}

bool contains(const std::string& s, const std::string& part) {
  return s.find(part) != std::string::npos;
}

// Checks first so that a malformed index answer fails with the name of the missing key.
const ojson& field(const ojson& entry, const char* key) {
  if (!entry.is_object() || !entry.contains(key)) {
    throw ValueError(std::string("package index entry has no \"") + key + "\"");
  }
  return entry.at(key);
}

std::string text_field(const ojson& entry, const char* key) {
  const ojson& v = field(entry, key);
  if (!v.is_string()) throw ValueError(std::string("package index \"") + key + "\" is not text");
  return v.get<std::string>();
}

// Writes a whole file through <file>.tmp and a rename.
void write_whole(const fs::path& path, const std::string& text) {
  // The temporary file sits beside the final one, so the rename stays on one volume and a
  // half-written text never carries the final name.
  const fs::path tmp = path.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    // Closing before the test flushes the buffer, so a write that fails only at the flush is
    // noticed too.
    out.close();
    if (!out) {
      throw FileError("could not write " + tmp.string(),
                      std::error_code(errno, std::generic_category()), tmp.string());
    }
  }
  std::error_code ec;
  fs::rename(tmp, path, ec);
  if (ec) throw FileError("could not write " + path.string() + ": " + ec.message(), ec);
}

// The archive is opened for reading, so there are no changes to save and zip_discard is enough to
// release it.
struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// The member's path inside the folder, or a refusal naming why.
fs::path member_path(const std::string& name, const std::string& archive) {
  // Never returns: each call throws, so the checks below need no else branch.
  auto refuse = [&](const std::string& why) {
    throw ValueError("refusing to unpack " + archive + ": member " + py_repr(name) + " " + why);
  };
  if (name.empty()) refuse("has no name");
  if (name.front() == '/' || name.front() == '\\') refuse("has an absolute path");
  if (name.size() >= 2 && name[1] == ':') refuse("has a drive letter");
  fs::path rel;
  std::string part;
  // Splits on both kinds of slash and drops empty and "." parts, so "pkg//./sub/" becomes pkg/sub.
  // A ".." part is refused wherever it stands, even where a later part would lead back inside. The
  // `<=` lets a trailing slash yield one last empty part, which ends the loop.
  for (std::size_t start = 0; start <= name.size();) {
    const std::size_t end = name.find_first_of("/\\", start);
    part = name.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (part == "..") refuse("leads outside the folder");
    if (!part.empty() && part != ".") rel /= part;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  // Catches names such as "./", which are not empty but leave no part behind.
  if (rel.empty()) refuse("has no name");
  return rel;
}

bool is_link(zip_t* z, zip_uint64_t index) {
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(z, index, 0, &opsys, &attributes) != 0) return false;
  if (opsys != ZIP_OPSYS_UNIX) return false;
  // Archives made on Unix keep the file mode in the upper 16 bits; within the type mask 0170000
  // the value 0120000 marks a symbolic link, so mode 0120777 is one and 0100644 is not.
  const unsigned mode = attributes >> 16;
  return (mode & 0170000u) == 0120000u;
}

std::string zip_failure(zip_t* z) { return zip_error_strerror(zip_get_error(z)); }

}  // namespace

// Takes only the index address from the settings; the other options keep their defaults.
InstallOptions InstallOptions::from_section(const ojson& rtmw) {
  InstallOptions o;
  o.index_url = SettingsReader(rtmw, "rtmw").text("package_index_url");
  return o;
}

ChosenArchive _wheel_url(const std::string& name, const std::string& version,
                         const InstallOptions& options) {
  if (options.index_url.empty()) {
    throw RuntimeError(
        "no package index is configured (rtmw.package_index_url is empty), so the GPU stack "
        "cannot be downloaded");
  }
  // Trailing slashes are dropped so that the query path does not start with a double slash.
  std::string base = options.index_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  const std::string query = base + "/pypi/" + name + "/" + version + "/json";
  const ojson answer = parse_json(http_get(query, options.index_timeout), query);
  if (!answer.is_object() || !answer.contains("urls") || !answer.at("urls").is_array()) {
    throw ValueError("package index answer for " + name + " " + version + " has no \"urls\"");
  }
  // A wheel carrying both the runtime and the platform tag is returned at once. Otherwise the
  // fallback is a pure Python wheel or a platform wheel without a "cp3" tag, and since each match
  // overwrites the one before, the last listed wins.
  std::optional<ChosenArchive> fallback;
  for (const ojson& entry : answer.at("urls")) {
    if (text_field(entry, "packagetype") != "bdist_wheel") continue;
    const std::string fn = text_field(entry, "filename");
    const std::string url = text_field(entry, "url");
    // The size serves the log line in install; when absent or not a number it stays 0 and does not
    // stop the choice.
    long long size = 0;
    if (entry.contains("size") && entry.at("size").is_number())
      size = entry.at("size").get<long long>();
    if (contains(fn, RUNTIME_TAG) && contains(fn, PLATFORM_TAG)) return {url, fn, size};
    if (contains(fn, "py3-none-any") || (contains(fn, PLATFORM_TAG) && !contains(fn, "cp3")))
      fallback = ChosenArchive{url, fn, size};
  }
  if (fallback) return *fallback;
  throw RuntimeError(name + " " + version + " has no wheel for " + RUNTIME_TAG + "/" +
                     PLATFORM_TAG);
}

// A missing, unreadable or malformed record counts as nothing done, which costs a repeated
// download but not the run. Entries that are not strings are skipped.
std::set<std::string> _done_set(const fs::path& work) {
  std::set<std::string> done;
  try {
    std::ifstream in(work / DONE, std::ios::binary);
    if (!in) return done;
    std::ostringstream text;
    text << in.rdbuf();
    const ojson record = parse_json(text.str(), DONE);
    if (!record.is_array()) return done;
    for (const ojson& key : record)
      if (key.is_string()) done.insert(key.get<std::string>());
  } catch (const std::exception&) {
    // Drops keys gathered before the failure, so the answer is the whole record or nothing.
    done.clear();
  }
  return done;
}

// Works in two passes: the first checks every member's name and type, the second writes. A refused
// member therefore stops the archive before any of it reaches the folder.
void extract_archive(const fs::path& archive, const fs::path& folder) {
  int err = 0;
  std::unique_ptr<zip_t, ZipCloser> z(zip_open(utf8_path(archive).c_str(), ZIP_RDONLY, &err));
  if (!z) {
    // There is no archive handle to ask after a failed open, so the message is built from the
    // returned code, and the error object must be released with zip_error_fini.
    zip_error_t ze;
    zip_error_init_with_code(&ze, err);
    const std::string why = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    throw ValueError("could not read the archive " + archive.filename().string() + ": " + why);
  }
  const zip_int64_t count = zip_get_num_entries(z.get(), 0);
  struct Member {
    zip_uint64_t index;
    fs::path rel;
    bool directory;
  };
  std::vector<Member> members;
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    // Reads the name as stored, without conversion to another encoding.
    const char* raw = zip_get_name(z.get(), index, ZIP_FL_ENC_RAW);
    if (!raw) throw ValueError("could not read the archive: " + zip_failure(z.get()));
    const std::string name = raw;
    const fs::path rel = member_path(name, archive.filename().string());
    if (is_link(z.get(), index)) {
      throw ValueError("refusing to unpack " + archive.filename().string() + ": member " +
                       py_repr(name) + " is a link");
    }
    // back() is valid here because member_path has already refused an empty name.
    const bool directory = name.back() == '/' || name.back() == '\\';
    members.push_back({index, rel, directory});
  }
  std::vector<char> buf(1 << 20);
  for (const Member& m : members) {
    const fs::path dest = folder / m.rel;
    std::error_code ec;
    // Parent folders are made for files as well, since an archive need not list its directories as
    // members.
    fs::create_directories(m.directory ? dest : dest.parent_path(), ec);
    if (ec) throw FileError("could not make " + dest.string() + ": " + ec.message(), ec);
    if (m.directory) continue;
    std::unique_ptr<zip_file_t, ZipFileCloser> in(zip_fopen_index(z.get(), m.index, 0));
    if (!in) throw ValueError("could not read " + m.rel.string() + ": " + zip_failure(z.get()));
    // Truncates a file that already exists, so unpacking the same archive again over an unfinished
    // attempt works.
    std::ofstream out(dest, std::ios::binary | std::ios::trunc);
    if (!out) {
      throw FileError("could not write " + dest.string(),
                      std::error_code(errno, std::generic_category()), dest.string());
    }
    while (true) {
      // A negative count is a read error and 0 is the end of the member, so the two must be told
      // apart before writing.
      const zip_int64_t n = zip_fread(in.get(), buf.data(), buf.size());
      if (n < 0) {
        throw ValueError("could not read " + m.rel.string() + ": " +
                         zip_error_strerror(zip_file_get_error(in.get())));
      }
      if (n == 0) break;
      out.write(buf.data(), n);
    }
    out.close();
    if (!out) {
      throw FileError("could not write " + dest.string(),
                      std::error_code(errno, std::generic_category()), dest.string());
    }
  }
}

void install(const fs::path& target, const InstallProgress& progress,
             const InstallOptions& options) {
  // The caller may replace the file operations and the wait. The defaults use the throwing
  // overloads, because the catch blocks below depend on exceptions.
  const auto rename = options.rename ? options.rename : [](const fs::path& a, const fs::path& b) {
    fs::rename(a, b);
  };
  const auto remove_all =
      options.remove_all ? options.remove_all : [](const fs::path& p) { fs::remove_all(p); };
  const auto sleep_s = options.sleep_s ? options.sleep_s : [](double s) {
    std::this_thread::sleep_for(std::chrono::duration<double>(s));
  };

  // A sibling of the target, so the final move is a rename within one parent folder.
  const fs::path work = target.parent_path() / (target.filename().string() + ".partial");
  std::error_code ec;
  // An existing installation becomes the work folder, bringing its DONE record along, so only
  // packages missing from the record are fetched. If a partial folder is already there, it is
  // continued instead and the target stays in place until the swap.
  if (fs::is_directory(target, ec) && !fs::exists(work, ec)) {
    try {
      rename(target, work);
    } catch (const std::filesystem::filesystem_error& e) {
      throw FileError(std::string("could not open the existing RTMW folder to add to it (") +
                      e.what() +
                      "). Something has it open. Close Quillmote and any window showing that "
                      "folder, start Quillmote again and press Download RTMW; nothing already "
                      "downloaded is lost.");
    } catch (const FileError& e) {
      throw FileError(std::string("could not open the existing RTMW folder to add to it (") +
                      e.what() +
                      "). Something has it open. Close Quillmote and any window showing that "
                      "folder, start Quillmote again and press Download RTMW; nothing already "
                      "downloaded is lost.");
    }
  }
  fs::create_directories(work, ec);
  if (ec) throw FileError("could not make " + work.string() + ": " + ec.message(), ec);

  std::set<std::string> done = _done_set(work);
  const int total = static_cast<int>(options.packages.size());
  for (int i = 1; i <= total; ++i) {
    const PinnedPackage& pkg = options.packages[static_cast<std::size_t>(i - 1)];
    const std::string key = pkg.key();
    if (done.count(key)) {
      logger()->info("RTMW install: {} already unpacked, skipping", key);
      // Skipped packages still report progress, so the count runs through to the total.
      if (progress) progress(pkg.name + " (already downloaded)", i, total);
      continue;
    }
    // A SHA-256 written in hex has 64 characters; any other length stops the run before the index
    // is asked about this package.
    if (pkg.sha256.size() != 64) {
      throw RuntimeError(pkg.name + " " + pkg.version +
                         " has no pinned SHA-256, so its archive cannot be checked; refusing to "
                         "install it");
    }
    const ChosenArchive archive = _wheel_url(pkg.name, pkg.version, options);
    if (progress) progress(pkg.name + " " + pkg.version, i, total);
    logger()->info("RTMW install: {} ({}, {} MB)", pkg.name, pkg.version,
                   fixed(static_cast<double>(archive.size) / 1e6, 0));
    // Keeps only the last path component of the name given by the index, so the archive lands
    // directly in the work folder.
    const fs::path file = work / fs::path(archive.filename).filename();
    if (file.filename().empty() || file.filename() == "." || file.filename() == "..")
      throw ValueError("package index gives no usable file name for " + key);
    http_download(archive.url, file, options.archive_timeout, options.chunk_bytes);
    const std::string got = file_sha256(file);
    // The comparison is exact text, so a pin must use the same letter case as file_sha256 returns.
    if (got != pkg.sha256) {
      // The mismatching archive is deleted before the throw; a failure to delete it is ignored, so
      // the hash message is the one reported.
      fs::remove(file, ec);
      throw ValueError(archive.filename + " has the SHA-256 " + got + ", not the pinned " +
                       pkg.sha256 + "; refusing to unpack it");
    }
    extract_archive(file, work);
    fs::remove(file, ec);
    // Recorded only after unpacking has succeeded, and written after each package. An interruption
    // in between means that package is downloaded and unpacked again, while those recorded earlier
    // are kept.
    done.insert(key);
    ojson record = ojson::array();
    for (const std::string& k : done) record.push_back(k);
    write_whole(work / DONE, dump_wire(record));
  }

  // Written into the work folder, so the stamp arrives at the target together with the packages it
  // lists, in the order of the options.
  ojson stamp = ojson::object();
  stamp["packages"] = ojson::array();
  for (const PinnedPackage& p : options.packages) stamp["packages"].push_back(p.key());
  stamp["python"] = RUNTIME_TAG;
  stamp["platform"] = PLATFORM_TAG;
  write_whole(work / STAMP, stamp.dump(1, ' ', true));

  std::string last_failure;
  bool moved = false;
  // Waits 0.5 s after the first failure, 1 s after the second and so on up to 5 s, 27.5 s in all
  // if the ten attempts fail, which gives another program time to let go of the folder.
  for (int attempt = 1; attempt <= 10 && !moved; ++attempt) {
    try {
      // The old target has to go first, as a folder cannot be renamed onto one that still has
      // content. If only the rename fails, the next attempt finds no target and goes straight to
      // it.
      if (fs::exists(target)) remove_all(target);
      rename(work, target);
      moved = true;
    } catch (const std::filesystem::filesystem_error& e) {
      last_failure = e.what();
    } catch (const FileError& e) {
      last_failure = e.what();
    }
    if (!moved) sleep_s(0.5 * attempt);
  }
  // The work folder and its record remain, so the next run skips each package and comes back to
  // this move.
  if (!moved) {
    throw FileError("downloaded everything but could not move it into place: " + last_failure +
                    ". Something is holding the folder open -- close any window showing it and "
                    "press Download RTMW again; nothing will be re-downloaded.");
  }
  logger()->info("RTMW install complete: {}", target.string());
}

// Answers by really loading the wrapper and then the runtime, not by looking for files, so a
// library that is present but fails to load gives false. On success both have been loaded into the
// runtime passed in.
bool libraries_present(GpuRuntime& runtime) {
  try {
    runtime.load_wrapper();
    runtime.load_runtime();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace edge
