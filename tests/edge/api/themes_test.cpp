// Theme packages: the shipped ones load, every broken package is refused with
// its kind and text, names that would leave the package are refused, and the
// four theme routes answer over HTTP.
#include "edge/api/themes.h"

#include <gtest/gtest.h>

#include "tests/edge/api/api_fixture.h"

namespace edge {
namespace {

namespace fs = std::filesystem;
using testing::json_of;
using testing::keys_of;
using testing::read_file;
using testing::write_file;

// Builds the smallest token set the loader accepts: schema 1 and six blocks with exactly the
// required keys. The keys come from the loader's own sets, so a key added there is covered here
// without a change. The value "v" is enough for all of them, because the loader checks which keys
// exist and not what they hold.
ojson full_tokens() {
  ojson t = ojson::object();
  t["schema"] = 1;
  const std::vector<std::pair<std::string, const std::set<std::string>*>> blocks = {
      {"ui", &THEME_UI_KEYS},           {"cursor", &THEME_CURSOR_KEYS},
      {"typography", &THEME_TYPO_KEYS}, {"radius", &THEME_RADIUS_KEYS},
      {"spacing", &THEME_SPACING_KEYS}, {"effects", &THEME_EFFECT_KEYS}};
  for (const auto& [name, keys] : blocks) {
    ojson b = ojson::object();
    for (const std::string& k : *keys) b[k] = "v";
    t[name] = b;
  }
  return t;
}

// A valid descriptor without assets. "extra" is a key the loader does not know and is expected to
// pass through. Tests copy this and break one thing at a time.
ojson descriptor() {
  return ojson{{"schema", 1},    {"name", "Classic"},       {"description", "The classic look"},
               {"version", "2"}, {"tokens", "tokens.json"}, {"extra", {{"a", 1}}}};
}

class ThemeTest : public ::testing::Test {
 protected:
  testing::TempFolder dir;
  // Assets may have at most 1000 bytes here, so a file of 1001 is enough to go over the limit.
  // `dir` must be declared first, since the path is taken from it.
  ThemeOptions options{dir.path() / "themes", 1000};

