// The native back end's file layer: host files are plain NT files opened
// through the device of their drive letter.
#pragma once

#include <cstdint>

#include "engine/core/os/hostfile.h"
#include "platform/nt/ntapi.h"

// NT's own file layer: a plain NT file opened through the drive letter of its
// complete path (KS_OpenFile).  osNewHostFile hands these out.
class WINNTBOOT_FILE : public HOST_FILE {
 public:
  WINNTBOOT_FILE() = default;
  ~WINNTBOOT_FILE() override;  // closes a handle still open

  int Read(void* buf, uint32_t length, uint32_t* count) override;
  int Write(const void* buf, uint32_t length, uint32_t* count) override;
  int Tell(uint64_t* position) override;
  int Size(uint64_t* size) override;
  int SetSize(uint64_t size) override;
  int GetAttributes(uint32_t* attributes) override;  // 1
  int SetAttributes(uint32_t attributes) override;   // 1

 protected:
  // KSFILE_REFUSED.
  bool Refuses(uint32_t mode) const override;
  // Every failure is 300.
  int OpenSystem(HostOpenKind kind, HANDLE* handle) override;
  bool CloseSystem(HANDLE handle) override;
  int SystemSize(uint64_t* size) override { return Size(size); }
  int SetSystemPosition(uint64_t position) override;
  bool SeeksPastEnd() const override { return true; }
};

// Opens a file given with a drive letter and a colon through NT: the letter's
// volume device and the rest of the path; exclusive, case-insensitive,
// synchronous and write-through (with DELETE access: deleted on close).
// The NT status; an NT error status when the path has no drive letter or the
// letter has no device.
NTSTATUS KS_OpenFile(HANDLE* handle, const char* path, uint32_t access, uint32_t disposition);
NTSTATUS KS_CloseFile(HANDLE handle);
