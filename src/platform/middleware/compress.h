// Response compression by the request's Accept-Encoding.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace middleware {

enum class Encoding { kNone, kBrotli, kGzip, kDeflate };

// The encoding to answer with for an Accept-Encoding header: the one with the highest
// quality; on a tie brotli, then gzip, then deflate. "*" stands for any not named.
Encoding ChooseEncoding(std::string_view accept_encoding);
std::string_view EncodingName(Encoding e);

// Compresses `data`; `level` as configured: -1 none, 0 default, 1 best speed, 2 best
// compression. Returns nothing when the encoder fails.
std::optional<std::string> Compress(Encoding e, int level, std::string_view data);

// Whether a body of this type is worth compressing (not images, audio, video or archives).
bool CompressibleType(std::string_view content_type);

}  // namespace middleware
