// The program's parallelism limit: how many threads may run program code at once.
//
// The entry sets it once at start-up (InitParallelismLimit), before any other thread
// exists; code that sizes thread pools or fans out work reads it (ParallelismLimit).
//
// Source, in order:
//   1. the environment variable ARKVALE_MAXPROCS, when set to a positive decimal number;
//   2. otherwise (unset, empty or not a positive number) the number of logical
//      processors in the process's scheduling affinity set (sched_getaffinity), at least 1.
//
// Thread-safety: ParallelismLimit may be called from any thread.
#ifndef ARKVALE_PLATFORM_CLI_PARALLELISM_H_
#define ARKVALE_PLATFORM_CLI_PARALLELISM_H_

namespace arkvale::cli {

inline constexpr char kMaxProcsEnv[] = "ARKVALE_MAXPROCS";

// Computes the limit from the environment and the affinity set and stores it.
void InitParallelismLimit();

// The stored limit; 1 until InitParallelismLimit has run.
int ParallelismLimit();

}  // namespace arkvale::cli

#endif  // ARKVALE_PLATFORM_CLI_PARALLELISM_H_
