#pragma once
// The keeper's whole view of the system: system calls made directly, a
// process entry point and a vfork-like start on a stack of its own. The keeper
// is built without the C library: a static C library's own start-up touches a
// score of pages, and on a virtual machine every first touch of a page is an
// expensive fault that every process tree would pay.
//
// Calls return the result, or -errno on failure; nothing here keeps state.

#include <asm/unistd.h>

namespace zolt::sysproc::raw {

#if defined(__x86_64__)

inline long Call(long n, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0, long f = 0) {
  long result;
  register long r10 __asm__("r10") = d;
  register long r8 __asm__("r8") = e;
  register long r9 __asm__("r9") = f;
  __asm__ volatile("syscall"
                   : "=a"(result)
                   : "a"(n), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8), "r"(r9)
                   : "rcx", "r11", "memory");
  return result;
}

#elif defined(__aarch64__)

inline long Call(long n, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0, long f = 0) {
  register long x8 __asm__("x8") = n;
  register long x0 __asm__("x0") = a;
  register long x1 __asm__("x1") = b;
  register long x2 __asm__("x2") = c;
  register long x3 __asm__("x3") = d;
  register long x4 __asm__("x4") = e;
  register long x5 __asm__("x5") = f;
  __asm__ volatile("svc 0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2), "r"(x3), "r"(x4), "r"(x5) : "memory");
  return x0;
}

#else
#error "the tree keeper knows the system call convention of x86-64 and AArch64 only"
#endif

// Starts a child that shares this process's memory and runs fn(arg) on
// `stack_top`, while this process waits until the child execs or ends (the
// semantics of vfork). Returns the child's pid or -errno. The child ends with
// fn's result if fn returns.
extern "C" long CloneVfork(int (*fn)(void*), void* arg, void* stack_top);

}  // namespace zolt::sysproc::raw
