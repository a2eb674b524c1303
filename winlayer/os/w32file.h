// The Win32 back end's file object for files of the running system.
#pragma once

#include <cstdint>

#include "engine/core/os/hostfile.h"

// A host file through Win32's file calls, opened by the low byte of the mode:
// 1 read, 2 read and write, 4 append (the file must exist), 0x10 create a new
// file (it must not exist, else 300), 0x20 create or truncate; 0x100 asks for
// text mode (the same bytes here) and is refused with 0x200.
class DOS_FILE : public HOST_FILE {
 public:
  DOS_FILE() = default;
  ~DOS_FILE() override;  // closes a handle still open

  int Read(void* buf, uint32_t length, uint32_t* count) override;
  int Write(const void* buf, uint32_t length, uint32_t* count) override;
  int Tell(uint64_t* position) override;
  int Size(uint64_t* size) override;
  int SetSize(uint64_t size) override;  // 0, the length stays as it is
  int GetAttributes(uint32_t* attributes) override;
  int SetAttributes(uint32_t attributes) override;

 protected:
  bool Refuses(uint32_t mode) const override;
  int OpenSystem(HostOpenKind kind, HANDLE* handle) override;
  bool CloseSystem(HANDLE handle) override;
  int SystemSize(uint64_t* size) override;
  int SetSystemPosition(uint64_t position) override;
  // Any position from the start to the end of the file; 308 outside it.
  bool SeeksPastEnd() const override { return false; }

 private:
  bool append_ = false;
};
