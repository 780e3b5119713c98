// Loads libcurl on first use instead of at program start.
//
// Mapping libcurl and the ~35 libraries it pulls in (TLS, LDAP, Kerberos, SSH,
// IDN ...) costs about 13 ms on every start, while help, completion and the
// settings commands never touch the network. So the program is not linked
// against libcurl: the entry points it calls are defined here and forward to
// the library, which is opened the first time any of them runs.
//
// The definitions are not exported (the executable is not linked with
// -rdynamic), so they never interpose on libcurl's own references.
//
// Threads: the library is opened under std::call_once; afterwards the table of
// entry points is read-only.
#define CURL_DISABLE_TYPECHECK  // the type-checking macros would rewrite the definitions below
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <mutex>
#include <string>

#include "net/curl_handles.h"

namespace brindle::curl {
namespace {

#ifdef __APPLE__
constexpr const char* kLibraryName = "libcurl.4.dylib";
#else
constexpr const char* kLibraryName = "libcurl.so.4";
#endif

// The library Lib() opens; only a test changes it, before anything uses libcurl.
const char* g_library_name = kLibraryName;

struct Api {
  std::string problem;  // empty once every entry point was found
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_perform) easy_perform = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_reset) easy_reset = nullptr;
  decltype(&::curl_easy_send) easy_send = nullptr;
  decltype(&::curl_easy_recv) easy_recv = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
  decltype(&::curl_free) free = nullptr;
  decltype(&::curl_url) url = nullptr;
  decltype(&::curl_url_cleanup) url_cleanup = nullptr;
  decltype(&::curl_url_set) url_set = nullptr;
  decltype(&::curl_url_get) url_get = nullptr;
  decltype(&::curl_url_strerror) url_strerror = nullptr;
};

Api LoadApi(const char* name) {
  Api api;
  void* lib = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* why = ::dlerror();
    api.problem = std::string("cannot load libcurl: ") + (why != nullptr ? why : name);
    return api;
  }
  // Never closed: handles and connections live until the process ends.
  bool complete = true;
  auto bind = [&](auto& slot, const char* symbol) {
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(::dlsym(lib, symbol));
    if (slot == nullptr && complete) {
      complete = false;
      api.problem = std::string("cannot load libcurl: ") + name + " lacks " + symbol;
    }
  };
  bind(api.global_init, "curl_global_init");
  bind(api.easy_init, "curl_easy_init");
  bind(api.easy_setopt, "curl_easy_setopt");
  bind(api.easy_getinfo, "curl_easy_getinfo");
  bind(api.easy_perform, "curl_easy_perform");
  bind(api.easy_cleanup, "curl_easy_cleanup");
  bind(api.easy_reset, "curl_easy_reset");
  bind(api.easy_send, "curl_easy_send");
  bind(api.easy_recv, "curl_easy_recv");
  bind(api.easy_strerror, "curl_easy_strerror");
  bind(api.slist_append, "curl_slist_append");
  bind(api.slist_free_all, "curl_slist_free_all");
  bind(api.free, "curl_free");
  bind(api.url, "curl_url");
  bind(api.url_cleanup, "curl_url_cleanup");
  bind(api.url_set, "curl_url_set");
  bind(api.url_get, "curl_url_get");
  bind(api.url_strerror, "curl_url_strerror");
  return api;
}

const Api& Lib() {
  static const Api api = LoadApi(g_library_name);  // thread-safe one-time initialisation
  return api;
}

// When the library could not be loaded, each entry point below answers as
// libcurl does when it cannot start: a failure code or a null handle.
bool ok() { return Lib().problem.empty(); }

}  // namespace

const std::string& LoadProblem() { return Lib().problem; }

std::string LoadProblemFor(const char* library) { return LoadApi(library).problem; }

void SetLibraryForTesting(const char* library) { g_library_name = library; }

}  // namespace brindle::curl

