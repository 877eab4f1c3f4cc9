// What file names can hold on the platform the tests run on.
#pragma once

namespace etabul::test {

// POSIX file names are bytes, so a name need not be UTF-8; Windows names
// are UTF-16, which the tools read and write as UTF-8.
#ifdef _WIN32
constexpr bool kFileNamesAreBytes = false;
#else
constexpr bool kFileNamesAreBytes = true;
#endif

}  // namespace etabul::test
