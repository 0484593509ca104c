/*
 * Decides whether a sign-in try may go ahead and records how it ended, counting per address, per
 * username and per pair of the two. Begin asks the shared store, where a Lua script does the check
 * and the count in one step, or else the table of this process under its mutex. The Try it hands
 * out remembers which side counted it, and its end goes back to that side. The scripts and the
 * Local methods state the same rules twice, so a change to one needs the same change in the other.
 */
#include "modules/users/throttle.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "platform/redis/redis.h"

namespace users {

namespace {
constexpr std::string_view kSpace = "signin";

// The wall clock, because `last` in the store is compared by several processes; a steady clock's
// zero point means nothing outside its own host.
int64_t WallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int64_t IntegerOf(const redis::Reply& r) {
  if (r.type == redis::Reply::Type::kInteger) return r.integer;
  return r.type == redis::Reply::Type::kString ? std::strtoll(r.text.c_str(), nullptr, 10) : 0;
}

// Each key is a hash of `failures`, `inflight` and `last` (the wall-clock milliseconds of the last
// failure), forgotten by the store a window after it last changed. KEYS: the address's, the
// username's and the pair's; ARGV: now, the free tries, the window in milliseconds. Answers the
// milliseconds to wait, or 0 once the try is counted in flight on all three.
constexpr std::string_view kBeginScript = R"lua(
local now, free, window = tonumber(ARGV[1]), tonumber(ARGV[2]), tonumber(ARGV[3])
local function counts(key)
  local v = redis.call('HMGET', key, 'failures', 'inflight', 'last')
  local failures, inflight, last = tonumber(v[1]) or 0, tonumber(v[2]) or 0, tonumber(v[3]) or 0
  if now - last >= window then failures = 0 end
  return failures, inflight, last
end
local function wait(key)
  local failures, inflight, last = counts(key)
  if failures + inflight < free then return 0 end
  if inflight > 0 then return 1000 end
  local delay = math.min(2 ^ math.min(failures - free, 30) * 1000, window)
  return math.max(0, math.ceil(last + delay - now))
end
local w = wait(KEYS[1])
local pair_failures, pair_inflight = counts(KEYS[3])
if pair_failures + pair_inflight > 0 then w = math.max(w, wait(KEYS[2])) end
if w > 0 then return w end
for i = 1, 3 do
  redis.call('HINCRBY', KEYS[i], 'inflight', 1)
  redis.call('PEXPIRE', KEYS[i], window)
end
return 0
)lua";

// KEYS as above; ARGV: now, the window in milliseconds, and how the try ended (failed, succeeded
// or abandoned). Answers the failures of the address and of the username.
constexpr std::string_view kEndScript = R"lua(
local now, window, outcome = tonumber(ARGV[1]), tonumber(ARGV[2]), ARGV[3]
for i = 1, 3 do
  if redis.call('EXISTS', KEYS[i]) == 1 and redis.call('HINCRBY', KEYS[i], 'inflight', -1) < 0 then
    redis.call('HSET', KEYS[i], 'inflight', 0)
  end
end
if outcome == 'succeeded' then redis.call('DEL', KEYS[2], KEYS[3]) end
if outcome ~= 'failed' then return {0, 0} end
local failures = {}
for i = 1, 3 do
  local last = tonumber(redis.call('HGET', KEYS[i], 'last')) or 0
  if now - last >= window then redis.call('HSET', KEYS[i], 'failures', 0) end
  failures[i] = redis.call('HINCRBY', KEYS[i], 'failures', 1)
  redis.call('HSET', KEYS[i], 'last', now)
  redis.call('PEXPIRE', KEYS[i], window)
end
return {failures[1], failures[2]}
)lua";

// The outcome's numeric value is the index, so this order must follow Try::Outcome. kEndScript
// compares against these exact words.
std::string_view OutcomeName(int outcome) {
  static constexpr std::string_view kNames[] = {"failed", "succeeded", "abandoned"};
  return kNames[outcome];
}

}  // namespace

// A window of zero would make a failure count as past at once, since `now - last >= window` would
// hold right away, and PEXPIRE with 0 would delete the key just written.
SignInThrottle::SignInThrottle(int64_t free_tries, std::chrono::seconds window,
                               redis::Client* shared, logging::Logger log)
    : free_tries_(std::max<int64_t>(1, free_tries)),
      window_(std::max(window, std::chrono::seconds(1))),
      shared_(shared),
      log_(log) {}

SignInThrottle::Keys SignInThrottle::KeysOf(std::string_view username,
                                            std::string_view address) const {
  // Folding case makes "Anna" and "ANNA" share one count. The cast to unsigned char is needed
  // because std::tolower is undefined for negative char values.
  std::string name;
  name.reserve(username.size());
  for (char c : username) name += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // An address holds no blank, so the pair's key cannot be read two ways.
  return {"address:" + std::string(address), "user:" + name,
          "pair:" + std::string(address) + " " + name};
}

