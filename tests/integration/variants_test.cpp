// Pictures cut to size on the viewers (?w=, ?fm=) and stripped of their metadata on upload, end to
// end against PostgreSQL and the object store. The pictures are made with libvips here, and what
// the server answers is read back with it.
#include <gtest/gtest.h>
#include <vips/vips.h>

#include <boost/json.hpp>
#include <thread>

#include "platform/log/logger.h"
#include "platform/resource/media.h"
#include "platform/storage/storage.h"
#include "support/test_app.h"

namespace {

namespace json = boost::json;
using support::FormPart;
using support::HttpReply;

// What a picture says of itself once loaded.
struct Seen {
  // Taken from the image's "vips-loader" field, so it names the format the bytes really are,
  // whatever the Content-Type said.
  std::string loader;  // "jpegload_buffer", ...; empty when libvips cannot read it
  int width = 0;
  int height = 0;
  // True when the file carries an EXIF block at all, even one without a position.
  bool exif = false;
  bool gps = false;
};

// Opening a buffer reads the header, and pixels are decoded only when something asks for them, so
// this tells format, size and metadata but not that the picture is whole. libvips does not copy
// the buffer, which is why the image is released before `bytes` can go away.
Seen Look(const std::string& bytes) {
  VipsImage* image = vips_image_new_from_buffer(bytes.data(), bytes.size(), "", nullptr);
  if (!image) {
    // The error text is kept by libvips for the whole process; left there, it would turn up in the
    // message of a later failure in Make.
    vips_error_clear();
    return {};
  }
  const char* loader = nullptr;
  vips_image_get_string(image, "vips-loader", &loader);
  // The loader name belongs to the image and is copied into `seen` before the image is released. A
  // type of 0 means that the field is absent.
  Seen seen{loader ? loader : "", image->Xsize, image->Ysize, vips_image_get_typeof(image, "exif-data") != 0,
            vips_image_get_typeof(image, "exif-ifd3-GPSLatitude") != 0};
  g_object_unref(image);
  return seen;
}

// What Make is to draw. Tests fill it with designated initializers, which have to follow the order
// of declaration; width and height must be given, as an image of 0 x 0 cannot be made.
struct Made {
  int width = 0;
  int height = 0;
  const char* suffix = ".jpg";  // the saver libvips picks
  // At most 4, the number of entries in Make's band array; the fourth serves as alpha.
  int bands = 3;
  int orientation = 0;  // EXIF Orientation; 0: none
  bool located = false;  // EXIF with the camera's make and a GPS position
  bool deep = false;     // 16-bit samples (PNG)
};

// A picture as a phone would send it: gradients, with EXIF and GPS when asked.
std::string Make(const Made& m) {
  // vips_xyz gives a two-band image in which each pixel holds its own coordinates; the bands of
  // the picture are put together from these two.
  VipsImage* xy = nullptr;
  vips_xyz(&xy, m.width, m.height, nullptr);
  VipsImage* x = nullptr;
  VipsImage* y = nullptr;
  vips_extract_band(xy, &x, 0, nullptr);
  vips_extract_band(xy, &y, 1, nullptr);
  // Three bands take x, y, x and four take x, y, x, y: the pixel at (10, 20) becomes 10, 20, 10
  // and, with alpha, 20.
  VipsImage* bands[4] = {x, y, x, y};
  VipsImage* joined = nullptr;
  vips_bandjoin(bands, &joined, m.bands, nullptr);
  VipsImage* bytes = nullptr;
  // The coordinates are wider integers. The cast to 8 bits clips at 255, so a wider picture is
  // flat in a band beyond that point; 16 bits hold every size used here.
  if (m.deep)
    vips_cast_ushort(joined, &bytes, nullptr);
  else
    vips_cast_uchar(joined, &bytes, nullptr);
  VipsImage* image = nullptr;
  // The copy marks the bands as colour for the saver, and gives an image of its own to set
  // metadata on, since libvips images may be shared.
  vips_copy(bytes, &image, "interpretation",
            m.deep ? VIPS_INTERPRETATION_RGB16 : VIPS_INTERPRETATION_sRGB, nullptr);
  if (m.orientation) vips_image_set_int(image, "orientation", m.orientation);
  if (m.located) {
    // On saving, libvips writes fields named exif-ifdN-... into the EXIF block. ifd3 is the GPS
    // directory, and the latitude is three fractions: 6 degrees, 12 minutes, 30 seconds.
    vips_image_set_string(image, "exif-ifd0-Make", "Phone");
    vips_image_set_string(image, "exif-ifd3-GPSLatitudeRef", "S");
    vips_image_set_string(image, "exif-ifd3-GPSLatitude", "6/1 12/1 30/1");
  }
  void* buffer = nullptr;
  size_t length = 0;
  // Pixels are computed only now, as the saver pulls them through the chain of operations above.
  EXPECT_EQ(vips_image_write_to_buffer(image, m.suffix, &buffer, &length, nullptr), 0) << vips_error_buffer();
  std::string out(static_cast<const char*>(buffer), length);
  g_free(buffer);
  // Each call above handed out a reference of its own, so all six are given back.
  for (VipsImage* i : {xy, x, y, joined, bytes, image}) g_object_unref(i);
  return out;
}

// One server and one database serve all tests of the suite. Rows and objects left by one test are
// still there for the next, so a test should not count on an empty table or on the id of a row
// that another test may also insert.
class VariantsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(VIPS_INIT("variants_test"), 0);
    cfg_ = new config::Config(support::TestConfig());
    // The widths a request is rounded up to; the sizes expected in the tests follow from these
    // three.
    cfg_->media.variant_widths = {100, 200, 300};
    // Set between the test pictures: 490 x 490 is 240,100 pixels and passes, 600 x 500 is 300,000
    // and does not. Changing it means choosing those sizes anew.
    cfg_->media.max_pixels = 250'000;
    support::ResetDatabase(*cfg_);
    app_ = new support::TestApp(*cfg_);
  }
  // The application was built from the configuration and therefore goes first.
  static void TearDownTestSuite() {
    delete app_;
    delete cfg_;
  }

  // A banner with `bytes` as its picture: the object's key.
  static std::string Upload(const support::TestApp& app, const std::string& file_name, const std::string& bytes) {
    // The application is a parameter so that a test can upload to one with other settings. A
    // refused upload is reported here and gives an empty key.
    const HttpReply r = support::MultipartRequest(app.Port(), "POST", "/banners",
                                                  {{"title", "", "Spring"}, {"file", file_name, bytes}});
    EXPECT_EQ(r.status, 200) << r.body;
    return r.status == 200 ? std::string(r.Json().at("data").at("thumbnail_path").as_string()) : "";
  }
  // Only the last segment of the key goes into the address: "a/b.jpg" gives
  // "/banners/viewer/b.jpg". Without a slash, rfind gives npos, npos + 1 wraps to 0, and the whole
  // key is used.
  static std::string Viewer(const std::string& key) { return "/banners/viewer/" + key.substr(key.rfind('/') + 1); }
  static std::string Stored(const std::string& file_name, const std::string& bytes) {
    return Viewer(Upload(*app_, file_name, bytes));
  }

  static config::Config* cfg_;
  static support::TestApp* app_;
};
config::Config* VariantsTest::cfg_ = nullptr;
support::TestApp* VariantsTest::app_ = nullptr;

