// The process's standard streams as a launcher may leave them: closed, or on
// a pipe whose reader went away. Both are set right once, at the start of
// main, before any file is opened or any thread made.
#pragma once

namespace vellora::platform {

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that
// no file opened later takes their number and receives the console's lines.
void open_closed_standard_streams();

// A write to a pipe or socket nobody reads fails with EPIPE instead of ending
// the process. Programs it starts get the default back.
void ignore_broken_pipes();

// SIGUSR1, SIGUSR2 and SIGALRM, which the program has no use for, would by
// default end it at once, mid-write, with no orderly stop: a user or a tool
// sending one is ignored. Programs it starts get the defaults back.
void ignore_stray_signals();

}  // namespace vellora::platform