// Asked anew at each Begin, so counting moves to this process while the store is down and back
// again afterwards.
bool SignInThrottle::UseShared() const { return shared_ && !shared_->Down(); }

// With 5 free tries, failure 5 gives 1 s, failure 6 gives 2 s and failure 8 gives 8 s. With a
// window of 300 s, failure 14 would give 512 s and is held to 300. The limit of 30 doublings keeps
// the shift within range.
std::chrono::milliseconds SignInThrottle::Delay(int64_t failures) const {
  if (failures < free_tries_) return std::chrono::milliseconds(0);
  const int64_t doublings = std::min<int64_t>(failures - free_tries_, 30);
  return std::min<std::chrono::milliseconds>(std::chrono::seconds(int64_t{1} << doublings),
                                             window_);
}

// The local twin of `wait` in kBeginScript. With 3 free tries and 3 failures, the last 400 ms ago,
// the answer is 600. With 2 failures and 1 try in flight the sum also reaches 3, and the answer is
// a flat 1000, because how that try ends is not known yet.
int64_t SignInThrottle::WaitMs(const Counts& counts, Clock::time_point now) const {
  const int64_t failures = now - counts.last >= window_ ? 0 : counts.failures;
  if (failures + counts.in_flight < free_tries_) return 0;
  if (counts.in_flight > 0) return 1000;  // a try past the allowance is under way
  const auto until = counts.last + Delay(failures);
  return until <= now ? 0 : std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
}

// `now` steers the local table; the store's script gets the wall clock instead.
SignInThrottle::Admission SignInThrottle::Begin(std::string_view username, std::string_view address,
                                                Clock::time_point now) {
  const Keys keys = KeysOf(username, address);
  int64_t wait_ms = 0;
  bool shared = false;
  if (UseShared()) {
    try {
      wait_ms = SharedBegin(keys);
      shared = true;
    } catch (const redis::Unavailable&) {
      // Counted here until the store answers again.
    }
  }
  if (!shared) wait_ms = LocalBegin(keys, now);
  // Rounded up to whole seconds: 1 ms gives 1, 1000 ms gives 1 and 1001 ms gives 2, so a refusal
  // never names a wait of zero.
  if (wait_ms > 0) return {.admitted = std::nullopt, .wait_seconds = (wait_ms + 999) / 1000};
  // The Try keeps a plain pointer to this throttle, so it must not outlive it. It carries the
  // username as typed; End folds it again and so reaches the same keys.
  return {.admitted = Try(this, std::string(username), std::string(address), shared),
          .wait_seconds = 0};
}

int64_t SignInThrottle::SharedBegin(const Keys& keys) {
  // The three keys must stand in the order address, user, pair, as the script picks them by
  // position.
  const redis::Reply r = shared_->Run(
      {"EVAL", std::string(kBeginScript), "3", shared_->Key(kSpace, keys.address),
       shared_->Key(kSpace, keys.user), shared_->Key(kSpace, keys.pair), std::to_string(WallMs()),
       std::to_string(free_tries_), std::to_string(std::chrono::milliseconds(window_).count())});
  // An error reply is turned into the exception for an unreachable store, so Begin falls back to
  // the local table in both cases.
  if (r.IsError()) throw redis::Unavailable("the store refused: " + r.text);
  return IntegerOf(r);
}

void SignInThrottle::SharedEnd(const Keys& keys, Try::Outcome outcome, int64_t& address_failures,
                               int64_t& user_failures) {
  const redis::Reply r = shared_->Run(
      {"EVAL", std::string(kEndScript), "3", shared_->Key(kSpace, keys.address),
       shared_->Key(kSpace, keys.user), shared_->Key(kSpace, keys.pair), std::to_string(WallMs()),
       std::to_string(std::chrono::milliseconds(window_).count()),
       std::string(OutcomeName(static_cast<int>(outcome)))});
  if (r.IsError()) throw redis::Unavailable("the store refused: " + r.text);
  // A reply of another shape leaves both counts at the zeros the caller set, and End then logs no
  // lockout.
  if (r.type == redis::Reply::Type::kArray && r.elements.size() == 2) {
    address_failures = IntegerOf(r.elements[0]);
    user_failures = IntegerOf(r.elements[1]);
  }
}