// For the 250 x 100 original, w=101 rounds up to 200 and the height follows as 100 * 200 / 250 =
// 80. w=250 rounds up to 300, which is wider than the original, so the answer stays at 250 x 100.
TEST_F(VariantsTest, WidthsRoundUpToTheConfiguredOnesAndNeverPassTheOriginal) {
  const std::string original = Make({.width = 250, .height = 100, .located = true});
  const std::string viewer = Stored("wide.jpg", original);

  const HttpReply plain = app_->Get(viewer);
  EXPECT_EQ(plain.body, original);  // without w: the stored file itself

  struct Case {
    const char* w;
    int width, height;
  };
  // Leading zeros are allowed, so "0300" is 300. The last value does not fit in 64 bits and must
  // still count as a very large width, not as an error.
  for (const Case& c : {Case{"1", 100, 40}, Case{"100", 100, 40}, Case{"101", 200, 80}, Case{"250", 250, 100},
                        Case{"0300", 250, 100}, Case{"99999999999999999999999", 250, 100}}) {
    const HttpReply r = app_->Get(viewer + "?w=" + c.w);
    ASSERT_EQ(r.status, 200) << c.w << " " << r.body;
    EXPECT_EQ(r.Header("Content-Type"), "image/jpeg") << c.w;
    const Seen seen = Look(r.body);
    EXPECT_EQ(seen.loader, "jpegload_buffer") << c.w;
    EXPECT_EQ(seen.width, c.width) << c.w;
    EXPECT_EQ(seen.height, c.height) << c.w;
    // The original was made with EXIF, so its absence here shows that the variant dropped it.
    EXPECT_FALSE(seen.exif) << c.w;
  }
}