  // `tokens_file` only decides where the tokens are written. The descriptor is not adjusted, so
  // its "tokens" entry has to name the same file unless a mismatch is wanted.
  void write_package(const std::string& id, const ojson& desc, const ojson& tokens,
                     const std::string& tokens_file = "tokens.json") {
    write_file(options.root / id / "package.json", dump_file_text(desc));
    write_file(options.root / id / tokens_file, dump_file_text(tokens));
  }
  // The refusal of loading `id`: "not found: ..." or "invalid: ...".
  std::string refusal(const ojson& id) {
    try {
      load_theme_package(id, options);
      return "(loaded)";
    } catch (const ThemeNotFound& e) {
      return std::string("not found: ") + e.what();
    } catch (const ThemeInvalid& e) {
      return std::string("invalid: ") + e.what();
    }
  }
};

TEST_F(ThemeTest, ShippedPackagesLoadWithTheirAssets) {
  const fs::path shipped = fs::path(QM_SOURCE_DIR) / "defaults" / "Themes";
  std::vector<std::string> ids;
  for (const auto& e : fs::directory_iterator(shipped)) ids.push_back(e.path().filename().string());
  ASSERT_GE(ids.size(), 2u);
  // The shipped assets are real files, so the limit is 8 MiB here instead of the 1000 bytes of the
  // fixture.
  ThemeOptions shipped_options{shipped, 8388608};
  for (const std::string& id : ids) {
    LoadedTheme t = load_theme_package(ojson(id), shipped_options);
    EXPECT_EQ(keys_of(t.package)[0], "schema") << id;
    // The descriptor's "tokens" entry is only the name of a file. The loaded content is returned
    // as a part of its own, and the entry is dropped.
    EXPECT_FALSE(t.package.contains("tokens")) << id;
    EXPECT_EQ(t.tokens["schema"], 1) << id;
    for (const auto& item : t.assets["images"].items()) {
      const std::string url = item.value().get<std::string>();
      const std::string prefix = "/api/themes/" + id + "/images/";
      // An assertion and not an expectation, because the next line cuts the prefix off and would
      // look for a meaningless file name without it.
      ASSERT_EQ(url.rfind(prefix, 0), 0u) << url;
      EXPECT_TRUE(fs::is_regular_file(shipped / id / "images" / url.substr(prefix.size())));
    }
  }
  EXPECT_NE(std::find(ids.begin(), ids.end(), "default"), ids.end())
      << "the shipped settings name the theme 'default'";
}

TEST_F(ThemeTest, ARecordOfThreeParts) {
  ojson desc = descriptor();
  // One font with a key the loader does not know, and two images whose order is not alphabetical,
  // so that dropped keys and kept order both show in the result.
  desc["assets"] = {
      {"fonts", {{{"family", "Inter"}, {"file", "inter.woff2"}, {"weight", 400}, {"x", 1}}}},
      {"images", {{"logo", "logo.png"}, {"bg", "back.jpg"}}}};
  write_package("classic", desc, full_tokens());
  // The loader looks at an asset's name, place and size and not at its content, so a few letters
  // are enough as a font or an image.
  write_file(options.root / "classic/fonts/inter.woff2", "font");
  write_file(options.root / "classic/images/logo.png", "png");
  write_file(options.root / "classic/images/back.jpg", "jpg");
  LoadedTheme t = load_theme_package(ojson("classic"), options);
  // "tokens" and "assets" are gone because they are returned as separate parts, while the unknown
  // "extra" stays.
  EXPECT_EQ(keys_of(t.package),
            (std::vector<std::string>{"schema", "name", "description", "version", "extra"}));
  EXPECT_EQ(t.tokens, full_tokens());
  // File names have become the addresses under which the asset route serves them. The font's
  // unknown "x" is dropped, unlike unknown keys of the descriptor, and "logo" still comes before
  // "bg".
  EXPECT_EQ(dump_wire(t.assets),
            R"({"fonts": [{"family": "Inter", "url": "/api/themes/classic/fonts/inter.woff2", )"
            R"("weight": 400}], "images": {"logo": "/api/themes/classic/images/logo.png", )"
            R"("bg": "/api/themes/classic/images/back.jpg"}})");
  // Null, an empty object, false and empty text all count as no assets, and the result still has
  // both members, each empty.
  for (const ojson& empty : {ojson(nullptr), ojson::object(), ojson(false), ojson("")}) {
    desc["assets"] = empty;
    write_package("classic", desc, full_tokens());
    EXPECT_EQ(dump_wire(load_theme_package(ojson("classic"), options).assets),
              R"({"fonts": [], "images": {}})");
  }
  desc = descriptor();
  // The schema is compared as a number, so 1.0 passes as 1. The text "1" does not, as the table
  // below shows.
  desc["schema"] = 1.0;
  write_package("classic", desc, full_tokens());
  EXPECT_EQ(refusal(ojson("classic")), "(loaded)");
}

TEST_F(ThemeTest, BrokenPackagesAreRefusedWithTheirTexts) {
  struct Case {
    std::string what;
    // Gets a valid descriptor and valid tokens and damages them before they are written, so the
    // damage is the only reason for the refusal.
    std::function<void(ojson& desc, ojson& tokens)> change;
    std::string expected;
  };
  // Values appear in the messages the way Python prints them: None, False, 2.0, ['a', 2]. Text
  // given as schema is shown without quotes, so "1" reads as "got 1" although 1 is what is
  // required.
  const Case cases[] = {
      {"no schema", [](ojson& d, ojson&) { d.erase("schema"); },
       "invalid: classic/package.json: schema must be 1, got None"},
      {"schema text", [](ojson& d, ojson&) { d["schema"] = "1"; },
       "invalid: classic/package.json: schema must be 1, got 1"},
      {"schema 2.0", [](ojson& d, ojson&) { d["schema"] = 2.0; },
       "invalid: classic/package.json: schema must be 1, got 2.0"},
      {"schema false", [](ojson& d, ojson&) { d["schema"] = false; },
       "invalid: classic/package.json: schema must be 1, got False"},
      {"schema list",
       [](ojson& d, ojson&) {
         d["schema"] = ojson::array({"a", 2});
       },
       "invalid: classic/package.json: schema must be 1, got ['a', 2]"},
      {"no name nor description",
       [](ojson& d, ojson&) {
         // Two keys are missing but only "name" is reported: the check stops at the first one.
         d.erase("name");
         d.erase("description");
       },
       "invalid: classic/package.json: missing required key 'name'"},
      {"no tokens key", [](ojson& d, ojson&) { d.erase("tokens"); },
       "invalid: classic/package.json: missing required key 'tokens'"},
      {"empty tokens path", [](ojson& d, ojson&) { d["tokens"] = ""; },
       "not found: theme tokens file not found: classic/"},
      {"tokens file missing", [](ojson& d, ojson&) { d["tokens"] = "nope.json"; },
       "not found: theme tokens file not found: classic/nope.json"},
      {"tokens path climbs out", [](ojson& d, ojson&) { d["tokens"] = "../other/tokens.json"; },
       "invalid: classic/package.json: tokens must be a relative path inside the package, got "
       "'../other/tokens.json'"},
      {"tokens path absolute", [](ojson& d, ojson&) { d["tokens"] = "/etc/passwd"; },
       "invalid: classic/package.json: tokens must be a relative path inside the package, got "
       "'/etc/passwd'"},
      {"tokens schema", [](ojson&, ojson& t) { t["schema"] = 3; },
       "invalid: classic/tokens.json: schema must be 1, got 3"},
      {"missing block and an extra one",
       [](ojson&, ojson& t) {
         // When a block is missing and another is unknown, the missing one is reported and the
         // unknown one is not mentioned.
         t.erase("effects");
         t["extra"] = 1;
       },
       "invalid: classic/tokens.json: missing token blocks: ['effects']"},
      {"extra block", [](ojson&, ojson& t) { t["glow"] = {}; },
       "invalid: classic/tokens.json: unknown token blocks: ['glow']"},
      {"ui as a list", [](ojson&, ojson& t) { t["ui"] = ojson::array(); },
       "invalid: classic/tokens.json ui: expected object, got list"},
      {"radius as null", [](ojson&, ojson& t) { t["radius"] = nullptr; },
       "invalid: classic/tokens.json radius: expected object, got NoneType"},
      {"ui without bg", [](ojson&, ojson& t) { t["ui"].erase("bg"); },
       "invalid: classic/tokens.json ui: missing keys: ['bg']"},
      {"cursor with glow", [](ojson&, ojson& t) { t["cursor"]["glow"] = 1; },
       "invalid: classic/tokens.json cursor: unknown keys: ['glow']"},
      {"missing and extra keys",
       [](ojson&, ojson& t) {
         // The same precedence holds for the keys inside a block.
         t["spacing"].erase("card_padding_px");
         t["spacing"]["zz"] = 1;
       },
       "invalid: classic/tokens.json spacing: missing keys: ['card_padding_px']"},
      {"font not an object",
       [](ojson& d, ojson&) {
         d["assets"] = {{"fonts", {"inter"}}};
       },
       "invalid: classic/package.json: each assets.fonts entry must be an object"},
      {"fonts as text",
       [](ojson& d, ojson&) {
         // Text where a list belongs gets the same answer as a list entry that is no object.
         d["assets"] = {{"fonts", "ab"}};
       },
       "invalid: classic/package.json: each assets.fonts entry must be an object"},
      {"font without file",
       [](ojson& d, ojson&) {
         // The inner braces make an object and the outer ones a list around it. With one pair
         // fewer, "fonts" itself would become the object.
         d["assets"] = {{"fonts", {{{"family", "Inter"}}}}};
       },
       "invalid: classic/package.json: assets.fonts entry missing 'family' or 'file'"},
      {"font file missing",
       [](ojson& d, ojson&) {
         d["assets"] = {{"fonts", {{{"family", "Inter"}, {"file", "gone.woff2"}}}}};
       },
       "not found: theme font file not found: classic/fonts/gone.woff2"},
      {"font file name climbs out",
       [](ojson& d, ojson&) {
         // From the fonts folder this path leads to tokens.json, which does exist, so the refusal
         // rests on the name alone and not on a missing file.
         d["assets"] = {{"fonts", {{{"family", "Inter"}, {"file", "../tokens.json"}}}}};
       },
       "invalid: classic/package.json: font file name '../tokens.json' is not a plain file name "
       "(only a-z A-Z 0-9 _ - . allowed, no leading dot, no '..')"},
      {"font file name with a blank",
       [](ojson& d, ojson&) {
         d["assets"] = {{"fonts", {{{"family", "Inter"}, {"file", "my font.woff2"}}}}};
       },
       "invalid: classic/package.json: font file name 'my font.woff2' is not a plain file name "
       "(only a-z A-Z 0-9 _ - . allowed, no leading dot, no '..')"},
      {"image missing",
       [](ojson& d, ojson&) {
         d["assets"] = {{"images", {{"logo", "x.png"}}}};
       },
       "not found: theme image not found: classic/images/x.png"},
      {"image name is a path",
       [](ojson& d, ojson&) {
         d["assets"] = {{"images", {{"logo", "sub/x.png"}}}};
       },
       "invalid: classic/package.json: image file name 'sub/x.png' is not a plain file name "
       "(only a-z A-Z 0-9 _ - . allowed, no leading dot, no '..')"},
      {"oversize image",
       [](ojson& d, ojson&) {
         // Names the 1001-byte file that the loop below puts into each package.
         d["assets"] = {{"images", {{"logo", "big.png"}}}};
       },
       "invalid: theme image too large: classic/images/big.png (1001 bytes, at most 1000)"},
      {"oversize font",
       [](ojson& d, ojson&) {
         d["assets"] = {{"fonts", {{{"family", "Big"}, {"file", "big.woff2"}}}}};
       },
       "invalid: theme font too large: classic/fonts/big.woff2 (1001 bytes, at most 1000)"},
  };
  for (const Case& c : cases) {
    // Each case starts from an empty root, so a file left by an earlier case cannot change the
    // result.
    fs::remove_all(options.root);
    ojson desc = descriptor();
    ojson tokens = full_tokens();
    c.change(desc, tokens);
    write_package("classic", desc, tokens);
    // Both oversize files are present in every case, but only the last two name them. The size of
    // an undeclared file is not checked, so the other cases still get their own messages.
    write_file(options.root / "classic/images/big.png", std::string(1001, 'x'));
    write_file(options.root / "classic/fonts/big.woff2", std::string(1001, 'x'));
    EXPECT_EQ(refusal(ojson("classic")), c.expected) << c.what;
  }
}

TEST_F(ThemeTest, IdsAndFilesThatAreNotThere) {
  // Not even the themes root exists at this point. The next step creates the package folder
  // without a descriptor, which gives a different text.
  EXPECT_EQ(refusal(ojson("classic")), "not found: theme package directory not found: classic");
  fs::create_directories(options.root / "classic");
  EXPECT_EQ(refusal(ojson("classic")), "not found: theme package missing package.json: classic");
  // Zero, false, null, empty text and an empty list are all treated as an id that was not given,
  // whatever their type.
  for (const ojson& empty : {ojson(""), ojson(nullptr), ojson(false), ojson(0), ojson::array()}) {
    EXPECT_EQ(refusal(empty), "invalid: theme_id is empty") << empty.dump();
  }
  // These ids are refused by their characters before a folder is looked for, so the kind is
  // "invalid" and not "not found". A dot is refused here although asset file names may have one.
  for (const std::string id : {"a.b", "My Theme", "caf\xc3\xa9", "../x"}) {
    EXPECT_EQ(refusal(ojson(id)),
              "invalid: theme_id '" + id +
                  "' contains invalid characters (only a-z A-Z 0-9 _ - allowed)");
  }
  // Unlike false, true does not count as empty, so it reaches the check of the type.
  EXPECT_EQ(refusal(ojson(true)), "invalid: theme_id must be text, got True");
  // The id consists of allowed characters and is still refused, in lower case too, because Windows
  // reserves CON as a device name regardless of case.
  EXPECT_EQ(refusal(ojson("con")), "invalid: theme_id 'con' is a device name Windows reserves");
  // The JSON behind the three bytes is well formed. They are the UTF-8 byte order mark, and the
  // loader does not skip it. Only the start of the message is compared, since the parser's own
  // words follow.
  write_file(options.root / "classic/package.json", "\xEF\xBB\xBF{\"schema\": 1}");
  EXPECT_EQ(refusal(ojson("classic")).rfind("invalid: classic/package.json is not valid JSON", 0),
            0u);
}

TEST_F(ThemeTest, LinksLeadingOutOfThePackageAreRefused) {
  // The tokens go to real.json while the descriptor names tokens.json, which leaves that name free
  // for the link.
  write_package("classic", descriptor(), full_tokens(), "real.json");
  // The target holds valid tokens, so the refusal can come only from where the link leads and not
  // from what is read there.
  write_file(dir.path() / "outside.json", dump_file_text(full_tokens()));
  fs::create_symlink(dir.path() / "outside.json", options.root / "classic" / "tokens.json");
  EXPECT_EQ(refusal(ojson("classic")),
            "invalid: classic/package.json: tokens file classic/tokens.json leads outside the "
            "package folder");
  ojson desc = descriptor();
  // Points at the real file, so the tokens pass and the loader gets as far as the image. The link
  // at tokens.json is still there, but nothing names it any more.
  desc["tokens"] = "real.json";
  desc["assets"] = {{"images", {{"logo", "logo.png"}}}};
  write_package("classic", desc, full_tokens(), "real.json");
  write_file(dir.path() / "secret.png", "secret");
  // write_package makes no images folder, and a link cannot be created in a folder that does not
  // exist.
  fs::create_directories(options.root / "classic" / "images");
  fs::create_symlink(dir.path() / "secret.png", options.root / "classic" / "images" / "logo.png");
  EXPECT_EQ(refusal(ojson("classic")),
            "invalid: classic/package.json: image file classic/images/logo.png leads outside the "
            "package folder");
}

TEST_F(ThemeTest, AssetFileNames) {
  // Single dots inside a name are fine, also several of them, and neither an extension nor a
  // minimum length is required.
  for (const std::string ok : {"a.woff2", "A-b_c.9.png", "x"}) {
    EXPECT_TRUE(_validate_asset_filename(ok)) << ok;
  }
  // Device names are refused with an extension as well as without, and in either case: Windows
  // treats CON.png like CON.
  for (const std::string bad :
       {"", ".hidden", "a..b.woff2", "a b.png", "a/b", "caf\xc3\xa9", "CON.png", "lpt1"}) {
    EXPECT_FALSE(_validate_asset_filename(bad)) << bad;
  }
}

// ---- routes ----

class ThemeRoutesTest : public ::testing::Test {
 protected:
  testing::ApiRig rig{[](ojson& s) { s["startup_mode"] = "kiosk"; }};
  fs::path root() { return rig.paths.user_themes; }
  // Writes a complete package whose name is derived from its id, "Name beta" for beta, so the
  // answers show which package they came from. The font is both declared and present, as loading
  // would fail otherwise.
  void write_good(const std::string& id) {
    ojson desc = descriptor();
    desc["name"] = "Name " + id;
    desc["assets"] = {{"fonts", {{{"family", "Inter"}, {"file", "inter.woff2"}}}}};
    write_file(root() / id / "package.json", dump_file_text(desc));
    write_file(root() / id / "tokens.json", dump_file_text(full_tokens()));
    write_file(root() / id / "fonts" / "inter.woff2", "FONTBYTES");
  }
};

TEST_F(ThemeRoutesTest, ListAnswersEveryPackageFolder) {
  rig.start();
  EXPECT_EQ(rig.get("/api/themes/list").status, 500);  // no themes folder: a checkout problem
  // An existing but empty folder is a normal answer with no themes, unlike the missing folder
  // before it.
  fs::create_directories(root());
  EXPECT_EQ(rig.get("/api/themes/list").body, R"J({"ok": true, "themes": [], "count": 0})J");
  write_good("beta");
  // An id equal to the last part of the list route's own address. It is listed like any other
  // package.
  write_good("list");
  write_good("Alpha");
  // A descriptor without its tokens file: the folder is listed with its error and does not make
  // the whole request fail.
  write_file(root() / "broken" / "package.json", dump_file_text(descriptor()));
  write_file(root() / "My Theme" / "package.json", dump_file_text(descriptor()));
  // A folder without package.json and a loose file are not packages, so neither appears in the
  // answer, not even with an error.
  fs::create_directories(root() / "empty");
  write_file(root() / "stray.txt", "x");
  const auto r = rig.get("/api/themes/list");
  ASSERT_EQ(r.status, 200);
  // Sorted by byte value, so the capitals of "Alpha" and "My Theme" come before "beta". The count
  // of 5 includes the two entries that carry an error. The raw strings need the delimiter J,
  // because the text itself holds a closing parenthesis followed by a quote, which would end a
  // plain one.
  EXPECT_EQ(r.body,
            R"J({"ok": true, "themes": [)J"
            R"J({"id": "Alpha", "name": "Name Alpha", "description": "The classic look"}, )J"
            R"J({"id": "My Theme", "error": "theme_id 'My Theme' contains invalid characters )J"
            R"J((only a-z A-Z 0-9 _ - allowed)"}, )J"
            R"J({"id": "beta", "name": "Name beta", "description": "The classic look"}, )J"
            R"J({"id": "broken", "error": "theme tokens file not found: broken/tokens.json"}, )J"
            R"J({"id": "list", "name": "Name list", "description": "The classic look"}], )J"
            R"J("count": 5})J");
}

