// Shared libraries that only some commands need (the HTTP client, the image
// and spectrum libraries, the general-purpose compressors of the engines),
// opened on first use by their soname instead of by the dynamic loader at
// program start: a command that never calls into one never maps it, nor the
// libraries it depends on.
//
// A library is described by a table of function pointers:
//
//   struct CurlApi {
//     static constexpr const char* soname = "libcurl.so.4";
//     static constexpr const char* user = "the HTTP client";
//     decltype(&::curl_easy_init) easy_init = nullptr;
//     void bind(vq9::LibraryLoader& l) { l.bind(easy_init, "curl_easy_init"); }
//   };
//   ... vq9::shared_library<CurlApi>().easy_init() ...
//
// The caller keeps including the library's own header for its types,
// constants and the signatures the pointers take.
#pragma once

#include <string>

#include "common/errors.h"

namespace vq9 {

// A library that a command needs cannot be loaded (not installed, or
// without a function we call). Kind "ModuleNotFoundError", status 1; the
// message names the library.
class LibraryUnavailable : public NamedError {
 public:
  explicit LibraryUnavailable(const std::string& message) : NamedError("ModuleNotFoundError", message, ErrorCode::kUnavailable) {}
};

// Opens one shared library (symbols bound at once, kept out of the global
// scope) and resolves functions in it. The library stays loaded for the
// rest of the process: the resolved pointers never dangle.
class LibraryLoader {
 public:
  explicit LibraryLoader(const char* soname);
  LibraryLoader(const LibraryLoader&) = delete;
  LibraryLoader& operator=(const LibraryLoader&) = delete;

  // Points `fn` at the library's function `name`. When the library did not
  // open or lacks the name, `fn` is left null and the first failure is kept.
  template <class Fn>
  void bind(Fn*& fn, const char* name) {
    fn = reinterpret_cast<Fn*>(symbol(name));
  }

  // Empty when the library opened and every name asked for so far resolved;
  // else the loader's reason for the first failure.
  const std::string& error() const { return error_; }

 private:
  void* symbol(const char* name);

  void* handle_ = nullptr;
  std::string error_;
};

// The loaded table of one library, or why it could not be loaded.
template <class Api>
class SharedLibrary {
 public:
  SharedLibrary() {
    LibraryLoader loader(Api::soname);
    api_.bind(loader);
    if (!loader.error().empty())
      error_ = std::string(Api::user) + " needs the shared library " + Api::soname + ", which cannot be loaded (" +
               loader.error() + ")";
  }

  bool loaded() const { return error_.empty(); }
  // The table; LibraryUnavailable when the library could not be loaded.
  const Api& api() const {
    if (!loaded()) throw LibraryUnavailable(error_);
    return api_;
  }

 private:
  Api api_{};
  std::string error_;
};

// The process's one instance for `Api`: the library is opened, and its
// table filled, by the first call from any thread (a function-local static
// is initialised exactly once, other callers waiting for it).
template <class Api>
const SharedLibrary<Api>& shared_library_instance() {
  static const SharedLibrary<Api> instance;
  return instance;
}

// The function table of `Api`'s library, loading it on the first call;
// LibraryUnavailable (naming the library) when it cannot be loaded.
template <class Api>
const Api& shared_library() {
  return shared_library_instance<Api>().api();
}

// Whether `Api`'s library can be loaded (loading it on the first call).
template <class Api>
bool shared_library_loaded() {
  return shared_library_instance<Api>().loaded();
}

}  // namespace vq9
