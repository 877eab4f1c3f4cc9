// A deliberate leak. In the address-sanitizer build CTest expects this
// program to fail: LeakSanitizer must report the block, which shows that the
// asan leg would fail on any leak in the test suite.
#include <cstdlib>
#include <cstring>

namespace {

void* volatile g_block = nullptr;

__attribute__((noinline)) void Leak() {
  g_block = std::malloc(4096);
  std::memset(g_block, 1, 4096);
  g_block = nullptr;  // the last pointer to the block is gone
}

}  // namespace

int main() {
  Leak();
  return 0;
}
