// Sets or clears one variable of the test process's environment, on every
// platform the tests run on.
#pragma once

#include <cstdlib>

namespace etabul::test {

inline void SetEnvVar(const char* name, const char* value) {
#ifdef _WIN32
  _putenv_s(name, value);
#else
  setenv(name, value, 1);
#endif
}

// An empty value removes the variable on Windows too.
inline void ClearEnvVar(const char* name) {
#ifdef _WIN32
  _putenv_s(name, "");
#else
  unsetenv(name);
#endif
}

}  // namespace etabul::test