int64_t SignInThrottle::LocalBegin(const Keys& keys, Clock::time_point now) {
  // Check and count share one lock; otherwise two tries at once could both take the last free
  // place.
  std::lock_guard lock(mutex_);
  Sweep(now);
  int64_t wait_ms = 0;
  auto counts_of = [&](const std::string& key) {
    // A lookup with find, not operator[], so a refused try adds no entry to the table.
    const auto it = counts_.find(key);
    return it == counts_.end() ? Counts{} : it->second;
  };
  wait_ms = WaitMs(counts_of(keys.address), now);
  const Counts pair = counts_of(keys.pair);
  const int64_t pair_failures = now - pair.last >= window_ ? 0 : pair.failures;
  // The username's count matters once this address has tried that name. Fifty failures for "anna"
  // from elsewhere do not delay an address with no recent try of hers.
  if (pair_failures + pair.in_flight > 0)
    wait_ms = std::max(wait_ms, WaitMs(counts_of(keys.user), now));
  if (wait_ms > 0) return wait_ms;
  for (const std::string* key : {&keys.address, &keys.user, &keys.pair}) ++counts_[*key].in_flight;
  return 0;
}

void SignInThrottle::LocalEnd(const Keys& keys, Try::Outcome outcome, int64_t& address_failures,
                              int64_t& user_failures) {
  const Clock::time_point now = Clock::now();
  std::lock_guard lock(mutex_);
  for (const std::string* key : {&keys.address, &keys.user, &keys.pair}) {
    const auto it = counts_.find(*key);
    // The entry may be gone, or be new with nothing in flight, if another try succeeded meanwhile
    // and erased it. The test keeps the count from dropping below zero.
    if (it != counts_.end() && it->second.in_flight > 0) --it->second.in_flight;
  }
  // The address keeps its failures: succeeding with one username does not wipe what was failed
  // with others from there.
  if (outcome == Try::Outcome::kSucceeded) {
    counts_.erase(keys.user);
    counts_.erase(keys.pair);
  }
  if (outcome != Try::Outcome::kFailed) return;
  for (const std::string* key : {&keys.address, &keys.user, &keys.pair}) {
    Counts& counts = counts_[*key];
    // Old failures are dropped before the new one is added, so the first failure after a quiet
    // window counts as 1.
    if (now - counts.last >= window_) counts.failures = 0;
    ++counts.failures;
    counts.last = now;
  }
  address_failures = counts_[keys.address].failures;
  user_failures = counts_[keys.user].failures;
}

void SignInThrottle::End(const Try& t, Try::Outcome outcome) {
  const Keys keys = KeysOf(t.username_, t.address_);
  int64_t address_failures = 0, user_failures = 0;
  bool counted = false;
  // The side is the one that counted the try, not the one in use now, even if the store has gone
  // down since.
  if (t.shared_) {
    try {
      SharedEnd(keys, outcome, address_failures, user_failures);
      counted = true;
    } catch (const redis::Unavailable&) {
      // The try was counted there; the store forgets it a window after it last changed.
    }
  } else {
    LocalEnd(keys, outcome, address_failures, user_failures);
    counted = true;
  }
  if (!counted || outcome != Try::Outcome::kFailed) return;
  if (address_failures < free_tries_ && user_failures < free_tries_) return;
  // A new wait begins: for the address, or for the addresses that tried this username.
  const auto wait = std::max(Delay(address_failures), Delay(user_failures));
  log_.Warn()
      .Str("address", t.address_)
      .Str("username", t.username_)
      .Int("address_failures", address_failures)
      .Int("username_failures", user_failures)
      .Int("wait_seconds", std::chrono::ceil<std::chrono::seconds>(wait).count())
      .Msg("sign-in locked out: further tries must wait");
}

void SignInThrottle::Sweep(Clock::time_point now) {
  // Keys whose window has passed go once a window, so guessing with ever new names cannot grow
  // the table without bound for longer than that.
  if (now < next_sweep_) return;
  next_sweep_ = now + window_;
  std::erase_if(counts_, [&](const auto& item) {
    // An entry with a try in flight stays even when its `last` looks long past, as it does for a
    // key that has not failed yet; erasing it would lose the count.
    return item.second.in_flight == 0 && now - item.second.last >= window_;
  });
}

// Emptying the source's pointer makes its destructor do nothing; otherwise one try would be given
// back twice.
SignInThrottle::Try::Try(Try&& other) noexcept
    : throttle_(std::exchange(other.throttle_, nullptr)),
      username_(std::move(other.username_)),
      address_(std::move(other.address_)),
      shared_(other.shared_) {}

SignInThrottle::Try::~Try() { End(Outcome::kAbandoned); }

void SignInThrottle::Try::Failed() { End(Outcome::kFailed); }

void SignInThrottle::Try::Succeeded() { End(Outcome::kSucceeded); }

void SignInThrottle::Try::End(Outcome outcome) {
  // Clearing the pointer first makes the first ending the one that counts: the destructor after
  // Failed or Succeeded finds null and returns.
  SignInThrottle* throttle = std::exchange(throttle_, nullptr);
  if (!throttle) return;
  // The destructor comes through here too, and an exception leaving a destructor would end the
  // process.
  try {
    throttle->End(*this, outcome);
  } catch (...) {
    // Counting never fails a sign-in.
  }
}

}  // namespace users
