// Preloaded into a child tclsh by tcl.threads: ends a thread as Windows
// does, unwinding none of its frames. Tcl has finalised the thread when it
// calls pthread_exit; the thread then just stops, and the kernel wakes a
// thread that joins it.
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

extern "C" void pthread_exit(void*) {
  for (;;) syscall(SYS_exit, 0);
}