TEST_F(ThemeRoutesTest, OnePackageAndItsFiles) {
  rig.start();
  write_good("classic");
  // Lies in the fonts folder but is not named in the descriptor. It is served below all the same:
  // the asset route does not consult the list of declared fonts.
  write_file(root() / "classic" / "fonts" / "extra.ttf", "UNDECLARED");
  auto r = rig.get("/api/themes/classic");
  ASSERT_EQ(r.status, 200);
  ojson j = json_of(r);
  EXPECT_EQ(keys_of(j), (std::vector<std::string>{"ok", "package", "tokens", "assets"}));
  EXPECT_EQ(j["tokens"]["schema"], 1);
  EXPECT_FALSE(j["package"].contains("tokens"));
  EXPECT_EQ(j["assets"]["fonts"][0]["url"], "/api/themes/classic/fonts/inter.woff2");
  r = rig.get("/api/themes/classic/fonts/inter.woff2");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "FONTBYTES");
  EXPECT_EQ(rig.get("/api/themes/classic/fonts/extra.ttf").body, "UNDECLARED");

  struct Case {
    std::string target;
    int status;
    std::string body;
  };
  // A malformed id answers 422 on the package route but 400 on the asset route, with the same
  // text. A well-formed name that leads to no file answers 404; inter.woff2 exists under fonts, so
  // asking for it under images is such a case. The %20 is decoded before the name is checked, and
  // the message shows the blank.
  const Case cases[] = {
      {"/api/themes/nope", 404,
       R"J({"ok": false, "error": "theme package directory not found: nope"})J"},
      {"/api/themes/a.b", 422,
       R"J({"ok": false, "error": "theme_id 'a.b' contains invalid characters (only a-z A-Z 0-9 _ - allowed)"})J"},
      {"/api/themes/a.b/fonts/x.woff2", 400,
       R"J({"ok": false, "error": "theme_id 'a.b' contains invalid characters (only a-z A-Z 0-9 _ - allowed)"})J"},
      {"/api/themes/nope/fonts/x.woff2", 404,
       R"J({"ok": false, "error": "asset not found: nope/fonts/x.woff2"})J"},
      {"/api/themes/classic/images/inter.woff2", 404,
       R"J({"ok": false, "error": "asset not found: classic/images/inter.woff2"})J"},
      {"/api/themes/classic/fonts/.hidden", 400,
       R"J({"ok": false, "error": "invalid filename '.hidden'"})J"},
      {"/api/themes/classic/fonts/a..b.woff2", 400,
       R"J({"ok": false, "error": "invalid filename 'a..b.woff2'"})J"},
      {"/api/themes/classic/fonts/a%20b.woff2", 400,
       R"J({"ok": false, "error": "invalid filename 'a b.woff2'"})J"},
  };
  for (const Case& c : cases) {
    r = rig.get(c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
  }
}

TEST_F(ThemeRoutesTest, AssetRouteServesNoLinkOutOfThePackage) {
  rig.start();
  write_good("classic");
  // The target exists and can be read, so a 404 means the link was refused and not that it led
  // nowhere.
  write_file(rig.dir.path() / "secret.txt", "SECRET");
  fs::create_symlink(rig.dir.path() / "secret.txt", root() / "classic" / "fonts" / "leak.woff2");
  const auto r = rig.get("/api/themes/classic/fonts/leak.woff2");
  EXPECT_EQ(r.status, 404);
  // The status alone would not show whether the file's content had slipped into the error body.
  EXPECT_EQ(r.body.find("SECRET"), std::string::npos);
}

}  // namespace
}  // namespace edge
