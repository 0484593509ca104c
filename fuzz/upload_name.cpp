// The upload naming rule: the name a client gives an upload, made into its object key
// (storage::MakeUploadName) and its title (storage::FileTitle). Whatever the name, the key stays
// under the module's prefix and month, names one element there and needs no cleaning.
//
// Input: one byte choosing the prefix, then the file name as the client sent it.
#include "fuzz.h"
#include "platform/storage/object_name.h"

namespace {

const storage::NameSource kSource{
    .today = [] { return storage::CalendarMonth{.year = 2024, .month = 5}; },
    .random = [] { return uint32_t{123456}; },
};

constexpr std::string_view kPrefixes[] = {"articles", "banners", "products", "galleries/files"};

}  // namespace

int fuzz::TestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const std::string_view prefix = kPrefixes[in.Byte() % std::size(kPrefixes)];
  const std::string file_name(in.Rest());
  const storage::UploadName name = storage::MakeUploadName(prefix, file_name, kSource);
  const std::string folder = std::string(prefix) + "/upload/2024/5/";
  if (name.object_name != folder + name.file_name) fuzz::Fault("the key left its folder", name.object_name);
  if (name.file_name.find_first_of("/\\") != std::string::npos) fuzz::Fault("the name holds a separator", name.file_name);
  if (storage::CleanPath(name.object_name) != name.object_name) fuzz::Fault("the key needs cleaning", name.object_name);
  if (name.file_name.find("_123456") == std::string::npos) fuzz::Fault("the name lost its number", name.file_name);
  storage::FileTitle(file_name);
  storage::FileExtension(file_name);
  return 0;
}
