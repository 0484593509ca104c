// Validation rules are parsed when the program is built: each RULES_CASE but 0 must fail to
// compile (tests/CMakeLists.txt compiles every case; 0 shows the file compiles at all).
#include "platform/records/rules.h"

#ifndef RULES_CASE
#define RULES_CASE 0
#endif

#if RULES_CASE == 0
constexpr records::Rules kRules = "required,min=1,max=2.5,oneof=a b,email,secret,dive,min=-3";
static_assert(kRules.Has(records::RuleTag::kSecret) && !kRules.Has(records::RuleTag::kDive) && kRules.Dives());
static_assert(kRules.Items().Has(records::RuleTag::kMin) && !kRules.Items().Has(records::RuleTag::kEmail));
static_assert(!kRules.Without(records::RuleTag::kRequired).Has(records::RuleTag::kRequired));
#elif RULES_CASE == 1
constexpr records::Rules kRules = "requried";  // misspelt
#elif RULES_CASE == 2
constexpr records::Rules kRules = "min=x";  // not a number
#elif RULES_CASE == 3
constexpr records::Rules kRules = "max";  // no limit
#elif RULES_CASE == 4
constexpr records::Rules kRules = "email=1";  // a parameter on a rule that takes none
#elif RULES_CASE == 5
constexpr records::Rules kRules = "dive,dive";
#endif

int main() { return 0; }