TEST_F(VariantsTest, OrientationIsAppliedAndNoMetadataIsLeft) {
  const std::string original = Make({.width = 300, .height = 150, .orientation = 6, .located = true});
  // Makes sure that the uploaded picture has a position; otherwise the checks below would pass
  // without proving anything.
  ASSERT_TRUE(Look(original).gps);
  const std::string viewer = Stored("turned.jpg", original);
  // Orientation 6 asks for a quarter turn, so 300 x 150 is shown as 150 x 300. w=300 is thus held
  // to the upright width of 150, while w=100 gives 100 x 200.
  for (const char* query : {"?w=300", "?w=100&fm=webp", "?w=100&fm=png"}) {
    const HttpReply r = app_->Get(viewer + query);
    ASSERT_EQ(r.status, 200) << query;
    const Seen seen = Look(r.body);
    // Stored on its side; shown upright, so the variant is taller than wide.
    EXPECT_EQ(seen.width, query == std::string("?w=300") ? 150 : 100) << query;
    EXPECT_EQ(seen.height, query == std::string("?w=300") ? 300 : 200) << query;
    EXPECT_FALSE(seen.exif) << query;
    EXPECT_FALSE(seen.gps) << query;
  }
}

TEST_F(VariantsTest, FormatsAsAskedWithTheirMediaType) {
  // A PNG with transparency: its own format by default, flattened for JPEG.
  const std::string viewer = Stored("clear.png", Make({.width = 200, .height = 100, .suffix = ".png", .bands = 4}));
  struct Case {
    const char* query;
    const char* type;
    // The first bytes of the format. As a std::string it knows its length, which sets how much of
    // the body is compared.
    std::string magic;
    const char* loader;
  };
  for (const Case& c : {Case{"", "image/png", "\x89PNG", "pngload_buffer"},
                        Case{"&fm=png", "image/png", "\x89PNG", "pngload_buffer"},
                        Case{"&fm=jpeg", "image/jpeg", "\xFF\xD8\xFF", "jpegload_buffer"},
                        Case{"&fm=webp", "image/webp", "RIFF", "webpload_buffer"}}) {
    const HttpReply r = app_->Get(viewer + "?w=100" + c.query);
    ASSERT_EQ(r.status, 200) << c.query << " " << r.body;
    EXPECT_EQ(r.Header("Content-Type"), c.type) << c.query;
    EXPECT_EQ(r.body.substr(0, c.magic.size()), c.magic) << c.query;
    // The leading bytes alone could head a broken file; libvips must also recognise the format and
    // read its size.
    const Seen seen = Look(r.body);
    EXPECT_EQ(seen.loader, c.loader) << c.query;
    EXPECT_EQ(seen.width, 100) << c.query;
    EXPECT_EQ(seen.height, 50) << c.query;
  }
}