using brindle::curl::Lib;
using brindle::curl::ok;

// va_start after an enum parameter: libcurl's enums have an int-sized
// underlying type, so no argument promotion takes place.
#ifdef __clang__
#pragma clang diagnostic ignored "-Wvarargs"
#endif

extern "C" {

CURLcode curl_global_init(long flags) {
  return ok() ? Lib().global_init(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init(void) { return ok() ? Lib().easy_init() : nullptr; }

CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...) {
  if (!ok()) return CURLE_FAILED_INIT;
  // The option's number says what kind of value follows, as libcurl reads it.
  va_list args;
  va_start(args, option);
  CURLcode rc;
  const int kind = static_cast<int>(option) / 10000 * 10000;
  // NOLINTNEXTLINE(bugprone-branch-clone): the branches differ in the type va_arg reads
  if (kind == CURLOPTTYPE_LONG) {
    rc = Lib().easy_setopt(curl, option, va_arg(args, long));
  } else if (kind == CURLOPTTYPE_FUNCTIONPOINT) {
    using AnyFunction = void (*)(void);
    rc = Lib().easy_setopt(curl, option, va_arg(args, AnyFunction));
  } else if (kind == CURLOPTTYPE_OFF_T) {
    rc = Lib().easy_setopt(curl, option, va_arg(args, curl_off_t));
  } else {  // object, string, list, callback data and blob options: a pointer
    rc = Lib().easy_setopt(curl, option, va_arg(args, void*));
  }
  va_end(args);
  return rc;
}

CURLcode curl_easy_getinfo(CURL* curl, CURLINFO info, ...) {
  if (!ok()) return CURLE_FAILED_INIT;
  // Every kind of information is returned through a pointer.
  va_list args;
  va_start(args, info);
  const CURLcode rc = Lib().easy_getinfo(curl, info, va_arg(args, void*));
  va_end(args);
  return rc;
}

CURLcode curl_easy_perform(CURL* curl) {
  return ok() ? Lib().easy_perform(curl) : CURLE_FAILED_INIT;
}

void curl_easy_cleanup(CURL* curl) {
  if (ok()) Lib().easy_cleanup(curl);
}

void curl_easy_reset(CURL* curl) {
  if (ok()) Lib().easy_reset(curl);
}

CURLcode curl_easy_send(CURL* curl, const void* buffer, size_t buflen, size_t* n) {
  return ok() ? Lib().easy_send(curl, buffer, buflen, n) : CURLE_FAILED_INIT;
}

CURLcode curl_easy_recv(CURL* curl, void* buffer, size_t buflen, size_t* n) {
  return ok() ? Lib().easy_recv(curl, buffer, buflen, n) : CURLE_FAILED_INIT;
}

const char* curl_easy_strerror(CURLcode code) {
  return ok() ? Lib().easy_strerror(code) : brindle::curl::LoadProblem().c_str();
}

struct curl_slist* curl_slist_append(struct curl_slist* list, const char* data) {
  return ok() ? Lib().slist_append(list, data) : nullptr;
}

void curl_slist_free_all(struct curl_slist* list) {
  if (ok()) Lib().slist_free_all(list);
}

void curl_free(void* p) {
  if (ok()) Lib().free(p);
}

CURLU* curl_url(void) { return ok() ? Lib().url() : nullptr; }

void curl_url_cleanup(CURLU* handle) {
  if (ok()) Lib().url_cleanup(handle);
}

CURLUcode curl_url_set(CURLU* handle, CURLUPart what, const char* part, unsigned int flags) {
  return ok() ? Lib().url_set(handle, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}

CURLUcode curl_url_get(CURLU* handle, CURLUPart what, char** part, unsigned int flags) {
  return ok() ? Lib().url_get(handle, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}

const char* curl_url_strerror(CURLUcode code) {
  return ok() ? Lib().url_strerror(code) : brindle::curl::LoadProblem().c_str();
}

}  // extern "C"
