// The slot driver's per-reader record, reached through SMCLIB's ReaderExtension.
#pragma once

#include "platform/kernel/io.h"
#include "platform/kernel/ke.h"
#include "platform/kernel/nt_types.h"
#include "platform/smclib/smclib.h"

namespace rvq8pcsc_slot {
// Bytes of a reader's CCID message buffer: the command sent, then the answer.
constexpr ULONG CcidBufferSize = 1024;
}  // namespace rvq8pcsc_slot

// One per card slot, zeroed when the slot device is created, released when it is stopped or
// removed. SMCLIB lets one request at a time into a reader's callbacks, which is what keeps
// the buffer fields consistent; the polling thread uses only the card flags beside them.
struct READER_EXTENSION {
  ULONG DeviceNumber;            // number of the root's record Devices\DeviceNNN
  ULONG RootInstance;            // from that record
  USHORT UsbVendorId;            // from that record, low 16 bits
  USHORT UsbProductId;           // from that record, low 16 bits
  UCHAR SlotCount;               // from that record, low byte
  UCHAR SlotIndex;               // from that record, low byte; sent as bSlot
  UCHAR Sequence;                // next bSeq; wraps from 255 to 0
  PDEVICE_OBJECT RootDevice;     // the root's named device, target of every bus request
  UCHAR CardAbsent;              // 1: the coupler last reported no card
  UCHAR CardUnpowered;           // 1: the coupler last reported the card inactive or absent
  UCHAR CcidBuffer[rvq8pcsc_slot::CcidBufferSize];
  ULONG SendLength;              // bytes of CcidBuffer to send: 10 + payload
  ULONG ReceiveLength;           // bytes of the answer, or 0
  PFILE_OBJECT RootFileObject;   // the reference taken with RootDevice
  KEVENT PollingEnded;           // notification event, set when the polling thread ends
  PIO_WORKITEM PowerWorkItem;    // work item of the power code
  HANDLE PollingThread;          // the card-presence polling thread
  UCHAR QueueWhenHeld;           // 1: device-control requests wait while requests are held
};

namespace rvq8pcsc_slot {
using ReaderContext = ::READER_EXTENSION;
using PReaderContext = ReaderContext*;
}  // namespace rvq8pcsc_slot
