// The Prometheus text exposition format (version 0.0.4): families of samples, each family
// opened by its HELP and TYPE lines, label values and help texts escaped.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace middleware {

class Exposition {
 public:
  static constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";
  using Labels = std::initializer_list<std::pair<std::string_view, std::string_view>>;

  // Opens a family: `type` is counter, gauge or histogram.
  void Family(std::string_view name, std::string_view type, std::string_view help);
  // One sample.
  void Sample(std::string_view name, Labels labels, double value);
  void Sample(std::string_view name, double value) { Sample(name, {}, value); }
  // A family of one sample without labels.
  void Single(std::string_view name, std::string_view type, std::string_view help, double value) {
    Family(name, type, help);
    Sample(name, value);
  }

  std::string Take() { return std::move(out_); }

  // A value as a sample carries it: the shortest decimal that reads back the same, NaN, +Inf or
  // -Inf (a histogram's bounds are written so in their "le" label).
  static std::string Number(double value);

 private:
  std::string out_;
};

}  // namespace middleware
