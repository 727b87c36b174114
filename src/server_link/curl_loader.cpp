// libcurl and its forty libraries are loaded at the first exchange with the backend rather than
// at start: most runs of the agent never talk to the server, and loading them costs several
// megabytes of resident memory and milliseconds of start-up. These definitions stand in for the
// few libcurl functions the agent calls and forward to the library once it is loaded.
#include "server_link/curl_loader.h"

#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

#include <atomic>
#include <cstdarg>
#include <memory>
#include <mutex>

namespace {

std::atomic<const kvx::platform::LibraryLoader*> library_loader{nullptr};

struct Curl {
  CURLcode (*global_init)(long);
  CURL* (*easy_init)();
  void (*easy_cleanup)(CURL*);
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_perform)(CURL*);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  const char* (*easy_strerror)(CURLcode);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
};

template <class F>
bool bind(kvx::platform::DynamicLibrary& library, const char* name, F& function) {
  function = reinterpret_cast<F>(library.symbol(name));
  return function != nullptr;
}

// The loaded library, or null when it cannot be loaded.
const Curl* curl() {
  const kvx::platform::LibraryLoader* loader = library_loader.load();
  if (loader == nullptr) return nullptr;
  static std::once_flag once;
  static Curl functions;
  static const Curl* loaded = nullptr;
  static std::unique_ptr<kvx::platform::DynamicLibrary> library;
  std::call_once(once, [loader] {
    auto opened = loader->open(KVX_LIBCURL_PATH);
    if (!opened) return;
    library = std::move(*opened);
    auto& l = *library;
    if (bind(l, "curl_global_init", functions.global_init) && bind(l, "curl_easy_init", functions.easy_init) &&
        bind(l, "curl_easy_cleanup", functions.easy_cleanup) && bind(l, "curl_easy_setopt", functions.easy_setopt) &&
        bind(l, "curl_easy_perform", functions.easy_perform) && bind(l, "curl_easy_getinfo", functions.easy_getinfo) &&
        bind(l, "curl_easy_strerror", functions.easy_strerror) &&
        bind(l, "curl_slist_append", functions.slist_append) &&
        bind(l, "curl_slist_free_all", functions.slist_free_all)) {
      loaded = &functions;
    }
  });
  return loaded;
}

}  // namespace

void kvx::server_link::use_library_loader(const platform::LibraryLoader& loader) { library_loader.store(&loader); }

// libcurl's variadic functions take an enum as their last named parameter; C++ promotes such an
// enum, which clang flags at va_start, though the calling convention passes it as the int it is.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wvarargs"
#endif

extern "C" {

CURLcode curl_global_init(long flags) {
  const Curl* c = curl();
  return c != nullptr ? c->global_init(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init() {
  const Curl* c = curl();
  return c != nullptr ? c->easy_init() : nullptr;
}

void curl_easy_cleanup(CURL* handle) {
  if (const Curl* c = curl()) c->easy_cleanup(handle);
}

// The option's number tells the type of its one argument.
CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
  const Curl* c = curl();
  if (c == nullptr) return CURLE_FAILED_INIT;
  va_list arguments;
  va_start(arguments, option);
  CURLcode result;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    result = c->easy_setopt(handle, option, va_arg(arguments, long));
  } else if (option >= CURLOPTTYPE_OFF_T && option < CURLOPTTYPE_BLOB) {
    result = c->easy_setopt(handle, option, va_arg(arguments, curl_off_t));
  } else {
    result = c->easy_setopt(handle, option, va_arg(arguments, void*));
  }
  va_end(arguments);
  return result;
}

CURLcode curl_easy_perform(CURL* handle) {
  const Curl* c = curl();
  return c != nullptr ? c->easy_perform(handle) : CURLE_FAILED_INIT;
}

// Every information item is read through a pointer.
CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...) {
  const Curl* c = curl();
  if (c == nullptr) return CURLE_FAILED_INIT;
  va_list arguments;
  va_start(arguments, info);
  const CURLcode result = c->easy_getinfo(handle, info, va_arg(arguments, void*));
  va_end(arguments);
  return result;
}

const char* curl_easy_strerror(CURLcode code) {
  const Curl* c = curl();
  return c != nullptr ? c->easy_strerror(code) : "libcurl could not be loaded";
}

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
  const Curl* c = curl();
  return c != nullptr ? c->slist_append(list, text) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
  if (const Curl* c = curl()) c->slist_free_all(list);
}

}  // extern "C"
