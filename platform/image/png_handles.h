// Owning handles for libpng: a write or read struct together with its info
// struct, created and destroyed as a pair.
// Private to platform/ (and the tests that write or read PNGs): the handle
// destroys both structs with the matching libpng call when it goes out of
// scope. libpng reports errors by longjmp to the setjmp on png(); nothing
// with a destructor may live between that setjmp and the calls that jump.
#pragma once

#include <png.h>

namespace zentro {

class PngWriteHandle {
 public:
  // errorPtr, errorFn, warningFn as for png_create_write_struct (null: libpng's
  // own handlers). Empty (false) when either struct cannot be created.
  PngWriteHandle(png_voidp errorPtr, png_error_ptr errorFn, png_error_ptr warningFn)
      : png_(png_create_write_struct(PNG_LIBPNG_VER_STRING, errorPtr, errorFn, warningFn)) {
    if (png_) info_ = png_create_info_struct(png_);
  }
  ~PngWriteHandle() {
    if (png_) png_destroy_write_struct(&png_, info_ ? &info_ : nullptr);
  }
  PngWriteHandle(const PngWriteHandle&) = delete;
  PngWriteHandle& operator=(const PngWriteHandle&) = delete;

  explicit operator bool() const { return png_ && info_; }
  png_structp png() const { return png_; }
  png_infop info() const { return info_; }

 private:
  png_structp png_ = nullptr;
  png_infop info_ = nullptr;
};

class PngReadHandle {
 public:
  // As PngWriteHandle, for png_create_read_struct.
  PngReadHandle(png_voidp errorPtr, png_error_ptr errorFn, png_error_ptr warningFn)
      : png_(png_create_read_struct(PNG_LIBPNG_VER_STRING, errorPtr, errorFn, warningFn)) {
    if (png_) info_ = png_create_info_struct(png_);
  }
  ~PngReadHandle() {
    if (png_) png_destroy_read_struct(&png_, info_ ? &info_ : nullptr, nullptr);
  }
  PngReadHandle(const PngReadHandle&) = delete;
  PngReadHandle& operator=(const PngReadHandle&) = delete;

  explicit operator bool() const { return png_ && info_; }
  png_structp png() const { return png_; }
  png_infop info() const { return info_; }

 private:
  png_structp png_ = nullptr;
  png_infop info_ = nullptr;
};

}  // namespace zentro
