// A thread that can get no descriptor, for tests of what code does in a
// process that has leaked them all (test-only).
#pragma once

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <exception>
#include <functional>
#include <iterator>
#include <string>
#include <thread>

namespace kivo::base::testing {

// Runs `fn` on a thread of its own on which every call that makes a socket,
// an event descriptor, an epoll instance or a timer descriptor fails with
// EMFILE, as in a process that has leaked all its descriptors. Only that
// thread is held to it (a seccomp filter, which ends with the thread), so
// the sanitizers' own pipes and the rest of the program are left alone.
// Returns what `fn` threw, if anything.
inline std::string WithNoDescriptors(const std::function<void()>& fn) {
  std::string thrown;
  std::thread t([&] {
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_socket, 6, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_eventfd2, 5, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_eventfd, 4, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_epoll_create1, 3, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_epoll_create, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_timerfd_create, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EMFILE & SECCOMP_RET_DATA)),
    };
    sock_fprog prog{static_cast<unsigned short>(std::size(code)), code};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog) != 0) {
      thrown = std::string("cannot install the filter: ") + std::strerror(errno);
      return;
    }
    try {
      fn();
    } catch (const std::exception& e) {
      thrown = e.what();
    } catch (...) {
      thrown = "(not a std::exception)";
    }
  });
  t.join();
  return thrown;
}

}  // namespace kivo::base::testing
