#pragma once
// OpenSSL objects held by std::unique_ptr and freed by their own free function.
#include <memory>

namespace kvx::test::openssl {

template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};

}  // namespace kvx::test::openssl
