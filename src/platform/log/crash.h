// The report of a fatal signal: one JSON line naming the signal and the request the faulting
// thread was serving (method, path, request id), written straight to the log's stream before the
// signal ends the process as it would have. A fault from an exhausted fiber stack is reported
// too: each thread that runs fibers handles signals on a stack of its own.
#pragma once

namespace logging {

// Installs the handler for SIGSEGV, SIGBUS, SIGFPE, SIGILL and SIGABRT, once per process.
void ReportFatalSignals();

// Gives the calling thread a signal stack of its own (kept until the thread ends), so the report
// can run when the fault was running out of stack.
void UseSignalStackOnThisThread();

}  // namespace logging
