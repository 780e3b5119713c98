// mingw keeps thread_local objects in emulated storage that a thread's end may
// free before their destructors run (both are thread-key destructors), so a
// thread_local handle owner would clean up from freed memory. A fiber-local
// slot hands its callback the handle itself.
#include <windows.h>

#include "net/curl_handles.h"

namespace brindle::curl {
namespace {

void WINAPI CleanUpHandle(void* handle) {
  if (handle != nullptr) curl_easy_cleanup(static_cast<CURL*>(handle));
}

// Made before main; it holds nothing but each thread's own handle.
const DWORD kHandleSlot = FlsAlloc(CleanUpHandle);

}  // namespace

CURL* ThreadHandle() {
  if (kHandleSlot == FLS_OUT_OF_INDEXES) return nullptr;
  if (void* handle = FlsGetValue(kHandleSlot)) return static_cast<CURL*>(handle);
  GlobalInit();
  CURL* handle = curl_easy_init();
  if (handle != nullptr && !FlsSetValue(kHandleSlot, handle)) {
    curl_easy_cleanup(handle);
    return nullptr;
  }
  return handle;
}

}  // namespace brindle::curl
