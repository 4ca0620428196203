// The keeper's process entry point and its vfork-like start (raw.h), for the
// architectures raw.h knows.

#include "backend/primitives/sysproc/keeper/raw.h"

// Flags of CloneVfork's clone: CLONE_VM | CLONE_VFORK, SIGCHLD at the end.
#if defined(__x86_64__)

__asm__(
    ".text\n"
    ".globl _start\n"
    "_start:\n"
    "  xor %ebp, %ebp\n"
    "  mov %rsp, %rdi\n"
    "  and $-16, %rsp\n"
    "  call KeeperMain\n"
    "  hlt\n"
    ".globl CloneVfork\n"
    "CloneVfork:\n"
    "  mov %rdi, %r8\n"
    "  mov %rsi, %r9\n"
    "  mov %rdx, %rsi\n"
    "  mov $0x4111, %edi\n"
    "  xor %edx, %edx\n"
    "  xor %r10d, %r10d\n"
    "  mov $56, %eax\n"
    "  syscall\n"
    "  test %rax, %rax\n"
    "  jnz 1f\n"
    "  xor %ebp, %ebp\n"
    "  mov %r9, %rdi\n"
    "  call *%r8\n"
    "  mov %eax, %edi\n"
    "  mov $231, %eax\n"
    "  syscall\n"
    "  hlt\n"
    "1:\n"
    "  ret\n");

#elif defined(__aarch64__)

__asm__(
    ".text\n"
    ".globl _start\n"
    "_start:\n"
    "  mov x29, xzr\n"
    "  mov x30, xzr\n"
    "  mov x0, sp\n"
    "  bl KeeperMain\n"
    "  brk #0\n"
    ".globl CloneVfork\n"
    "CloneVfork:\n"
    "  mov x9, x0\n"
    "  mov x10, x1\n"
    "  mov x1, x2\n"
    "  mov x0, #0x4111\n"
    "  mov x2, xzr\n"
    "  mov x3, xzr\n"
    "  mov x4, xzr\n"
    "  mov x8, #220\n"
    "  svc #0\n"
    "  cbnz x0, 1f\n"
    "  mov x29, xzr\n"
    "  mov x0, x10\n"
    "  blr x9\n"
    "  mov x8, #94\n"
    "  svc #0\n"
    "  brk #0\n"
    "1:\n"
    "  ret\n");

#endif
