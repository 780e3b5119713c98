/*
 * Keeps one handle owner per thread, built on that thread's first call and destroyed when the
 * thread ends.
 */
#include "net/curl_handles.h"

namespace brindle::curl {

CURL* ThreadHandle() {
  thread_local Easy easy;
  return easy.get();
}

}  // namespace brindle::curl
