// Move-only owners of libcurl's C handles, shared by the job-server client and
// the engine transport, and the one process-wide libcurl initialisation.
//
// Threads: a handle belongs to one thread at a time; GlobalInit is safe from any thread.
#pragma once

#include <curl/curl.h>

#include <string>
#include <utility>

namespace brindle::curl {

// Runs curl_global_init exactly once, whichever component needs libcurl first.
void GlobalInit();

// Why libcurl cannot be used (it is loaded on first use on some hosts), or an
// empty text when it can.
const std::string& LoadProblem();

#ifndef _WIN32
// Test hooks of the loader that opens libcurl on first use: the problem that
// opening `library` as libcurl gives ("" when it would do), and the library the
// process opens, to be set before anything uses libcurl.
std::string LoadProblemFor(const char* library);
void SetLibraryForTesting(const char* library);
#endif

// The calling thread's own handle, made on first use and cleaned up when the
// thread ends; nullptr when libcurl gave none. Its connection cache survives
// curl_easy_reset, so a thread's consecutive exchanges reuse their connections.
CURL* ThreadHandle();

// The cause to report when libcurl gave no handle.
inline std::string NoHandleCause() {
  return LoadProblem().empty() ? std::string("out of memory") : LoadProblem();
}

class Easy {
 public:
  Easy() : handle_((GlobalInit(), curl_easy_init())) {}
  ~Easy() {
    if (handle_ != nullptr) curl_easy_cleanup(handle_);
  }
  Easy(Easy&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  Easy& operator=(Easy&& other) noexcept {
    std::swap(handle_, other.handle_);
    return *this;
  }
  Easy(const Easy&) = delete;
  Easy& operator=(const Easy&) = delete;
  CURL* get() const { return handle_; }

 private:
  CURL* handle_;
};

class HeaderList {
 public:
  HeaderList() = default;
  ~HeaderList() { curl_slist_free_all(list_); }
  HeaderList(HeaderList&& other) noexcept : list_(std::exchange(other.list_, nullptr)) {}
  HeaderList& operator=(HeaderList&& other) noexcept {
    std::swap(list_, other.list_);
    return *this;
  }
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;

  bool Append(const std::string& line) {
    curl_slist* next = curl_slist_append(list_, line.c_str());
    if (next == nullptr) return false;
    list_ = next;
    return true;
  }
  curl_slist* get() const { return list_; }

 private:
  curl_slist* list_ = nullptr;
};

}  // namespace brindle::curl
