// Fills the engine's text templates: SQL statements and DDL kept verbatim as constants.
// A template may mix bare "{}" and numbered "{n}" placeholders, which fmt refuses, so
// the texts would otherwise have to be rewritten; this filler takes them as they stand.
#pragma once

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace orlith::util {

// Fills `tmpl`. "{n}" takes argument n (from 0); a bare "{}" takes the argument after
// the one the previous placeholder used, so the first "{}" takes argument 0 and a "{}"
// after "{3}" takes argument 4. "{{" and "}}" stand for single braces.
// Templates are the engine's own constants, so a malformed one (an unclosed brace, an
// argument past the end) is a fault of the program: it throws std::logic_error.
std::string fill(std::string_view tmpl, std::span<const std::string_view> args);
std::string fill(std::string_view tmpl, std::initializer_list<std::string_view> args);

}  // namespace orlith::util
