/* Preloaded into the 32-bit wine processes that run under user-mode qemu-i386
 * (setup.sh builds it; scripts/wine32-run hands it to them through QEMU_SET_ENV).
 *
 * Wine decides which Windows exception a fault is from the trap number and the
 * error code in the signal frame: a page fault becomes an access violation, #DE
 * an integer divide by zero, #UD an illegal instruction. qemu-user leaves the
 * trap number at -1, never sets the instruction-fetch bit and encodes "int N"
 * differently from the CPU, so without this every firmware fault would reach
 * the runner with the wrong code. We wrap sigaction() and put into each fault
 * frame what a real CPU and kernel would have put there; a frame that already
 * carries a trap number (a real kernel) is left alone. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <signal.h>
#include <stdlib.h>
#include <ucontext.h>

enum trap { TRAP_DE = 0, TRAP_DB = 1, TRAP_BP = 3, TRAP_UD = 6, TRAP_SS = 12, TRAP_GP = 13,
            TRAP_PF = 14, TRAP_MF = 16, TRAP_AC = 17, TRAP_UNKNOWN = -1 };

#define PF_INSTRUCTION_FETCH 0x10
#define EFLAGS_TF 0x100

typedef int (*sigaction_fn)(int, const struct sigaction *, struct sigaction *);
static sigaction_fn next_sigaction;
/* The handlers the program installed; ours runs first and chains to them. */
static struct sigaction program_action[_NSIG];
static volatile int wrapped[_NSIG];

static int is_fault_signal(int sig)
{
    return sig == SIGSEGV || sig == SIGBUS || sig == SIGILL || sig == SIGFPE || sig == SIGTRAP;
}

static enum trap trap_for(int sig, const siginfo_t *info, const greg_t *regs)
{
    switch (sig) {
    case SIGSEGV:
        if (info->si_code == SEGV_MAPERR || info->si_code == SEGV_ACCERR) return TRAP_PF;
        return info->si_code == SI_KERNEL ? TRAP_GP : TRAP_UNKNOWN;
    case SIGBUS:
        if (info->si_code == BUS_ADRALN) return TRAP_AC;
        if (info->si_code == BUS_ADRERR || info->si_code == BUS_OBJERR) return TRAP_PF;
        return info->si_code == SI_KERNEL ? TRAP_SS : TRAP_UNKNOWN;
    case SIGILL:
        return TRAP_UD;
    case SIGFPE:
        return info->si_code == FPE_INTDIV || info->si_code == FPE_INTOVF ? TRAP_DE : TRAP_MF;
    case SIGTRAP:
        /* qemu reports int3 and a single step alike; only the trap flag tells them apart */
        return regs[REG_EFL] & EFLAGS_TF ? TRAP_DB : TRAP_BP;
    }
    return TRAP_UNKNOWN;
}

static void fix_frame(int sig, const siginfo_t *info, greg_t *regs)
{
    enum trap trap = trap_for(sig, info, regs);
    if (trap == TRAP_UNKNOWN) return;
    regs[REG_TRAPNO] = trap;
    if (trap == TRAP_PF) {
        /* A fault on the bytes at EIP is the fetch of the instruction itself
         * (a jump into memory that may not be executed). */
        unsigned long distance = (unsigned long)info->si_addr - (unsigned long)regs[REG_EIP];
        if (distance < 16) regs[REG_ERR] |= PF_INSTRUCTION_FETCH;
    } else if (trap == TRAP_GP && (regs[REG_ERR] & 7) == 2) {
        /* "int N": qemu writes N<<4|2 where the CPU writes N<<3|2 */
        regs[REG_ERR] = ((regs[REG_ERR] >> 4) << 3) | 2;
    }
}

/* Runs on wine's signal stack with the faulting code's segment registers:
 * no thread-local storage here (no errno, no stack protector). */
static void fault_handler(int sig, siginfo_t *info, void *context)
{
    ucontext_t *uc = context;
    /* si_code <= 0: sent by a process (kill, tgkill), not a fault */
    if (info && uc && info->si_code > 0 && (int)uc->uc_mcontext.gregs[REG_TRAPNO] == TRAP_UNKNOWN)
        fix_frame(sig, info, uc->uc_mcontext.gregs);
    if (program_action[sig].sa_flags & SA_SIGINFO)
        program_action[sig].sa_sigaction(sig, info, context);
    else if (program_action[sig].sa_handler != SIG_DFL && program_action[sig].sa_handler != SIG_IGN)
        program_action[sig].sa_handler(sig);
}

int sigaction(int sig, const struct sigaction *act, struct sigaction *old)
{
    if (!next_sigaction) next_sigaction = (sigaction_fn)dlsym(RTLD_NEXT, "sigaction");
    if (sig <= 0 || sig >= _NSIG || !is_fault_signal(sig)) return next_sigaction(sig, act, old);

    struct sigaction previous = program_action[sig];
    int was_wrapped = wrapped[sig];
    int result;
    if (act && act->sa_handler != SIG_DFL && act->sa_handler != SIG_IGN) {
        struct sigaction ours = *act;
        ours.sa_sigaction = fault_handler;
        ours.sa_flags |= SA_SIGINFO;
        program_action[sig] = *act;
        wrapped[sig] = 1;
        result = next_sigaction(sig, &ours, old);
    } else {
        result = next_sigaction(sig, act, old);
        if (act && result == 0) wrapped[sig] = 0;
    }
    /* The program sees its own handler, never ours. */
    if (result == 0 && old && was_wrapped) *old = previous;
    return result;
}

/* qemu preloads us into every 32-bit process from QEMU_SET_ENV; a native
 * 64-bit child (wineserver, wine64) must not inherit a 32-bit LD_PRELOAD. */
__attribute__((constructor)) static void keep_out_of_children(void)
{
    unsetenv("LD_PRELOAD");
}
