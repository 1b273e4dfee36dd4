// Character properties from Unicode's own tables, compiled in: what counts as a letter,
// a number or white space never depends on the process's locale or on which locales
// the system has installed.
#pragma once

namespace orlith::util::unicode {

// Unicode Alphabetic, or a number (general category Nd, Nl or No).
bool is_alphanumeric(char32_t cp);
// Unicode White_Space.
bool is_white_space(char32_t cp);

}  // namespace orlith::util::unicode
