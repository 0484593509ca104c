// The first run: while no user exists, the first user (and the level it needs) may be written
// without a token. The check and the write are one step, serialised across requests and
// processes, so exactly one caller makes the first user.
#pragma once

#include <functional>

#include "platform/db/database.h"

namespace users {

// Runs `write` in a transaction that holds the first-run lock, when no user exists then; false
// (nothing written) once one does.
bool WriteWhileNoUsers(db::Database& db, const std::function<void(db::Executor&)>& write);

}  // namespace users
