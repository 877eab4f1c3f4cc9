// Text from a named codeset to UTF-8, as the POSIX Env converts the
// process's ANSI text.
#pragma once

#include <cstddef>
#include <string>

namespace etabul::platform {

// Converts length bytes of text in the codeset (an iconv name such as
// "CP1252") to UTF-8. ASCII text is copied as it is; UTF-8 (and the plain
// C/POSIX locale's ASCII) is validated; any other codeset goes through iconv.
// Every invalid sequence becomes U+FFFD.
std::string ConvertToUtf8(const char* codeset, const char* text, size_t length);

// The section sign (U+00A7) in the codeset: C2 A7 in UTF-8 (and the C/POSIX
// locale's ASCII, read as UTF-8), the codeset's own bytes elsewhere, empty
// when the codeset has none or iconv does not know it.
std::string SectionSignIn(const char* codeset);

// The codeset of the current LC_CTYPE locale, as ConvertToUtf8 takes it.
const char* CurrentCodeset();

}  // namespace etabul::platform
