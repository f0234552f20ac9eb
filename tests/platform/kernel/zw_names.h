// Names for Zw* calls in tests: a UTF-16 text with its counted string and object attributes.
#pragma once

#include <string>
#include <utility>

#include "platform/kernel/zw.h"

namespace rvq8test {

class NtName {
 public:
  explicit NtName(std::u16string text, HANDLE root = nullptr) : text_(std::move(text)) {
    string_.Length = string_.MaximumLength = static_cast<USHORT>(text_.size() * sizeof(WCHAR));
    string_.Buffer = text_.data();
    InitializeObjectAttributes(&attributes_, &string_, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE,
                               root, nullptr);
  }
  NtName(const NtName&) = delete;
  NtName& operator=(const NtName&) = delete;

  PUNICODE_STRING string() { return &string_; }
  POBJECT_ATTRIBUTES attributes() { return &attributes_; }

 private:
  std::u16string text_;
  UNICODE_STRING string_;
  OBJECT_ATTRIBUTES attributes_;
};

}  // namespace rvq8test
