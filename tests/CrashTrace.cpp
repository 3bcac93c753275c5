// A test process that crashes prints its stack first, so that a crash seen once on a loaded CI
// machine leaves more than "SegFault" behind. Linked into the suites that run real devices.
#include <csignal>
#include <execinfo.h>
#include <initializer_list>
#include <unistd.h>

namespace
{
void printStackAndDie (int signal)
{
    static const char header[] = "\n*** crashed; the stack, innermost first:\n";
    (void) ! write (STDERR_FILENO, header, sizeof (header) - 1);
    void* frames[64];
    const int count = backtrace (frames, 64);
    backtrace_symbols_fd (frames, count, STDERR_FILENO);
    std::signal (signal, SIG_DFL);
    std::raise (signal);
}

const bool installed = []
{
    void* warmUp[1];
    backtrace (warmUp, 1); // loads the unwinder now, not inside the handler
    for (const int signal : { SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT })
        std::signal (signal, printStackAndDie);
    return true;
}();
} // namespace
