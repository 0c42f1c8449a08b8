// Faults the kernel injects into a test's forked child: a seccomp filter that, on x86-64, looks at
// each system call's number (and what the rules after it load) and allows the rest.
#ifndef QELMAIL_SECCOMP_FAULT_H
#define QELMAIL_SECCOMP_FAULT_H

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <vector>

// Installs `rules` after a prologue that allows every call of another architecture and loads the
// call's number; the rules end in a return. False where there is no such filter (then the test
// skips).
inline bool install_syscall_filter(const std::vector<sock_filter>& rules)
{
#if defined(__x86_64__)
    std::vector<sock_filter> filter = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
    };
    filter.insert(filter.end(), rules.begin(), rules.end());
    sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
#else
    (void)rules;
    return false;
#endif
}

#endif
