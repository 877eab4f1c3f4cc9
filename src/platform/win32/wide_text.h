// UTF-8 <-> UTF-16 for the Win32 layer: the library keeps paths as UTF-8 and
// hands them to the wide-character forms of the path calls.
#pragma once

#include <string>

namespace etabul::platform {

// The UTF-16 form of a UTF-8 text; false for invalid UTF-8, an embedded zero
// (a path would end early) or a text too long to convert.
bool Utf8ToWide(const std::string& text, std::wstring* wide);

// The UTF-8 form of UTF-16 units; a lone surrogate becomes U+FFFD.
std::string WideToUtf8(const wchar_t* text, size_t length);

}  // namespace etabul::platform
