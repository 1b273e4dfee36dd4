// The placeholder rule of the engine's text templates.
#include "util/template_fill.h"

#include <fmt/format.h>

#include <stdexcept>

namespace orlith::util {

namespace {

[[noreturn]] void malformed(std::string_view tmpl, std::string_view why) {
  throw std::logic_error(fmt::format("malformed template ({}): {}", why, tmpl));
}

}  // namespace

std::string fill(std::string_view tmpl, std::span<const std::string_view> args) {
  std::string out;
  out.reserve(tmpl.size() + 64);
  std::size_t next = 0;  // the argument a bare "{}" takes
  std::size_t i = 0;
  while (i < tmpl.size()) {
    char c = tmpl[i];
    if (c == '}') {
      // "}}" is an escaped brace; any other '}' outside a placeholder is malformed.
      if (i + 1 < tmpl.size() && tmpl[i + 1] == '}') {
        out.push_back('}');
        i += 2;
        continue;
      }
      malformed(tmpl, "lone '}'");
    }
    if (c != '{') {
      out.push_back(c);
      ++i;
      continue;
    }
    if (i + 1 < tmpl.size() && tmpl[i + 1] == '{') {
      out.push_back('{');
      i += 2;
      continue;
    }
    // The first '}' ends the placeholder, so "{a{b}" has the inside "a{b" and fails the number
    // check.
    std::size_t close = tmpl.find('}', i + 1);
    if (close == std::string_view::npos) malformed(tmpl, "unclosed '{'");
    std::string_view inside = tmpl.substr(i + 1, close - i - 1);
    std::size_t index = next;
    // An empty inside takes `next`; otherwise the digits are read as decimal, so "{12}" takes
    // argument 12.
    if (!inside.empty()) {
      index = 0;
      for (char d : inside) {
        if (d < '0' || d > '9') malformed(tmpl, "placeholder is not a number");
        index = index * 10 + static_cast<std::size_t>(d - '0');
      }
    }
    // Checked only after the digits are read, so an index equal to args.size() is refused here.
    if (index >= args.size()) malformed(tmpl, "placeholder past the arguments");
    out.append(args[index]);
    // Both forms set the successor, so "{2} {}" fills arguments 2 then 3.
    next = index + 1;
    i = close + 1;
  }
  return out;
}

std::string fill(std::string_view tmpl, std::initializer_list<std::string_view> args) {
  return fill(tmpl, std::span<const std::string_view>(args.begin(), args.size()));
}

}  // namespace orlith::util
