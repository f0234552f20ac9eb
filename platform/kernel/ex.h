// Executive services: pool.
#pragma once

#include "platform/kernel/nt_types.h"

enum POOL_TYPE {
  NonPagedPool = 0,
  PagedPool = 1,
};

// Pool tags are four characters stored little-endian, so 'TBus' shows as "TBus" in memory.
constexpr ULONG MakePoolTag(char a, char b, char c, char d) {
  return static_cast<ULONG>(static_cast<UCHAR>(a)) |
         (static_cast<ULONG>(static_cast<UCHAR>(b)) << 8) |
         (static_cast<ULONG>(static_cast<UCHAR>(c)) << 16) |
         (static_cast<ULONG>(static_cast<UCHAR>(d)) << 24);
}
// The tag that untagged allocations carry.
constexpr ULONG POOL_TAG_NONE = MakePoolTag('N', 'o', 'n', 'e');

PVOID ExAllocatePool(POOL_TYPE type, SIZE_T size);
PVOID ExAllocatePoolWithTag(POOL_TYPE type, SIZE_T size, ULONG tag);
void ExFreePool(PVOID block);
void ExFreePoolWithTag(PVOID block, ULONG tag);
