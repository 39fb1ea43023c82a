#include "orvane/core/cli.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <iostream>

namespace orvane {

const CLI::Validator kDecimal(
    [](std::string& text) -> std::string {
      size_t digits = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
      if (digits == text.size() || text.find_first_not_of("0123456789", digits) != std::string::npos) {
        return "Value " + text + " is not a decimal integer";
      }
      // The checks after this one read the text back: it leaves as digits with at most a minus.
      size_t first = text.find_first_not_of('0', digits);
      const std::string normal =
          (text[0] == '-' ? "-" : "") + (first == std::string::npos ? "0" : text.substr(first));
      if (!decimal_value(normal)) return "Value " + text + " does not fit a 64-bit integer";
      text = normal;
      return "";
    },
    "");

std::optional<int64_t> decimal_value(const std::string& text) {
  int64_t v = 0;
  auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (err != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

namespace {

// A check of a real option: `fits` of the value, else "Value <text> is <says>". A text that is no
// number passes here; the conversion reports it.
CLI::Validator real_check(bool (*fits)(double), const char* says) {
  return CLI::Validator(
      [fits, says](std::string& text) -> std::string {
        char* end = nullptr;
        const double v = std::strtod(text.c_str(), &end);
        if (end == text.c_str() || *end != '\0' || fits(v)) return "";
        return "Value " + text + " is " + says;
      },
      "");
}

// A check of an integer option (after kDecimal): at least `least`.
CLI::Validator integer_at_least(int64_t least) {
  return CLI::Validator(
      [least](std::string& text) -> std::string {
        const std::optional<int64_t> v = decimal_value(text);
        if (!v || *v >= least) return "";
        return "Value " + text + " is below " + std::to_string(least);
      },
      "");
}

}  // namespace

const CLI::Validator kRatio =
    real_check([](double v) { return std::isfinite(v) && v >= 0.0 && v <= 1.0; }, "not a ratio between 0 and 1");
const CLI::Validator kAtLeastOne = integer_at_least(1);
const CLI::Validator kNotNegative = integer_at_least(0);
const CLI::Validator kPositiveFinite =
    real_check([](double v) { return std::isfinite(v) && v > 0.0; }, "not a finite number above 0");

void keep_last_values(CLI::App& app) { app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast); }

CLI::Option* add_integer(CLI::App& app, const std::string& name, int64_t& value, const std::string& help) {
  return app.add_option(name, value, help)->transform(kDecimal);
}

namespace {

// "--data", "--data and --gt", "--data, --gt and --model".
std::string listed(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    out += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + names[i];
  }
  return out;
}

// The error as the usage shows it: every required option that is missing, and arguments nobody
// expected in the order given.
std::string error_text(const CLI::App& app, const CLI::ParseError& e) {
  if (dynamic_cast<const CLI::RequiredError*>(&e) != nullptr) {
    std::vector<std::string> missing;
    for (const CLI::Option* o : app.get_options()) {
      if (o->get_required() && o->count() == 0) missing.push_back(o->get_name());
    }
    if (!missing.empty()) return listed(missing) + (missing.size() > 1 ? " are" : " is") + " required";
  }
  if (dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr) {
    // The parser's own message lists them in reverse, as it took the arguments last-first; what
    // it keeps as left over is in the order given.
    const std::vector<std::string> extras = app.remaining();
    std::string text = extras.size() > 1 ? "The following arguments were not expected:" : "The following argument was not expected:";
    for (const std::string& a : extras) text += " " + a;
    return text;
  }
  return e.what();
}

}  // namespace

std::optional<int> parse_options(CLI::App& app, const std::vector<std::string>& args) {
  // CLI11 takes the arguments last-first.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    std::cout << app.help();
    return 0;
  } catch (const CLI::ParseError& e) {
    return option_error(app, error_text(app, e));
  }
  return std::nullopt;
}

int option_error(const CLI::App& app, const std::string& message) {
  std::cerr << app.help() << app.get_name() << ": error: " << message << "\n";
  return 2;
}

}  // namespace orvane
