// The keys variants are stored under, and the gate that bounds how many are made at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/base/gate.h"
#include "platform/resource/media.h"

namespace {

// Checks that plain names appear verbatim in storage keys while others give way to a fixed-length
// hash, then sends eight threads through a two-place gate as atomics record the peak number
// inside. The tests share no state.
TEST(VariantKey, PlainNamesStayReadableAndAnyOtherIsHashed) {
  EXPECT_EQ(resource::VariantKey("banners/upload/2024/5/Shot_12.jpg", 640, pictures::Format::kWebp),
            "variants/banners/upload/2024/5/Shot_12.jpg/640.webp");
  const std::string long_name(1000, 'a');
  // A "~" segment kept as is could collide with the hashed keys under variants/~/.
  for (const std::string& name : {std::string("a/../b.jpg"), std::string("a//b.jpg"), std::string("/a.jpg"),
                                  std::string("a/./b.jpg"), std::string("My Photo.jpg"), std::string("a/~/b.jpg"),
                                  std::string("foto\xc3\xa9.jpg"), long_name}) {
    const std::string key = resource::VariantKey(name, 1920, pictures::Format::kJpeg);
    EXPECT_TRUE(key.starts_with("variants/~/")) << name;
    // The hash takes 64 characters even for the 1000-character name.
    EXPECT_EQ(key.size(), std::string("variants/~/").size() + 64 + std::string("/1920.jpeg").size()) << name;
  }
  // Names that differ give keys that differ.
  EXPECT_NE(resource::VariantKey("a b.jpg", 320, pictures::Format::kPng),
            resource::VariantKey("a  b.jpg", 320, pictures::Format::kPng));
  EXPECT_NE(resource::VariantKey("a.jpg", 320, pictures::Format::kPng),
            resource::VariantKey("a.jpg", 320, pictures::Format::kJpeg));
}

TEST(Gate, NeverLetsMoreInThanItsPlacesAndLetsEveryoneThrough) {
  base::Gate gate(2);
  std::atomic<int> inside{0}, most{0}, done{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&] {
      const base::Gate::Pass pass = gate.Enter();
      const int now = ++inside;
      // Raises the peak without losing a higher one: a failed exchange reloads seen, and the loop
      // ends once seen reaches now.
      for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
      }
      // Holds the place so callers overlap; otherwise the peak could stay at 1.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      // Must precede the release of pass at scope end, or the next caller could push the count to
      // 3.
      --inside;
      ++done;
    });
  }
  for (std::thread& t : callers) t.join();
  EXPECT_EQ(done, 8);
  EXPECT_EQ(most, 2);
}

}  // namespace