// Each of these is asked for with w=100 and must come back with status 200, its own bytes and its
// own type: a picture that cannot be cut is no error for the viewer.
TEST_F(VariantsTest, WhatIsNoUsablePictureIsServedAsItIs) {
  const std::string whole = Make({.width = 200, .height = 100});
  struct Case {
    const char* name;
    std::string bytes;
    const char* type;
  };
  // The GIF must stay at index 6, since it is fetched by that index after the loop. The deep
  // picture has 160,000 pixels, which count double as 320,000 and so pass the bound of 250,000.
  const Case cases[] = {
      {"notes.txt", "plain words, no picture", "text/plain"},
      {"noise.jpg", std::string(4000, '\x5a'), "image/jpeg"},
      {"cut.jpg", whole.substr(0, whole.size() / 2), "image/jpeg"},
      {"cut.png", Make({.width = 200, .height = 100, .suffix = ".png"}).substr(0, 200),
       "image/png"},
      // 600 x 500 pixels: more than the configured bound.
      {"huge.png", Make({.width = 600, .height = 500, .suffix = ".png"}), "image/png"},
      // 400 x 400 pixels of 16-bit samples: within the bound, but they cost twice as much.
      {"deep.png", Make({.width = 400, .height = 400, .suffix = ".png", .deep = true}),
       "image/png"},
      // No fm: no format of ours.
      {"still.gif", Make({.width = 200, .height = 100, .suffix = ".gif"}), "image/gif"},
  };
  for (const Case& c : cases) {
    const std::string viewer = Stored(c.name, c.bytes);
    const HttpReply r = app_->Get(viewer + "?w=100");
    EXPECT_EQ(r.status, 200) << c.name;
    EXPECT_EQ(r.body, c.bytes) << c.name;
    // Only the start is compared, so a parameter after the type, such as a charset, does not
    // matter.
    EXPECT_EQ(r.Header("Content-Type").substr(0, std::string(c.type).size()), c.type) << c.name;
  }
  // A format asked for turns the GIF into a variant all the same.
  const HttpReply gif = app_->Get(Stored("still.gif", cases[6].bytes) + "?w=100&fm=png");
  EXPECT_EQ(Look(gif.body).loader, "pngload_buffer");
  // 16-bit samples within the bound when counted twice: a variant.
  const HttpReply deep = app_->Get(
      Stored("deep.png", Make({.width = 300, .height = 200, .suffix = ".png", .deep = true})) +
      "?w=100");
  // 300 x 200 is 60,000 pixels, 120,000 when doubled. The width of 100 tells the variant from the
  // original, which is 300 wide.
  EXPECT_EQ(Look(deep.body).width, 100);
}

// A picture that breaks off near its end is decoded nearly whole before it fails: that work is
// done once per variant, however many ask for it at once, and the original is served at once
// afterwards.
TEST_F(VariantsTest, AVariantThatCannotBeMadeIsTriedOnce) {
  // 240,100 pixels stay just under the bound, so the picture is not turned away for its size and
  // the decoder really starts on it.
  const std::string whole = Make({.width = 490, .height = 490, .suffix = ".png"});
  const std::string cut = whole.substr(0, whole.size() * 9 / 10);
  const std::string key = Upload(*app_, "cut-late.png", cut);
  support::LogCapture logs;
  // The tries are counted from log lines, so the level has to let them through before the first
  // request; it is set back to kDisabled at the end.
  logging::SetMinimumLevel(logging::Level::kInfo);
  // Flushes first, so that lines still on their way are counted. A line must hold both the message
  // and this key, which keeps other pictures out of the count.
  const auto tries = [&] {
    logging::Flush();
    size_t n = 0;
    for (const std::string& line : logs.Lines())
      n += line.find("picture served without a variant") != std::string::npos &&
           line.find(key) != std::string::npos;
    return n;
  };
  // The replies are allotted before the threads start, so each thread writes to an element that
  // does not move, and nothing is read until all are joined.
  const auto ask_at_once = [&](const std::string& query, int clients) {
    std::vector<HttpReply> replies(static_cast<size_t>(clients));
    std::vector<std::thread> asking;
    for (HttpReply& reply : replies)
      asking.emplace_back([&] { reply = app_->Get(Viewer(key) + query); });
    for (std::thread& t : asking) t.join();
    for (const HttpReply& reply : replies) {
      EXPECT_EQ(reply.status, 200) << query;
      // Compared inside EXPECT_TRUE, so a failure prints the query and not two whole pictures.
      EXPECT_TRUE(reply.body == cut) << query;  // the original, as stored
    }
  };
  ask_at_once("?w=150", 6);
  EXPECT_EQ(tries(), 1u);
  // The count must stay at 1 here: the failure is remembered after the first round of requests has
  // ended, not only shared among those waiting together.
  ask_at_once("?w=150", 3);
  ask_at_once("?w=101", 2);  // the same variant: 101 rounds up to 200 as 150 does
  EXPECT_EQ(tries(), 1u);
  ask_at_once("?w=150&fm=webp", 2);  // another variant is tried once as well
  EXPECT_EQ(tries(), 2u);
  logging::SetMinimumLevel(logging::Level::kDisabled);
}

