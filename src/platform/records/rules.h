// A field's validation rules, written as text where the field is declared and parsed once, when
// the program is built:
//
//   v("email", email, "required,email,max=100");
//
// The text converts to Rules only at compile time, so a rule that does not exist ("requried"),
// a limit that is no number ("min=x") or a rule that lacks its parameter stops the build at the
// field that says it. The validator and the API document read the same parsed rules.
//
// The rules: required, omitempty (the others are skipped for an empty value), min=N / max=N (a
// number's value, a text's length in characters, a list's item count), email, lowercase,
// visibleascii, oneof=a b c, secret (never logged, a password field in the document), commalist
// (the text is a comma-separated list: min and max count its items) and dive (the rules after it
// apply to each item of a list).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

namespace records {

enum class RuleTag : uint8_t {
  kRequired, kOmitEmpty, kMin, kMax, kEmail, kLowercase, kVisibleAscii, kOneOf, kSecret, kCommaList, kDive
};

struct Rule {
  RuleTag tag = RuleTag::kRequired;
  std::string_view param;  // the text after '=' (min, max, oneof); empty otherwise
};

class Rules {
 public:
  static constexpr size_t kMaxRules = 8;

  constexpr Rules() = default;
  // Parses "rule,rule=param,..." at compile time; a malformed list does not compile.
  consteval Rules(const char* text) { Parse(std::string_view(text)); }  // NOLINT: implicit on purpose

  constexpr const Rule* begin() const { return rules_.data(); }
  // The rules that apply to the value itself: those before any dive.
  constexpr const Rule* end() const { return rules_.data() + (dive_ < size_ ? dive_ : size_); }
  constexpr bool empty() const { return begin() == end(); }
  constexpr bool Has(RuleTag tag) const {
    for (const Rule& rule : *this)
      if (rule.tag == tag) return true;
    return false;
  }
  // Whether a dive asks for each item of a list to be checked (with Items(), and an item that is
  // a record field by field).
  constexpr bool Dives() const { return dive_ < size_; }
  // The rules after a dive, for each item of a list; none when there is no dive.
  constexpr Rules Items() const {
    Rules out;
    for (size_t i = dive_ + 1; i < size_; ++i) out.rules_[out.size_++] = rules_[i];
    return out;
  }
  // These rules without `tag`, dives and item rules kept.
  constexpr Rules Without(RuleTag tag) const {
    Rules out;
    for (size_t i = 0; i < size_; ++i) {
      if (i < dive_ && rules_[i].tag == tag) continue;
      if (i == dive_) out.dive_ = out.size_;
      out.rules_[out.size_++] = rules_[i];
    }
    return out;
  }

 private:
  // Run only from the consteval constructor: reaching a throw there is what stops the build.
  constexpr void Parse(std::string_view text) {
    while (!text.empty()) {
      const size_t comma = text.find(',');
      const std::string_view item = text.substr(0, comma);
      text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
      if (item.empty()) continue;
      const size_t equals = item.find('=');
      const std::string_view name = item.substr(0, equals);
      const std::string_view param = equals == std::string_view::npos ? std::string_view{} : item.substr(equals + 1);
      Rule rule{TagOf(name), param};
      const bool takes_param = rule.tag == RuleTag::kMin || rule.tag == RuleTag::kMax || rule.tag == RuleTag::kOneOf;
      if (takes_param && param.empty()) throw "this validation rule needs a parameter";
      if (!takes_param && equals != std::string_view::npos) throw "this validation rule takes no parameter";
      if ((rule.tag == RuleTag::kMin || rule.tag == RuleTag::kMax) && !IsNumber(param))
        throw "a min or max rule needs a number";
      if (size_ == kMaxRules) throw "too many validation rules on one field";
      if (rule.tag == RuleTag::kDive) {
        if (dive_ < size_) throw "one dive per field";
        dive_ = size_;
      }
      rules_[size_++] = rule;
    }
  }
  static constexpr RuleTag TagOf(std::string_view name) {
    constexpr std::pair<std::string_view, RuleTag> kNames[] = {
        {"required", RuleTag::kRequired}, {"omitempty", RuleTag::kOmitEmpty}, {"min", RuleTag::kMin},
        {"max", RuleTag::kMax},           {"email", RuleTag::kEmail},         {"lowercase", RuleTag::kLowercase},
        {"visibleascii", RuleTag::kVisibleAscii}, {"oneof", RuleTag::kOneOf}, {"secret", RuleTag::kSecret},
        {"commalist", RuleTag::kCommaList}, {"dive", RuleTag::kDive}};
    for (const auto& [known, tag] : kNames)
      if (known == name) return tag;
    throw "unknown validation rule";
  }
  static constexpr bool IsNumber(std::string_view text) {
    if (!text.empty() && text.front() == '-') text.remove_prefix(1);
    if (text.empty()) return false;
    bool dot = false;
    for (char c : text) {
      if (c == '.' && !dot) dot = true;
      else if (c < '0' || c > '9') return false;
    }
    return true;
  }

  std::array<Rule, kMaxRules> rules_{};
  size_t size_ = 0;
  size_t dive_ = kMaxRules;  // the index of the dive; kMaxRules when there is none
};

}  // namespace records
