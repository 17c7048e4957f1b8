// What the program's static trees give away: of data/ only the folders
// named for serving, each file by one spelling of its path, and symbolic
// links in the customer folders only where they stay inside their folder.
#include <gtest/gtest.h>

#include "tests/edge/server/server_fixture.h"

namespace edge::testing {
namespace {

using web::testing::HttpClient;

// The spellings of one path that a tree must not take for the path itself
// (`path` starts with "/" and names a file): doubled and "." segments, a
// slash after the name, encoded slashes.
std::vector<std::string> spellings(const std::string& path) {
  std::size_t cut = path.find('/', 1);
  std::string head = path.substr(0, cut), tail = path.substr(cut);
  std::string encoded = path;
  for (std::size_t i = 1; (i = encoded.find('/', i)) != std::string::npos; i += 3) {
    encoded.replace(i, 1, "%2f");
  }
  std::string upper = encoded;
  for (std::size_t i = 0; (i = upper.find("%2f", i)) != std::string::npos; ++i) upper[i + 2] = 'F';
  return {path,
          head + "/" + tail,
          head + "/." + tail,
          path + "/",
          path + "%2f",
          path + "%2F/",
          encoded,
          upper,
          "/" + path};
}

TEST(DataTree, ServesOnlyTheNamedFoldersAndNoOtherSpelling) {
  ServerUnderTest s;
  const fs::path data = s.dir / "data";
  const std::vector<std::string> secrets = {
      "/data/config/file.key",
      "/data/config/edge_settings.json",
      "/data/logs/edge_server.log",
      "/data/logs/startup_error.log",
      "/data/dashboard_profile/Default/Cookies",
      "/data/dashboard_profile/Default/Login Data",
      "/data/dashboard_profile/Default/History",
      "/data/content_profile/Default/Cookies",
      "/data/shell_cache/dashboard_profile/Cookies",
      "/data/note.txt",
  };
  s.start();
  // The program's own files stay as it made them; the others are planted.
  for (const auto& path : secrets) {
    if (!fs::exists(s.dir / path.substr(1))) write_file(s.dir / path.substr(1), "secret " + path);
  }
  write_file(data / "ui-tests" / "sample" / "index.html", "<p>sample</p>");
  HttpClient c(s.port());
  auto url = [](std::string path) {
    for (std::size_t i = 0; (i = path.find(' ', i)) != std::string::npos;)
      path.replace(i, 1, "%20");
    return path;
  };
  for (const auto& path : secrets) {
    for (const auto& target : spellings(url(path))) {
      auto r = c.get(target);
      EXPECT_EQ(r.status, 404) << target;
      EXPECT_EQ(r.body, "404: Not Found") << target;
    }
  }
  // The served folder answers its files, and only by their own path.
  EXPECT_EQ(c.get("/data/ui-tests/sample/index.html").body, "<p>sample</p>");
  for (const auto& target : spellings("/data/ui-tests/sample/index.html")) {
    if (target == "/data/ui-tests/sample/index.html") continue;
    EXPECT_EQ(c.get(target).status, 404) << target;
  }
  for (const char* target :
       {"/data/ui-tests/../config/file.key", "/data/ui-tests/%2e%2e/config/file.key",
        "/data/ui-tests/..%2fconfig/file.key", "/data/", "/data"}) {
    auto r = c.get(target);
    EXPECT_EQ(r.status, 404) << target;
    EXPECT_EQ(r.body.find("secret"), std::string::npos) << target;
  }
}

TEST(DataTree, PagesOfUiHaveOneSpelling) {
  ServerUnderTest s;
  write_file(s.dir / "ui" / "login.html", "<p>login</p>");
  s.start();
  HttpClient c(s.port());
  EXPECT_EQ(c.get("/ui/login.html").body, "<p>login</p>");
  EXPECT_EQ(c.get("/ui/css/kiosk.css").body, "body{}");
  for (const std::string page : {"/ui/login.html", "/ui/css/kiosk.css"}) {
    for (const auto& target : spellings(page)) {
      if (target == page) continue;
      EXPECT_EQ(c.get(target).status, 404) << target;
    }
  }
  // A folder keeps its listing with or without the slash.
  EXPECT_EQ(c.get("/ui/css/").status, 200);
}

TEST(DataTree, CustomerFolderLinksStayInsideTheirFolder) {
  ServerUnderTest s;
  const fs::path content = s.paths.user_content;
  const fs::path intro = s.paths.user_intro;
  fs::create_directories(content / "show");
  fs::create_directories(intro);
  write_file(content / "show" / "index.html", "<p>show</p>");
  write_file(intro / "a.mp4", "movie");
  write_file(s.dir / "outside.txt", "secret outside");
  // Links that leave the folder: to the system, to the key, to a folder
  // beside the tree, and a relative one that climbs out.
  fs::create_symlink("/etc/passwd", content / "passwd");
  fs::create_symlink(s.dir / "data" / "config" / "file.key", content / "key");
  fs::create_symlink(s.dir / "data" / "config", content / "config");
  fs::create_symlink("../../outside.txt", content / "up.txt");
  fs::create_symlink(s.dir / "data" / "config" / "file.key", intro / "key.mp4");
  // Links that stay inside it.
  fs::create_symlink(content / "show", content / "alias");
  fs::create_symlink("show/index.html", content / "start.html");
  fs::create_symlink(intro / "a.mp4", intro / "b.mp4");
  s.start();
  if (!fs::exists(s.dir / "data" / "config" / "file.key")) {
    write_file(s.dir / "data" / "config" / "file.key", "secret key");
  }
  HttpClient c(s.port());
  for (const char* target :
       {"/user/Content/passwd", "/user/Content/key", "/user/Content/config/file.key",
        "/user/Content/up.txt", "/user/Intro%20Videos/key.mp4"}) {
    auto r = c.get(target);
    EXPECT_EQ(r.status, 404) << target;
    EXPECT_EQ(r.body, "404: Not Found") << target;
  }
  EXPECT_EQ(c.get("/user/Content/alias/index.html").body, "<p>show</p>");
  EXPECT_EQ(c.get("/user/Content/start.html").body, "<p>show</p>");
  EXPECT_EQ(c.get("/user/Intro%20Videos/b.mp4").body, "movie");
}

}  // namespace
}  // namespace edge::testing
