/* Test interface of the media SDK stand-in (not part of the device's SDK).
 *
 * Every AX_ call is recorded in a call log (the most recent 65,536 calls) by its function name.
 * A failure code injected for a function name is answered by the next call of that function,
 * which then does nothing else (calls that answer a handle or an address answer their invalid
 * value instead). Thread-safe. */
#ifndef AX_TEST_H
#define AX_TEST_H

#include "ax_global_type.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The next call of `pFunction` (as "AX_IVPS_SendFrame") answers u32Code (not 0). Injections for
 * one function queue up, one per call. */
AX_S32 AX_TEST_InjectFailure(const AX_CHAR* pFunction, AX_U32 u32Code);
AX_VOID AX_TEST_ClearFailures(AX_VOID);

AX_U32 AX_TEST_GetCallCount(AX_VOID);
const AX_CHAR* AX_TEST_GetCall(AX_U32 u32Index); /* oldest first; NULL past the end */
AX_VOID AX_TEST_ClearCallLog(AX_VOID);

AX_U32 AX_TEST_BlocksInUse(AX_VOID);   /* pool blocks with a reference */
AX_U32 AX_TEST_CmmInUse(AX_VOID);      /* AX_SYS_MemAlloc buffers not freed */
AX_U32 AX_TEST_HandlesInUse(AX_VOID);  /* IVPS groups and regions, NPU blending contexts */
AX_U64 AX_TEST_FramesDropped(AX_VOID); /* frames dropped by full inputs, FIFOs and pools */
/* Calls now waiting for room or output (a send to a full input, a get from an empty output).
 * Counted under the lock the wait releases: once a call is counted, whatever ends its wait
 * (a disable, a destroy, new output) comes after it has begun waiting. */
AX_U32 AX_TEST_GetWaitingCalls(AX_VOID);

/* Back to the state of a freshly loaded library: every worker stopped, every waiting call ended,
 * every module exited, all memory freed, log and injections cleared. */
AX_VOID AX_TEST_Reset(AX_VOID);

#ifdef __cplusplus
}

#include <string>
#include <vector>

inline std::vector<std::string> AX_TEST_CallLog() {
  std::vector<std::string> calls;
  for (AX_U32 i = 0, n = AX_TEST_GetCallCount(); i < n; ++i) {
    const AX_CHAR* call = AX_TEST_GetCall(i);
    if (call != nullptr) calls.emplace_back(call);
  }
  return calls;
}
#endif

#endif