// Six clients ask at once for a variant that does not exist yet. All must get the same bytes,
// while the log shows that it was stored a single time.
TEST_F(VariantsTest, AVariantIsMadeOnceThenServedFromTheStore) {
  const std::string key = Upload(*app_, "once.jpg", Make({.width = 250, .height = 100}));
  const std::string asked = Viewer(key) + "?w=150";
  support::LogCapture logs;
  logging::SetMinimumLevel(logging::Level::kInfo);
  std::vector<HttpReply> replies(6);
  std::vector<std::thread> clients;
  for (HttpReply& reply : replies) clients.emplace_back([&] { reply = app_->Get(asked); });
  for (std::thread& t : clients) t.join();
  logging::Flush();
  logging::SetMinimumLevel(logging::Level::kDisabled);
  for (const HttpReply& reply : replies) {
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, replies[0].body);
  }
  // w=150 rounds up to 200, below the original's 250.
  EXPECT_EQ(Look(replies[0].body).width, 200);
  size_t made = 0;
  for (const std::string& line : logs.Lines()) made += line.find("picture variant stored") != std::string::npos;
  EXPECT_EQ(made, 1u);

  // What the store holds under the variant's key is what is served, with the viewer's validators.
  const std::string variant_key = resource::VariantKey(key, 200, pictures::Format::kJpeg);
  // Overwrites the variant with bytes that no encoder would produce. Getting them back proves that
  // the answer was read from the store and neither made again nor kept in memory.
  storage::NewMinio(*cfg_).ConnectMinio().PutObject(cfg_->minio.bucket_name, variant_key, "kept bytes");
  const HttpReply kept = app_->Get(asked);
  EXPECT_EQ(kept.body, "kept bytes");
  EXPECT_EQ(app_->Get(asked, {{"If-None-Match", kept.Header("ETag")}}).status, 304);
  // Both ends of a range count: in "kept bytes", positions 5 to 9 are "bytes".
  const HttpReply part = app_->Get(asked, {{"Range", "bytes=5-9"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "bytes");
}

TEST_F(VariantsTest, BadWidthsAndFormatsAreRefusedInTheViewersErrorBody) {
  const std::string viewer = Stored("fine.jpg", Make({.width = 120, .height = 60}));
  // No picture is uploaded for this category, and the bad width must be answered with 400 all the
  // same.
  support::Sql(*cfg_, "INSERT INTO article_categories (title, description, status_id) VALUES ('Cars', 'x', 1)");
  const std::string category = "/article-categories/thumbnail/viewer/1";
  // A parameter that is present but empty is refused, unlike one left out. Zero, signs and
  // fractions are no widths, and format names are matched in lower case only.
  for (const std::string& target :
       {viewer + "?w=abc", viewer + "?w=0", viewer + "?w=-5", viewer + "?w=", viewer + "?w=1.5", viewer + "?w=+10",
        viewer + "?fm=gif", viewer + "?w=100&fm=JPEG", viewer + "?w=100&fm=", category + "?w=abc"}) {
    const HttpReply r = app_->Get(target);
    EXPECT_EQ(r.status, 400) << target;
    EXPECT_EQ(r.Json().at("error"), true) << target << " " << r.body;
  }
}

// Every viewer of pictures goes through the same step.
TEST_F(VariantsTest, EveryPictureViewerOffersVariants) {
  const std::string picture = Make({.width = 250, .height = 100});
  const FormPart file{"file", "shot.jpg", picture};
  // Reads one string from the reply's "data" object. A failed upload is reported and gives an
  // empty string, so the remaining viewers are still tried.
  const auto data = [](const HttpReply& r, const char* key) {
    EXPECT_EQ(r.status, 200) << r.body;
    return r.status == 200 ? std::string(r.Json().at("data").at(key).as_string()) : std::string();
  };
  const auto last = [](const std::string& key) { return key.substr(key.rfind('/') + 1); };
  // The fields are taken by value, so the shared file part is added to a copy and comes last in
  // the body.
  const auto post = [&](const std::string& path, std::vector<FormPart> parts) {
    parts.push_back(file);
    return support::MultipartRequest(app_->Port(), "POST", path, parts);
  };
  // The product viewer gets the path just as the reply gives it, while the other uploads here pass
  // on only its last segment.
  std::vector<std::string> viewers = {
      "/promotions/viewer/" + last(data(post("/promotions", {{"title", "", "P"}}), "thumbnail_path")),
      "/sales-agents/viewer/" + last(data(post("/sales-agents", {{"name", "", "S"}}), "profile_picture_path")),
      "/gallery-files/viewer/" + last(data(post("/gallery-files", {{"gallery_id", "", "5"}}), "image_path")),
      "/product-specifications/viewer/" +
          last(data(post("/product-specifications", {{"product_id", "", "7"}, {"title", "", "T"}}), "thumbnail_path")),
      "/products/viewer/" + data(post("/products", {{"title", "", "Car"}}), "thumbnail_path"),
      Stored("shot.jpg", picture),
  };
  support::Sql(*cfg_, "INSERT INTO articles (title, slug, is_active) VALUES ('News', 'news', true)");
  support::Sql(*cfg_, "INSERT INTO article_categories (title, description, status_id) VALUES ('Cars', 'x', 1)");
  // Gives the first column of a single row; no row, several rows or a null give an empty string.
  const auto column = [&](const std::string& sql) {
    const db::Result r = app_->App().Database().Exec(sql);
    return r.Rows() == 1 && r.Get(0, 0) ? std::string(r.Get(0, 0)) : std::string();
  };
  // The article routes are sent the picture in a field named "files", not "file" as above.
  const FormPart files{"files", "shot.jpg", picture};
  ASSERT_EQ(support::MultipartRequest(app_->Port(), "POST", "/articles/thumbnail/1", {files}).status, 200);
  viewers.push_back("/articles/thumbnail/viewer/" + column("SELECT thumbnail_name FROM articles WHERE id = 1"));
  // The id is looked up because another test of the suite inserts a category too, and which rows
  // exist depends on the tests that ran before.
  const std::string category_id = column("SELECT max(id) FROM article_categories");
  ASSERT_EQ(support::MultipartRequest(app_->Port(), "POST", "/article-categories/thumbnail/" + category_id, {files})
                .status,
            200);
  viewers.push_back("/article-categories/thumbnail/viewer/" + category_id);
  ASSERT_EQ(support::MultipartRequest(app_->Port(), "POST", "/article-files/1", {files}).status, 200);
  viewers.push_back("/article-files/viewer/" + column("SELECT file_name FROM article_files ORDER BY id DESC LIMIT 1"));

  for (const std::string& viewer : viewers) {
    // The upload is a JPEG 250 wide, so a WebP 100 wide cannot be the original served as a
    // fallback.
    const HttpReply r = app_->Get(viewer + "?w=100&fm=webp");
    EXPECT_EQ(r.status, 200) << viewer << " " << r.body;
    EXPECT_EQ(r.Header("Content-Type"), "image/webp") << viewer;
    EXPECT_EQ(Look(r.body).width, 100) << viewer;
  }
}

TEST_F(VariantsTest, UploadsAreStrippedOnlyWhenConfigured) {
  const std::string located = Make({.width = 300, .height = 150, .orientation = 6, .located = true});
  // Off (the default): stored as sent.
  EXPECT_EQ(app_->Get(Stored("as-sent.jpg", located)).body, located);

  // Works on a copy, so that the shared application and the tests after this one keep their
  // settings.
  config::Config cfg = *cfg_;
  cfg.media.strip_metadata_on_upload = true;
  const support::TestApp stripping(cfg, {});
  // Fetched without w or fm, so this is the stored file itself: the metadata was removed on upload
  // and not on the way out.
  const HttpReply photo = stripping.Get(Viewer(Upload(stripping, "photo.jpg", located)));
  const Seen seen = Look(photo.body);
  EXPECT_EQ(seen.loader, "jpegload_buffer");
  EXPECT_EQ(seen.width, 150);  // upright, same size
  EXPECT_EQ(seen.height, 300);
  EXPECT_FALSE(seen.exif);
  EXPECT_FALSE(seen.gps);
  const std::string png = Make({.width = 40, .height = 20, .suffix = ".png", .located = true});
  // Stripping keeps the format: a PNG stays a PNG. What is no picture, such as the text below, is
  // stored unchanged.
  EXPECT_EQ(Look(stripping.Get(Viewer(Upload(stripping, "flat.png", png))).body).loader, "pngload_buffer");
  EXPECT_EQ(stripping.Get(Viewer(Upload(stripping, "notes.txt", "no picture"))).body, "no picture");
}

}  // namespace
