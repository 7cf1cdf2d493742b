// Ownership of objects that a C library hands out: a std::unique_ptr deleter that gives the object
// back to the library's own release function (EVP_PKEY_free, g_object_unref, freeifaddrs...).
// Any thread; as safe as the function it names.
#pragma once

#include <memory>

namespace tvx {

template <auto Release>
struct FreeWith {
  template <class T>
  void operator()(T* object) const {
    Release(object);  // std::unique_ptr never calls it with null
  }
};

// CPtr<EVP_PKEY, EVP_PKEY_free> key(EVP_EC_gen("secp384r1"));
template <class T, auto Release>
using CPtr = std::unique_ptr<T, FreeWith<Release>>;

}  // namespace tvx
