// A thread that ends through pthread_exit is unwound by the unwinder alone,
// which the address sanitizer does not hear of: the frames that the exit
// abandons keep their red zones poisoned, and a destructor that the
// unwinding runs above them reads as bad stack. What the sanitizer does
// before a throw or a longjmp is done here first.
#include <dlfcn.h>

extern "C" {
void __asan_handle_no_return();
[[noreturn]] void pthread_exit(void* value);
}

extern "C" [[noreturn]] void pthread_exit(void* value) {
  using Exit = void (*)(void*);
  static const Exit real = reinterpret_cast<Exit>(dlsym(RTLD_NEXT, "pthread_exit"));
  __asan_handle_no_return();
  real(value);
  __builtin_unreachable();
}
