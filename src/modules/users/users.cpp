/*
 * Serves the /users routes: accounts, sign-in, password changes and mailed one-time codes. Routes
 * hands parsed requests to UsersService, which checks them, talks to the identity server and the
 * mail host, and leaves the SQL to UsersRepository. An account lives in two places, at the
 * identity server and in a local row that holds its keycloak_id, so the order of the two writes
 * matters wherever both change. A password sign-in passes AdmitPasswordTry before it reaches the
 * identity server, and a request for a code passes CountCodeRequest before one is stored.
 */
#include "modules/users/users.h"

#include <boost/json/serialize.hpp>
#include <map>

#include "modules/users/first_run.h"
#include "modules/users/mails.h"
#include "modules/users/tokens.h"
#include "platform/api/body.h"
#include "platform/api/routes.h"

namespace users {
namespace {

namespace json = boost::json;

// Keeps the level's columns apart from the user's columns of the same name, such as "id", within
// one result row.
constexpr std::string_view kLevelPrefix = "level__";

// "users".<every column>, "user_levels".<every column> AS "level__<column>".
const std::string& UserWithLevelSelect() {
  // Built on first use and then shared; the initialisation of a local static is thread-safe. The
  // LEFT JOIN keeps a user whose level row does not exist, with nulls in the level's columns.
  static const std::string sql = [] {
    std::string out = "SELECT " + db::SelectList<Users>();
    for (const auto& c : db::SchemaOf<user_levels::UserLevels>().columns)
      out += ", \"user_levels\"." + db::Quote(c.name) + " AS " +
             db::Quote(std::string(kLevelPrefix) + c.name);
    return out +
           " FROM \"users\" LEFT JOIN \"user_levels\" ON \"user_levels\".\"id\" = "
           "\"users\".\"user_level_id\"";
  }();
  return sql;
}

// Reads row `r` of `result` into `out` from the columns named `prefix` + column.
template <class T>
void ReadPrefixed(const db::Result& result, int r, std::string_view prefix, T& out) {
  auto reader = [&](std::string_view name, auto& m, const db::Col&) {
    // A column the result does not have leaves the member at its current value.
    const int col = result.ColumnIndex(std::string(prefix) + std::string(name));
    if (col >= 0) db::FromText(result.Get(r, col), m);
  };
  out.Columns(reader);
}

// Time claims of the sign-in token: RFC 3339 in UTC, whole seconds.
std::string PasetoTime(int64_t seconds) {
  return records::FormatRfc3339(records::Timestamp(std::chrono::seconds(seconds)));
}

constexpr std::string_view kAdminOnlyFields =
    "Forbidden: only an administrator may change a user's username, role, level or status";
// This text is both the reply of AdmitPasswordTry and the documented 429 answer of the login
// routes.
constexpr std::string_view kTooManyPasswordTries =
    "Too many failed sign-ins: wait a moment before trying again";
constexpr std::string_view kTooManyCodesFromAddress =
    "Too many codes requested from this address: wait and ask again later";
// IssueOtp and IssueForgotPassword do not say when the oldest recent code leaves the window, so a
// refusal names the whole window. By then the codes counted now have aged out.
constexpr int64_t kIssueWindowSeconds = std::chrono::seconds(kIssueWindow).count();
// How the document names an identity server that cannot be reached.
constexpr std::string_view kIdentityUnavailable = "the identity server cannot be reached (\"identity server unavailable\")";
constexpr std::string_view kTooManyWrongCodes = "Too many wrong codes: request a new one";
constexpr std::string_view kTooManyCodesIssued =
    "Too many codes requested for this address: wait a few minutes and ask again";

// An e-mail address as the mailbox it names, for counting and finding codes: mail hosts treat
// the domain, and in practice the local part too, without regard to case.
std::string Mailbox(std::string_view address) {
  std::string out(address);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The column a one-time code is looked up by.
std::string_view OtpColumn(OtpKey key) { return key == OtpKey::kEmail ? "email" : "identity"; }

// Codes are issued one at a time per address (a transaction-scoped lock on the table and the
// address), so concurrent requests cannot pass the issue limit together.
constexpr std::string_view kLockIssuing =
    "SELECT pg_advisory_xact_lock(hashtext($1), hashtext($2))";

int64_t CountOf(const db::Result& r) {
  // The value arrives as text. A result without rows counts as 0.
  return r.Rows() > 0 ? std::strtoll(r.Get(0, 0), nullptr, 10) : 0;
}

// Whether one of the rows of a counting UPDATE ... RETURNING "attempts" reached the limit.
bool ReachedLimit(const db::Result& r) {
  // One wrong code is charged to several rows at once, so each returned count is looked at; a
  // single one at the limit is enough.
  for (int i = 0; i < r.Rows(); ++i)
    if (std::strtoll(r.Get(i, 0), nullptr, 10) >= kWrongCodeLimit) return true;
  return false;
}

}  // namespace

json::object StoredUserJson(const Users& row) {
  json::object out = records::ToJson(row);
  // Set in both cases, so the key is present, as null, even when no level was loaded.
  out["user_levels"] =
      row.user_levels ? json::value(records::ToJson(*row.user_levels)) : json::value(nullptr);
  return out;
}

// ---- repository
// -----------------------------------------------------------------------------------

Users UsersRepository::FindWithLevel(std::string_view column, std::string_view value) const {
  // `column` is one of this class's own names, never client text.
  const db::Result result =
      db_.Exec(UserWithLevelSelect() + " WHERE \"users\"." + db::Quote(column) +
                   " = $1 ORDER BY \"users\".\"id\" LIMIT 1",
               db::MakeParams(std::string(value)));
  std::vector<Users> rows = db::ReadRows<Users>(result);
  if (rows.empty()) throw db::NotFound();
  Users user = std::move(rows.front());
  // The join compares on the level's id, so a null here means that no level row matched. The user
  // then goes out with `user_levels` unset instead of holding a level of default values.
  if (result.Get(0, result.ColumnIndex(std::string(kLevelPrefix) + "id")) != nullptr) {
    user_levels::UserLevels level;
    ReadPrefixed(result, 0, kLevelPrefix, level);
    user.user_levels = std::move(level);
  }
  return user;
}

bool UsersRepository::CreateFirst(Users& row) {
  // The insert runs under the condition that no user exists yet. Save reads a false answer as
  // another first user having been stored meanwhile.
  return WriteWhileNoUsers(db_, [&](db::Executor& ex) { db::Table<Users>(ex).Insert(row); });
}

bool UsersRepository::IssueOtp(OneTimePasswords& row, const std::optional<AddressChange>& confirm) {
  bool issued = false;
  db_.Transaction([&](db::Executor& ex) {
    // Taken before the count and held until the transaction ends; otherwise two requests could
    // both count one below the limit and both insert. The table's name is part of the lock, so
    // this does not wait for password reset codes. Two addresses with the same hash wait for each
    // other, which costs time but changes no result.
    ex.Exec(kLockIssuing, db::MakeParams(std::string("one_time_passwords"), row.email));
    const db::Result recent = ex.Exec(
        "SELECT count(*) FROM \"one_time_passwords\" WHERE \"email\" = $1 AND \"created_at\" > $2",
        db::MakeParams(row.email, records::Now() - kIssueWindow));
    // The count covers used and retired codes too, since it does not look at is_active. With a
    // limit of 3, two recent codes let a third through, and three refuse the next. Returning here
    // leaves the address change and the insert undone.
    if (CountOf(recent) >= kIssueLimit) return;
    // The new address is written in the transaction that stores its code. Setting is_email_updated
    // is what lets EmailValidation send codes to it later.
    if (confirm) {
      db::Table<Users>(ex).Update(static_cast<uint64_t>(confirm->user_id),
                                  {db::Assignment{"email", db::ToParam(confirm->email)},
                                   db::Assignment{"is_email_updated", db::ToParam(true)}});
    }
    db::Table<OneTimePasswords>(ex).Insert(row);
    issued = true;
  });
  return issued;
}

std::optional<OneTimePasswords> UsersRepository::FindOtp(OtpKey key, std::string_view value,
                                                         std::string_view code) {
  // The column's name comes from OtpColumn, and the value and the code are bound as parameters.
  // Expiry is not tested here: OtpValidation compares valid_until itself, so that an expired code
  // gets its own message.
  auto q = otps_.Query();
  q.Where(std::string(OtpColumn(key)) + " = ?", std::string(value));
  q.Where("otp_code = ?", std::string(code));
  q.Where("is_active = ?", true);
  q.Where("attempts < ?", kWrongCodeLimit);  // at the limit, a retirement may be under way
  try {
    return q.First();
  } catch (const db::NotFound&) {
    return std::nullopt;
  }
}

bool UsersRepository::CountWrongOtp(OtpKey key, std::string_view value) {
  const std::string column = db::Quote(OtpColumn(key));
  // A wrong code cannot be tied to one row, so it is charged to each unexpired active code of this
  // address or username. The addition happens in the database, so simultaneous wrong tries are
  // each counted.
  const db::Result counted =
      db_.Exec("UPDATE \"one_time_passwords\" SET \"attempts\" = \"attempts\" + 1 WHERE " + column +
                   " = $1 AND \"is_active\" = true AND \"valid_until\" > $2 RETURNING \"attempts\"",
               db::MakeParams(std::string(value), records::Now()));
  // With a limit of 5, codes at 4 and 1 go to 5 and 2. The first reaches the limit, and the
  // statement below then retires both, as a guess at one was a guess at the other.
  if (!ReachedLimit(counted)) return false;
  db_.Exec("UPDATE \"one_time_passwords\" SET \"is_active\" = false WHERE " + column +
               " = $1 AND \"is_active\" = true",
           db::MakeParams(std::string(value)));
  return true;
}

void UsersRepository::RetireOtherOtps(OtpKey key, std::string_view value, int32_t kept_id) {
  // `kept_id` is the code that matched, and it stays active.
  db_.Exec("UPDATE \"one_time_passwords\" SET \"is_active\" = false WHERE " +
               db::Quote(OtpColumn(key)) + " = $1 AND \"is_active\" = true AND \"id\" <> $2",
           db::MakeParams(std::string(value), kept_id));
}

bool UsersRepository::IssueForgotPassword(ForgotPasswords& row) {
  bool issued = false;
  db_.Transaction([&](db::Executor& ex) {
    // The same scheme as in IssueOtp, counted per identity account instead of per address, and
    // locked under this table's own name.
    ex.Exec(kLockIssuing, db::MakeParams(std::string("forgot_passwords"), row.keycloak_id));
    const db::Result recent = ex.Exec(
        "SELECT count(*) FROM \"forgot_passwords\" WHERE \"keycloak_id\" = $1 "
        "AND \"created_at\" > $2",
        db::MakeParams(row.keycloak_id, records::Now() - kIssueWindow));
    if (CountOf(recent) >= kIssueLimit) return;
    db::Table<ForgotPasswords>(ex).Insert(row);
    issued = true;
  });
  return issued;
}

std::optional<ForgotPasswords> UsersRepository::FindActiveForgotPassword(
    std::string_view keycloak_id, std::string_view code) {
  // A code's age is not part of the search. ResetPassword tests it afterwards, so that an old but
  // correct code is told apart from a wrong one.
  try {
    return forgot_.Query()
        .Where("keycloak_id = ?", std::string(keycloak_id))
        .Where("code_request = ?", std::string(code))
        .Where("is_active = ?", true)
        .Where("attempts < ?", kWrongCodeLimit)
        .First();
  } catch (const db::NotFound&) {
    return std::nullopt;
  }
}

bool UsersRepository::CountWrongForgotPassword(std::string_view keycloak_id) {
  // Codes past kResetCodeLifetime are not charged. When no live code is left, no row comes back
  // and the answer is false.
  const db::Result counted = db_.Exec(
      "UPDATE \"forgot_passwords\" SET \"attempts\" = \"attempts\" + 1 WHERE \"keycloak_id\" = $1 "
      "AND \"is_active\" = true AND \"created_at\" > $2 RETURNING \"attempts\"",
      db::MakeParams(std::string(keycloak_id), records::Now() - kResetCodeLifetime));
  if (!ReachedLimit(counted)) return false;
  UseForgotPasswords(keycloak_id);
  return true;
}

void UsersRepository::UseForgotPasswords(std::string_view keycloak_id) {
  // Runs after a password was reset and also when wrong codes reached the limit, so both cases
  // retire the account's active codes in the same way.
  db_.Exec(
      "UPDATE \"forgot_passwords\" SET \"is_active\" = false, \"updated_at\" = now() "
      "WHERE \"keycloak_id\" = $1 AND \"is_active\" = true",
      db::MakeParams(std::string(keycloak_id)));
}

// ---- caller identity
// --------------------------------------------------------------------------------

std::optional<Users> UserOf(const api::Bearer& bearer, logging::Logger log) {
  if (!bearer.caller) return std::nullopt;
  // any_cast throws std::bad_any_cast when the record holds another type, so whatever fills in the
  // caller must store a Users there.
  std::optional<Users> user = std::any_cast<Users>(bearer.caller->record);
  // The whole profile (e-mail, phone, identity number, birth date) at debug level only; at info
  // the caller is named by ids and username.
  const bool whole = log.Enabled(logging::Level::kDebug);
  // With neither level enabled the payload is not built, which spares turning the row into JSON on
  // each call.
  if (whole || log.Enabled(logging::Level::kInfo)) {
    json::object payload;
    if (whole) {
      payload = StoredUserJson(*user);
      // The temporary password is left out even of the debug record.
      payload.erase("temp_password");
    } else {
      payload = {{"id", user->id},
                 {"username", user->username},
                 {"keycloak_id",
                  user->keycloak_id ? json::value(*user->keycloak_id) : json::value(nullptr)},
                 {"user_role_id", user->user_role_id},
                 {"user_level_id", user->user_level_id}};
    }
    // Logged at the level that chose its content, so the full profile does not appear in an info
    // record.
    log.At(whole ? logging::Level::kDebug : logging::Level::kInfo)
        .Str("timestamp", records::FormatRfc3339(
                              std::chrono::time_point_cast<std::chrono::seconds>(records::Now())))
        .Str("Service:GetUserInfo", "UserInfo:GetUserInfo")
        .Json("payload", std::move(payload))
        .Msg("");
  }
  return user;
}

// ---- service: accounts
// ------------------------------------------------------------------------------

UsersService::UsersService(UsersRepository& repo, const user_levels::UserLevelsRepository& levels,
                           const identity::KeycloakConfig& keycloak, const mail::SmtpConfig& smtp,
                           const config::Config& cfg, logging::Logger log, redis::Client* shared)
    : repo_(repo),
      levels_(levels),
      keycloak_(keycloak),
      smtp_(smtp),
      frontend_base_url_(cfg.app.frontend_base_url),
      pareto_key_(paseto::ParseHexKey(cfg.app.pareto_key)),
      password_tries_(cfg.auth.signin_failures, std::chrono::seconds(cfg.auth.signin_window),
                      shared, log),
      code_requests_(cfg.auth.codes_per_address, 3600, shared, "codes"),
      log_(log) {
  // An unusable key is a warning and not a failure at start: the other routes work without it, and
  // ParetoLogin tests for it on each call.
  if (!pareto_key_) {
    log_.Warn().Msg(
        "app.pareto-key is not 64 hexadecimal characters: /users/pareto-login is refused until it "
        "is set");
  }
}

UsersResponse UsersService::Map(const Users& row) {
  // A row loaded without its level gives an empty alias, not an error.
  return UsersResponseMapper(row, row.user_levels ? row.user_levels->alias_name : std::string());
}

std::vector<UsersResponse> UsersService::All(UsersQueryRequest& req) {
  const std::vector<Users> rows = repo_.GetAll(req);
  // The page's levels in one statement; a level that cannot be read gives an empty alias.
  std::map<int32_t, std::string> aliases;
  // Naming the key is enough to enter it with an empty alias. The map also drops duplicates: ten
  // users on two levels lead to a query for two ids.
  for (const Users& row : rows) aliases[row.user_level_id];
  std::vector<int32_t> level_ids;
  for (const auto& [id, alias] : aliases) level_ids.push_back(id);
  // A page without users needs no query.
  if (!level_ids.empty()) {
    try {
      for (const auto& level : levels_.Table().Query().Where("id = ANY(?::int4[])", level_ids).Find())
        aliases[level.id] = level.alias_name;
    } catch (const db::DbError&) {
    }
  }
  std::vector<UsersResponse> out;
  out.reserve(rows.size());
  // Each level id of the page was entered above, so this finds an entry, possibly with an empty
  // alias, and does not add one.
  for (const Users& row : rows) out.push_back(UsersResponseMapper(row, aliases[row.user_level_id]));
  return out;
}

UsersResponse UsersService::Show(uint64_t id) { return Map(repo_.FindOne(id)); }

UsersResponse UsersService::ShowByUsername(std::string_view username) {
  return Map(repo_.FindByUsername(username));
}

std::optional<UsersResponse> UsersService::ShowInfo(const api::Bearer& bearer) {
  std::optional<Users> user = UserOf(bearer, log_);
  // A caller who is not recognised gives an empty answer, which the /info route sends as null
  // data.
  if (!user) return std::nullopt;
  return Map(*user);
}

Users UsersService::Save(const UsersCreateRequest& request, const api::Bearer& bearer,
                         bool first_run) {
  Users row = request.ToEntity();
  // The creator is settled before the identity account is made, so a token that names nobody
  // leaves nothing to undo. Without an Authorization header, created_by_id stays as the request's
  // entity had it.
  if (bearer.sent) {
    std::optional<Users> creator = UserOf(bearer, log_);
    if (!creator)
      throw base::InvalidInput("Invalid token: the creator named by the Authorization header is unknown");
    row.created_by_id = creator->id;
  }
  // The identity account comes first because the row must hold its id. From here on, each way out
  // that stores no row has to remove the account again.
  row.keycloak_id =
      keycloak_.CreateUser(request.row.fullname, request.row.email, request.row.username, request.password);
  // Without its local row the account could never be used or created again: it is removed.
  auto remove_account = [&] {
    // A failure to delete is logged and not thrown, so the error that led here still reaches the
    // client. The logged id tells operators which account was left over.
    try {
      keycloak_.DeleteUser(*row.keycloak_id);
    } catch (const std::exception& e) {
      log_.Error()
          .Err(e.what())
          .Str("keycloak_id", *row.keycloak_id)
          .Msg("the identity account of a user whose row could not be stored was not removed");
    }
  };
  bool stored = true;
  try {
    // `first_run` was found out earlier in the request and may no longer hold. CreateFirst tests
    // it again at the moment of writing, so of two first users sent at once one is stored and the
    // other gets false.
    if (first_run)
      stored = repo_.CreateFirst(row);
    else
      repo_.Create(row);
  } catch (const std::exception&) {
    remove_account();
    // Rethrows the original exception with its type, after the account was removed.
    throw;
  }
  if (!stored) {
    // Another first user was stored meanwhile: this caller is now anonymous like any other.
    remove_account();
    throw api::Error(401, std::string(api::kNeedsToken));
  }
  return row;
}

void UsersService::Update(uint64_t id, const UsersUpdateRequest& request, const api::Caller* caller) {
  // Read before anything changes: the stored values are what the request is compared with, and the
  // stored keycloak_id names the identity account to update.
  const Users stored = repo_.FindOne(id);
  Users row = request.ToEntity();
  if (caller && caller->role_id != api::kAdminRole) {
    // Someone changing their own account keeps the rights an administrator gave them: the
    // sign-in name, role, level and status are an administrator's to change.
    const bool keeps_privileges = row.username == stored.username &&
                                  row.user_role_id == stored.user_role_id &&
                                  row.user_level_id == stored.user_level_id &&
                                  (!row.status_id || row.status_id == stored.status_id);
    if (!keeps_privileges) throw api::Error(403, std::string(kAdminOnlyFields));
    // A request that leaves the status out is not a change of status: the stored value is filled
    // in before the row is written.
    row.status_id = stored.status_id;
  }
  // The identity server is updated before the row, so an exception from it leaves the row as it
  // was. It receives the full name and the e-mail address.
  keycloak_.UpdateUser(stored.keycloak_id.value_or(""), request.row.fullname, request.row.email);
  repo_.Update(id, row);
}

void UsersService::Delete(uint64_t id) { repo_.Delete(id); }

// ---- service: sign-in
// ----------------------------------------------------------------------------------

namespace {
// Seconds for the rate limiter's windows. A steady clock does not jump when the host's time is
// set, so a window is neither stretched nor cut short.
int64_t SteadySeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
}  // namespace

SignInThrottle::Try UsersService::AdmitPasswordTry(std::string_view username,
                                                   std::string_view client) {
  // A successful Begin has already counted the try, so the caller must report how it ended. If an
  // exception drops the Try first, its destructor gives the count back.
  SignInThrottle::Admission admission = password_tries_.Begin(username, client);
  if (!admission.admitted)
    throw api::TooManyRequests(kTooManyPasswordTries, admission.wait_seconds);
  // The move empties the Try left inside `admission`, so destroying that one on return does not
  // end the try.
  return std::move(*admission.admitted);
}

void UsersService::CountCodeRequest(std::string_view client) {
  // The decision carries the seconds until the window resets, which go to the client as the time
  // to wait.
  const middleware::RateLimiter::Decision d = code_requests_.Hit(client, SteadySeconds());
  if (!d.allowed) throw api::TooManyRequests(kTooManyCodesFromAddress, d.reset_seconds);
}

json::object UsersService::SignIn(const UserLogin& request, std::string_view client) {
  try {
    // A refresh token takes precedence over a username and password sent along with it. It is no
    // password guess, so it returns before the throttle is asked.
    if (request.refresh_token) return keycloak_.RefreshToken(*request.refresh_token);
    // A missing username or password becomes the same 401 as a refused one through the handler
    // below, before any try is counted.
    if (!request.username || !request.password)
      throw identity::IdentityError(std::string(identity::kInvalidCredentials));
  } catch (const identity::IdentityError& e) {
    throw api::Error(401, e.what());
  }
  // Admitted before the identity server is asked, so parallel guesses are counted while they are
  // still under way.
  SignInThrottle::Try attempt = AdmitPasswordTry(*request.username, client);
  try {
    json::object tokens = keycloak_.Login(*request.username, *request.password);
    attempt.Succeeded();
    return tokens;
  } catch (const identity::IdentityError& e) {
    // A refusal, not an outage (that is base::PeerUnavailable, which gives the try back).
    attempt.Failed();
    throw api::Error(401, e.what());
  }
}

json::object UsersService::Login(const UserLogin& request, std::string_view client) {
  return SignIn(request, client);
}

ParetoLoginResponse UsersService::ParetoLogin(const UserLogin& request, std::string_view client) {
  // Missing configuration is not the caller's mistake, hence a runtime_error and not a 401.
  if (!pareto_key_) {
    throw std::runtime_error("the sign-in token key is not configured: app.pareto-key must be 64 "
                     "hexadecimal characters");
  }
  json::object tokens;
  if (request.refresh_token) {
    // What the client sends here is the token this method made earlier, with the identity server's
    // refresh token sealed inside. Its `exp` was copied from the access token, so a refresh has to
    // come before that moment.
    const json::object claims =
        ReadParetoToken(*pareto_key_, *request.refresh_token, records::Now());
    const json::value* refresh = claims.if_contains("refresh_token");
    UserLogin refresh_request;
    // The field is set even when the claim is missing, which keeps SignIn on its refresh branch.
    refresh_request.refresh_token =
        refresh && refresh->is_string() ? std::string(refresh->get_string()) : "";
    tokens = SignIn(refresh_request, client);
  } else {
    tokens = SignIn(request, client);
  }

  const json::value* access = tokens.if_contains("access_token");
  const std::string access_token =
      access && access->is_string() ? std::string(access->get_string()) : "";
  json::object jwt;
  try {
    jwt = ParseJWTToken(access_token);
  } catch (const std::exception& e) {
    throw api::Error(401, e.what());
  }
  auto seconds = [&](const char* name) {
    // A missing or non-numeric claim is reported as a failure of the identity server, because it
    // made the token and not the client. A fraction is cut off: 1700000000.9 becomes 1700000000.
    const json::value* v = jwt.if_contains(name);
    if (!v || !v->is_number())
      throw base::PeerFailure(std::string("the access token has no numeric claim ") + name);
    return static_cast<int64_t>(v->to_number<double>());
  };
  auto text = [&](const char* name) {
    const json::value* v = jwt.if_contains(name);
    if (!v || !v->is_string())
      throw base::PeerFailure(std::string("the access token has no text claim ") + name);
    return std::string(v->get_string());
  };
  const int64_t iat = seconds("iat");
  const int64_t exp = seconds("exp");
  const json::value* refresh = tokens.if_contains("refresh_token");
  // `nbf` repeats the time of issue, which the identity server's clock set. The leeway in
  // ReadParetoToken is what lets such a token pass when that clock is slightly ahead.
  const json::object claims{
      {"iat", PasetoTime(iat)},
      {"nbf", PasetoTime(iat)},
      {"exp", PasetoTime(exp)},
      {"iss", text("iss")},
      {"jti", text("jti")},
      {"sub", text("sub")},
      {"access_token", access_token},
      {"refresh_token", refresh && refresh->is_string() ? std::string(refresh->get_string()) : ""},
  };
  ParetoLoginResponse out{paseto::Encrypt(*pareto_key_, json::serialize(claims))};
  try {
    // Shows a bad token now and not at the first refresh. If the identity server's clock is 90 s
    // ahead, `nbf` lies beyond the 60 s leeway and this read refuses; an access token that has
    // already expired is caught too.
    ReadParetoToken(*pareto_key_, out.access_token, records::Now());  // what a refresh will read
  } catch (const api::Error& e) {
    throw std::runtime_error(e.what());  // a token made here that does not read back is our fault
  }
  return out;
}

// ---- service: passwords
// ----------------------------------------------------------------------------------

void UsersService::SavePassword(const UserSavePassword& request, const api::Bearer& bearer) {
  if (!bearer.sent) throw base::InvalidInput("Invalid token");
  if (request.password != request.confirm_password) throw base::InvalidInput("Invalid Password");
  // The account to change comes from the verified caller, not from the request. In the test below,
  // an is_active that was not set counts as active.
  std::optional<Users> caller = UserOf(bearer, log_);
  // A deactivated account keeps its identity-server account, but not the right to change it.
  if (!caller || !caller->keycloak_id || !caller->is_active.value_or(true))
    throw base::InvalidInput("Invalid token");
  // The caller's own token carries no administrative rights on a real realm; the change is
  // made with the administrative sign-in, for the verified caller's own account only.
  keycloak_.SetPasswordWithoutToken(*caller->keycloak_id, request.password);
}

void UsersService::ResetPassword(const UserResetPassword& request) {
  if (request.password != request.confirm_password) throw base::InvalidInput("Invalid Password");
  try {
    // Called for its exception: the row itself is not used, but an unknown id gets its own message
    // before any code is looked up.
    repo_.FindByKeycloakId(request.user_id);
  } catch (const db::NotFound&) {
    throw base::NotFound("User Id Not Found");
  }
  const std::optional<ForgotPasswords> code =
      repo_.FindActiveForgotPassword(request.user_id, request.code_request);
  if (!code) {
    // The guess that brings a code to the limit gets the conflict answer. Later guesses find no
    // active code left to charge and fall through to "Invalid Request".
    if (repo_.CountWrongForgotPassword(request.user_id)) throw base::Conflict(std::string(kTooManyWrongCodes));
    throw base::InvalidInput("Invalid Request");
  }
  // Reached with a matching code, so an expired one gets this message and is not charged as a
  // wrong guess.
  if (records::Now() - code->created_at > kResetCodeLifetime)
    throw base::InvalidInput("Reset code has expired: request a new one");
  // The password is set before the code is used up, so if the identity server fails the same code
  // can be tried again.
  keycloak_.SetPasswordWithoutToken(request.user_id, request.password);
  repo_.UseForgotPasswords(request.user_id);  // this code and every other outstanding one
}

void UsersService::ForgotPassword(const UserForgotPassword& request, std::string_view client) {
  // Counted before the username is looked up, so asking for unknown names uses up the address's
  // allowance as well.
  CountCodeRequest(client);
  const Users user = repo_.FindByUsername(request.username);
  ForgotPasswords row{.keycloak_id = user.keycloak_id.value_or(""),
                      .code_request = GenerateNumericCode(8),
                      .is_active = true};
  // The code is stored before the mail goes out, so a link that arrives has a row to match. It
  // counts towards the issue limit even if the mail then fails.
  if (!repo_.IssueForgotPassword(row)) throw api::TooManyRequests(kTooManyCodesIssued, kIssueWindowSeconds);
  // The link carries the two values by which ResetPassword finds the code: the identity account's
  // id and the code itself.
  const std::string link = frontend_base_url_ + "/setup-password?userId=" + row.keycloak_id +
                           "&code=" + row.code_request;
  try {
    SendForgotPassword(smtp_, user.fullname, user.email, link);
  } catch (const std::exception& e) {
    // The reply does not depend on the mail; the failure is kept for the operators.
    log_.Error()
        .Err(e.what())
        .Str("username", user.username)
        .Msg("the forgotten-password mail could not be sent");
  }
}

// ---- service: one-time codes
// --------------------------------------------------------------------------------

void UsersService::OtpRequest(const UserOtpRequest& request, std::string_view client) {
  CountCodeRequest(client);
  // The code is filed under the folded address, while the mail below goes to the address as it was
  // typed. Without a name, the address takes its place in the mail.
  OneTimePasswords row{.email = Mailbox(request.email),
                       .name = request.name.value_or(request.email),
                       .otp_code = GenerateNumericCode(6),
                       .is_active = true};
  if (!repo_.IssueOtp(row)) throw api::TooManyRequests(kTooManyCodesIssued, kIssueWindowSeconds);
  // Unlike in ForgotPassword, an exception from sending is not caught here and reaches the caller.
  // The stored code stays counted.
  SendRegistrationOtp(smtp_, *row.name, request.email, row.otp_code);
}

void UsersService::OtpValidation(const UserOtpValidation& request) {
  // The e-mail address wins when both are given. A lookup by username matches the `identity` that
  // SendLoginCode stores; OtpRequest sets none, so its codes are found by address.
  OtpKey key = OtpKey::kEmail;
  std::string value;
  if (request.email && !request.email->empty()) {
    value = Mailbox(*request.email);
  } else if (request.username && !request.username->empty()) {
    key = OtpKey::kIdentity;
    value = *request.username;
  }
  // Refused before the database is asked, so a request that names nobody charges no code.
  if (value.empty()) throw base::InvalidInput("OTP is not valid");
  const std::optional<OneTimePasswords> row = repo_.FindOtp(key, value, request.otp_code);
  if (!row) {
    if (repo_.CountWrongOtp(key, value)) throw base::Conflict(std::string(kTooManyWrongCodes));
    throw base::InvalidInput("OTP is not valid");
  }
  // A code read exactly at valid_until still passes. The test stands before the retirement below,
  // so an expired match leaves the other codes active.
  if (row->valid_until < records::Now()) throw base::InvalidInput("OTP has expired");
  // The code that worked stays valid until it expires; no other may be guessed meanwhile.
  repo_.RetireOtherOtps(key, value, row->id);
}

Users UsersService::CheckCredentials(const UserEmailValidationRequest& request, std::string_view client) {
  constexpr std::string_view kIncorrect = "username / password incorrect";
  // One message serves missing credentials, a refused password and an absent local row, so the
  // reply does not tell which it was. This first case is not counted as a try.
  if (!request.username || !request.password) throw base::InvalidInput(std::string(kIncorrect));
  SignInThrottle::Try attempt = AdmitPasswordTry(*request.username, client);
  try {
    // The tokens are dropped: signing in serves purely as the password check. An outage is not an
    // IdentityError, so it passes this handler and the Try gives its count back.
    keycloak_.Login(*request.username, *request.password);
  } catch (const identity::IdentityError&) {
    attempt.Failed();
    throw base::InvalidInput(std::string(kIncorrect));
  }
  // Reported before the local lookup: the password was right even if no row exists, and that must
  // not count as a failed guess.
  attempt.Succeeded();
  try {
    return repo_.FindByUsername(*request.username);
  } catch (const db::NotFound&) {
    throw base::InvalidInput(std::string(kIncorrect));
  }
}

void UsersService::SendLoginCode(const Users& user, const std::string& email,
                                 bool confirm_address, std::string_view client) {
  CountCodeRequest(client);
  // Storing the username as `identity` lets OtpValidation find this code by username as well as by
  // address.
  OneTimePasswords row{.email = Mailbox(email),
                       .identity = user.username,
                       .otp_code = GenerateNumericCode(6),
                       .is_active = true};
  std::optional<UsersRepository::AddressChange> change;
  // The user's row gets the address as typed, while the code's row above has the folded form.
  if (confirm_address) change = UsersRepository::AddressChange{user.id, email};
  if (!repo_.IssueOtp(row, change))
    throw api::TooManyRequests(kTooManyCodesIssued, kIssueWindowSeconds);
  SendLoginOtp(smtp_, user.fullname, email, row.otp_code);
}

std::string UsersService::EmailValidation(const UserEmailValidationRequest& request, std::string_view client) {
  const Users user = CheckCredentials(request, client);
  // An unset flag counts as not confirmed. The text returned is the reply's message and points the
  // client to SetupEmail, which sets the flag.
  if (!user.is_email_updated.value_or(false)) return "Continue to setup email";
  SendLoginCode(user, user.email, /*confirm_address=*/false, client);
  return "Email is valid and OTP has been sent";
}

std::string UsersService::SetupEmail(const UserEmailValidationRequest& request, std::string_view client) {
  const Users user = CheckCredentials(request, client);
  // Compared after the password check, so the reply tells nothing about the stored address to
  // someone without the password. Both sides are folded, so a difference in case is no mismatch.
  if (!request.old_email || Mailbox(user.email) != Mailbox(*request.old_email))
    throw base::InvalidInput("the old email is not same");
  if (!request.new_email || request.new_email->empty())
    throw base::InvalidInput("the new email is required");
  // The new address and its code are stored together, or neither when the issue limit refuses.
  SendLoginCode(user, *request.new_email, /*confirm_address=*/true, client);
  return "Email is valid and OTP has been sent";
}

// ---- routes
// ------------------------------------------------------------------------------------------------

void UsersModule::Routes(api::Routes& routes) {
  // Each route names who may call it, by Staff, Public, AdminOrSelf, AdminOrFirstUser or
  // ChecksItsCaller, and a new route needs such a choice too. The handlers capture `this`, so the
  // module must live as long as the routes do.
  api::Group g = routes.MakeGroup("/users");
  g.Get("/", api::ListRoute<UsersQueryRequestContext>(service, "Users list successfully retrieved"))
      .Summary("List active users")
      .Personal()
      .Staff();
  g.Get("/detail/:id", api::ShowRoute(service, "Users successfully retrieved"))
      .Summary("Get a user")
      .Personal()
      .Staff();
  g.Get("/username/:username",
        [this](http::Ctx& c) {
          api::Ok(c, "Users successfully retrieved",
                  records::ToJson(service.ShowByUsername(c.Param("username"))));
        })
      .Reply<UsersResponse>()
      .Summary("Get a user by username")
      .Personal()
      .Staff();
  g.Get("/info",
        [this](http::Ctx& c) {
          // The route is public and answers null data to an unknown caller instead of a 401, so a
          // client can use it to ask whether it is signed in.
          const std::optional<UsersResponse> user = service.ShowInfo(api::BearerOf(c));
          api::Ok(c, "Users successfully retrieve",
                  user ? json::value(records::ToJson(*user)) : json::value(nullptr));
        })
      .Reply<std::optional<UsersResponse>>()
      .DataAlways()
      .Bearer()
      .Summary("The calling user (data null when the Authorization header names nobody)")
      .Personal()
      .Public();
  // FirstRun tells Save which way to store the row; the final word on who is first falls in
  // CreateFirst.
  g.Post("/", api::BodyRoute<UsersCreateRequest>([this](http::Ctx& c, const UsersCreateRequest& r) {
           api::Ok(c, "Users successfully created",
                   StoredUserJson(service.Save(r, api::BearerOf(c), api::FirstRun(c))));
         }))
      .Reply<StoredUser>()
      .DataAlways()
      .Answers(503, std::string(kIdentityUnavailable))
      .Bearer()
      .Summary(
          "Create a user: the identity-server account, then the row (created_by_id from the "
          "Authorization header when given)")
      .Personal()
      .AdminOrFirstUser();
  g.Put("/:id", [this](http::Ctx& c) {
     const uint64_t id = api::ParseId(c.Param("id"));
     const auto request = api::ParseAndValidate<UsersUpdateRequest>(c);
     api::LogRequest(request);
     // The resolved caller goes along because AdminOrSelf settles who may use the route, while
     // Update decides which fields that caller may change.
     service.Update(id, request, api::ResolvedCaller(c));
     api::Ok(c, "Users successfully updated");
   })
      .Body<UsersUpdateRequest>()
      .Success("Users successfully updated")
      .Answers(403, "the caller is neither an administrator nor this user; or a staff body changes the "
                    "username, role, level or status")
      .Answers(503, std::string(kIdentityUnavailable))
      .Summary("Update a user and its identity-server account (username, role, level and status by an "
               "administrator only)").AdminOrSelf();
  g.Post("/login", api::BodyRoute<UserLogin>([this](http::Ctx& c, const UserLogin& r) {
           // c.Ip() is the client address that the throttle counts, so what it reports decides
           // which clients share one allowance.
           api::Ok(c, "Users successfully login", service.Login(r, c.Ip()));
         }))
      .Reply<boost::json::object>()
      .DataAlways()
      .Answers(401, "the identity server refused the credentials or the refresh token")
      .Answers(429, std::string(kTooManyPasswordTries))
      .Answers(503, std::string(kIdentityUnavailable))
      .Summary("Sign in with username and password, or refresh with refreshToken")
      .Personal()
      .Public();
  g.Post("/pareto-login", api::BodyRoute<UserLogin>([this](http::Ctx& c, const UserLogin& r) {
           api::Ok(c, "Users successfully login", records::ToJson(service.ParetoLogin(r, c.Ip())));
         }))
      .Reply<ParetoLoginResponse>()
      .DataAlways()
      .Answers(401,
               "the identity server refused the credentials, or the sign-in token is not valid")
      .Answers(429, std::string(kTooManyPasswordTries))
      .Answers(503, std::string(kIdentityUnavailable))
      .Summary(
          "Sign in, or refresh, with a PASETO v4.local token wrapping the identity server's tokens")
      .Personal()
      .Public();
  g.Delete("/:id", api::DeleteRoute(service, "Users successfully deleted")).Summary("Deactivate a user").AdminOrSelf();
  g.Post("/save-password", api::BodyRoute<UserSavePassword>([this](http::Ctx& c, const UserSavePassword& r) {
     // The bearer goes to the service whole, since SavePassword itself tests whether a header was
     // sent and whom it names.
     service.SavePassword(r, api::BearerOf(c));
     api::Ok(c, "Users password successfully update");
   }))
      .Bearer()
      .Answers(503, std::string(kIdentityUnavailable))
      .Summary("Change the calling user's own password").ChecksItsCaller();
  // Public because the caller cannot sign in yet: the mailed code takes the place of credentials.
  g.Post("/reset-password", api::BodyRoute<UserResetPassword>([this](http::Ctx& c, const UserResetPassword& r) {
     service.ResetPassword(r);
     api::Ok(c, "Users password successfully reset");
   }))
      .Answers(503, std::string(kIdentityUnavailable))
      .Summary("Set a new password with a mailed reset code (each code works once)").Public();
  g.Post("/forgot-password", api::BodyRoute<UserForgotPassword>([this](http::Ctx& c, const UserForgotPassword& r) {
     service.ForgotPassword(r, c.Ip());
     api::Ok(c, "Users forgot password has sent");
   }))
      .Answers(429, "too many codes asked for (from this address, or for this account)")
      .Summary("Mail a password reset link").Public();
  g.Post("/otp-request", api::BodyRoute<UserOtpRequest>([this](http::Ctx& c, const UserOtpRequest& r) {
     service.OtpRequest(r, c.Ip());
     api::Ok(c, "Otp has sent");
   }))
      .Answers(429, "too many codes asked for (from this address, or for this account)")
      .Summary("Mail a registration code, valid for 10 minutes").Public();
  g.Post("/otp-validation", api::BodyRoute<UserOtpValidation>([this](http::Ctx& c, const UserOtpValidation& r) {
     service.OtpValidation(r);
     api::Ok(c, "OTP is valid");
   }))
      .Summary("Check a mailed code by e-mail address, else by username").Public();
  g.Post("/email-validation",
         api::BodyRoute<UserEmailValidationRequest>([this](http::Ctx& c, const UserEmailValidationRequest& r) {
           // Both outcomes of EmailValidation are successes for the client, which tells them apart
           // by the message.
           api::Ok(c, service.EmailValidation(r, c.Ip()));
         }))
      .Answers(429, "too many wrong passwords, or too many codes asked for")
      .Answers(503, std::string(kIdentityUnavailable))
      .Summary("Check the credentials and mail a sign-in code to a confirmed address").Public();
  g.Post("/setup-email",
         api::BodyRoute<UserEmailValidationRequest>([this](http::Ctx& c, const UserEmailValidationRequest& r) {
           api::Ok(c, service.SetupEmail(r, c.Ip()));
         }))
      .Answers(429, "too many wrong passwords, or too many codes asked for")
      .Answers(503, std::string(kIdentityUnavailable))
      .Summary("Replace the e-mail address after checking the credentials and the old address, then mail a "
               "sign-in code").Public();
}

}  // namespace users
