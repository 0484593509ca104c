// The upload object-name rule and the media types of stored objects.
#include <gtest/gtest.h>

#include <regex>

#include "platform/storage/object_name.h"
#include "platform/storage/storage.h"

namespace {

// Replaces the date and the random number with set values, so a test can spell out the whole name.
// The lambdas capture by copy because they are called after this function has returned.
storage::NameSource Fixed(int year, int month, uint32_t n) {
  return {.today = [=] { return storage::CalendarMonth{year, month}; }, .random = [=] { return n; }};
}

TEST(ObjectName, UploadNames) {
  struct Case {
    const char* prefix;
    const char* upload;
    int month;
    const char* object_name;
  };
  // Directories are cut at either kind of slash, spaces are removed, and the number goes in before
  // the last dot. An empty stem becomes a dot, so ".png" gives "._48213.png". The month has no
  // leading zero. A dot in a directory is no extension: "release.v1/read me" gives "readme_48213",
  // while the bare final dot of "x." is kept.
  const Case cases[] = {
      {"banners", "Summer Photo.JPG", 3, "banners/upload/2025/3/SummerPhoto_48213.JPG"},
      {"articles", "C:\\Users\\me\\My File.png", 3, "articles/upload/2025/3/MyFile_48213.png"},
      {"articles", "dir/sub\\a b c.png", 11, "articles/upload/2025/11/abc_48213.png"},
      {"products", "my.photo.v2.png", 1, "products/upload/2025/1/my.photo.v2_48213.png"},
      {"products", "archive.tar.gz", 12, "products/upload/2025/12/archive.tar_48213.gz"},
      {"banners", ".png", 3, "banners/upload/2025/3/._48213.png"},
      {"banners", "  .png", 3, "banners/upload/2025/3/._48213.png"},
      {"banners", "...png", 3, "banners/upload/2025/3/.._48213.png"},
      {"gallery-files", "photo", 3, "gallery-files/upload/2025/3/photo_48213"},
      {"gallery-files", "release.v1/read me", 3, "gallery-files/upload/2025/3/readme_48213"},
      {"promotions", "Flyer.PDF", 3, "promotions/upload/2025/3/Flyer_48213.PDF"},
      {"sales_agents", "x.", 3, "sales_agents/upload/2025/3/x_48213."},
      // Article files: no extension keeps the stem with no dot; the case of the extension stays.
      {"articles", "report", 3, "articles/upload/2025/3/report_48213"},
      {"articles", ".png", 3, "articles/upload/2025/3/._48213.png"},
      {"articles", "C:\\a b\\x.PNG", 3, "articles/upload/2025/3/x_48213.PNG"},
      {"articles", "a.", 3, "articles/upload/2025/3/a_48213."},
      {"articles", "Résumé final.pdf", 3, "articles/upload/2025/3/Résuméfinal_48213.pdf"},
  };
  for (const auto& c : cases) {
    const auto name = storage::MakeUploadName(c.prefix, c.upload, Fixed(2025, c.month, 48213));
    EXPECT_EQ(name.object_name, c.object_name) << c.upload;
    // The file name must be exactly what follows the last slash of the object name.
    EXPECT_EQ(name.file_name, std::string(c.object_name).substr(std::string(c.object_name).rfind('/') + 1))
        << c.upload;
    EXPECT_EQ(name.number, 48213u);
  }
  // The two ends of the number's range: 0 is written as a single digit without padding, and 999999
  // is the largest.
  EXPECT_EQ(storage::MakeUploadName("articles", "a.png", Fixed(2025, 3, 0)).file_name, "a_0.png");
  EXPECT_EQ(storage::MakeUploadName("articles", "a.png", Fixed(2025, 3, 999999)).file_name, "a_999999.png");
}

TEST(ObjectName, LongNamesAreCutOnCharacterBoundariesAndKeysStayWithinTheStoresLimit) {
  std::string e_acute_stem;
  // 600 characters make 1200 bytes, well past the bound on the stem, which counts bytes and not
  // characters.
  for (int i = 0; i < 600; ++i) e_acute_stem += "\xc3\xa9";  // é, two bytes each
  const struct {
    std::string upload, file_name;
  } cases[] = {
      {std::string(1000, 'a') + ".png", std::string(150, 'a') + "_48213.png"},
      {e_acute_stem + ".jpg", e_acute_stem.substr(0, 150) + "_48213.jpg"},
      {"a" + e_acute_stem + ".jpg", "a" + e_acute_stem.substr(0, 148) + "_48213.jpg"},  // not inside é
      {"photo." + std::string(1000, 'x'), "photo_48213." + std::string(32, 'x')},
      {std::string(150, 'b') + ".pdf", std::string(150, 'b') + "_48213.pdf"},  // at the bound: kept
  };
  // The stem is cut to 150 bytes and the extension to 32, each on its own. With "a" in front, 74
  // whole é make 149 bytes and the 150th would be half of the next, so the cut falls at 149.
  for (const auto& c : cases) {
    const auto name = storage::MakeUploadName("gallery-files", c.upload, Fixed(2025, 3, 48213));
    EXPECT_EQ(name.file_name, c.file_name);
    // The bound covers the whole key, with prefix and date, not just the file name.
    EXPECT_LE(name.object_name.size(), 1024u);
  }
  // Never inside a character: four-byte characters stay whole.
  std::string emoji;
  for (int i = 0; i < 150; ++i) emoji += "\xf0\x9f\x9a\x97";
  // At four bytes each, 37 characters take 148 bytes and a 38th would need 152, so the result
  // stays two bytes short of the bound.
  EXPECT_EQ(storage::Utf8Prefix(emoji, 150).size(), 148u);
  EXPECT_EQ(storage::Utf8Prefix("short", 150), "short");
}

TEST(ObjectName, DefaultSourceUsesTheCalendarAndSixDigitNumbers) {
  // The pattern rejects a month or number padded with zeros, and allows 0 itself. It leaves the
  // year and month open, as they come from the real calendar.
  const std::regex shape(R"(banners/upload/(\d{4})/([1-9]|1[0-2])/x_(0|[1-9]\d{0,5})\.png)");
  // The number is random, so many draws are checked; one alone would say little about the range.
  for (int i = 0; i < 200; ++i) {
    const auto name = storage::MakeUploadName("banners", "x.png");
    EXPECT_TRUE(std::regex_match(name.object_name, shape)) << name.object_name;
    EXPECT_LE(name.number, 999999u);
  }
}

TEST(ObjectName, TitleKeepsSpacesAndExtensionComesFromTheBaseName) {
  // Directories and extension are cut as for an upload name, but the space stays: the same file
  // uploads as "MyFile".
  EXPECT_EQ(storage::FileTitle("dir\\My File.png"), "My File");
  EXPECT_EQ(storage::FileTitle(".png"), ".");
  EXPECT_EQ(storage::FileTitle("C:\\a b\\x.PNG"), "x");
  EXPECT_EQ(storage::FileTitle("Résumé final.pdf"), "Résumé final");
  EXPECT_EQ(storage::FileTitle("report"), "report");
  EXPECT_EQ(storage::FileTitle("a."), "a");
  // The only dot is in the directory part, so there is no extension at all, which nullopt
  // expresses.
  EXPECT_EQ(storage::FileExtension("a.b/c"), std::nullopt);
  // The last dot decides, and the case of the extension is kept.
  EXPECT_EQ(storage::FileExtension("c.Tar.GZ"), "GZ");
}

TEST(ObjectName, CleanPath) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},       {".", "."},        {"a//b", "a/b"}, {"./a/./b/", "a/b"}, {"a/../b", "b"},
      {"../a", "../a"}, {"/../a", "/a"}, {"a/b/..", "a"}, {"..", ".."},        {"a/..", "."},
  };
  // The path is resolved as text alone. A ".." removes the part before it, stays when a relative
  // path has nothing left to remove, and vanishes at the root, so "/../a" becomes "/a". A result
  // with no parts left is written as ".".
  for (const auto& [in, out] : cases) EXPECT_EQ(storage::CleanPath(in), out) << in;
}

TEST(ContentType, ByExtensionOfTheObjectName) {
  const std::pair<const char*, const char*> cases[] = {
      {"articles/upload/2025/3/a_1.png", "image/png"},
      {"doc_2.PDF", "application/pdf"},
      {"backup.tar.gz", "application/gzip"},
      {"page.HTML", "text/html; charset=utf-8"},
      {"photo_3", "application/octet-stream"},
      {".hidden", "application/octet-stream"},
      {"a.unknown-ext", "application/octet-stream"},
      {"trailing.", "application/octet-stream"},
      {"x.docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
  };
  // Letter case does not matter here, and only the last extension counts, so "backup.tar.gz" is
  // gzip. An absent, empty or unknown extension falls back to application/octet-stream.
  for (const auto& [name, type] : cases) EXPECT_EQ(storage::ContentTypeFor(name), type) << name;
  // A dot in first place marks a hidden file and starts no extension. In "..hidden" the last dot
  // is the second character, so what follows it does count.
  EXPECT_EQ(storage::ObjectExtension(".hidden"), "");
  EXPECT_EQ(storage::ObjectExtension("..hidden"), "hidden");
}

}  // namespace
