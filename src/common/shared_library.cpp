#include "common/shared_library.h"

#include <dlfcn.h>

namespace vq9 {

LibraryLoader::LibraryLoader(const char* soname) {
  handle_ = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (!handle_) {
    const char* why = dlerror();
    error_ = why ? why : std::string(soname) + ": cannot be opened";
  }
}

void* LibraryLoader::symbol(const char* name) {
  if (!handle_) return nullptr;
  dlerror();  // clears an earlier failure, so a null result can be told apart
  void* p = dlsym(handle_, name);
  if (!p && error_.empty()) {
    const char* why = dlerror();
    error_ = why ? why : std::string("undefined symbol: ") + name;
  }
  return p;
}

}  // namespace vq9
