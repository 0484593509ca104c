// A field declaration is checked when the program is built: each FIELDS_CASE but 0 must fail to
// compile (tests/CMakeLists.txt compiles every case; 0 shows the file compiles at all).
#include <optional>
#include <string>

#include "platform/records/fields.h"

#ifndef FIELDS_CASE
#define FIELDS_CASE 0
#endif

struct Car {
  int id = 0;
  std::string model;
  std::optional<bool> listed;

  static constexpr auto kFields = records::Declare(
      records::Field("id", &Car::id, "id", 0, "", records::kReply),
      records::Field("model", &Car::model, "model", 0, "required", records::kEverywhere),
#if FIELDS_CASE == 3
      records::Field("year", &Car::id, "year", 0, "", records::kCreate).CreatedAs(1),  // plain and read by the create
#endif
      records::Field("listed", &Car::listed, "listed", 0, "", records::kEverywhere).CreatedAs(true));
#if FIELDS_CASE == 0
  static constexpr auto kReplyOrder = records::Keys("model", "listed", "id");
#elif FIELDS_CASE == 1
  static constexpr auto kReplyOrder = records::Keys("model", "listd", "id");  // misspelt
#elif FIELDS_CASE == 2
  static constexpr auto kReplyOrder = records::Keys("model", "id");  // a key left out
#elif FIELDS_CASE == 4
  static constexpr auto kCreateOrder = records::Keys("listed", "model", "id");  // id is no create key
#endif
};

#if FIELDS_CASE == 0 || FIELDS_CASE == 1 || FIELDS_CASE == 2
static_assert(records::PositionsInOrder<Car, records::kReply>()[0] == 1);
#elif FIELDS_CASE == 4
static_assert(records::PositionsInOrder<Car, records::kCreate>()[0] == 2);
#endif

int main() {
  int replied = 0;
  auto count = [&](std::string_view, auto&) { ++replied; };
  records::Reply<Car> reply;
  reply.Fields(count);
  return replied == 3 ? 0 : 1;
}
