// Helpers for the NT stand-in tests: NT names, machine directories in a
// scratch folder pointed at by VT_MACHINE, and the calls in short form.
#pragma once

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/machine/machine.h"
#include "platform/nt/ntapi.h"
#include "tests/support/fixture.h"

namespace nttest {

// An object name with the attributes that carry it.
struct Name {
  explicit Name(const std::string& ascii, uint32_t attributes = OBJ_CASE_INSENSITIVE) {
    text.assign(ascii.begin(), ascii.end());
    us.Buffer = text.data();
    us.Length = us.MaximumLength = static_cast<uint16_t>(text.size() * 2);
    InitializeObjectAttributes(&oa, &us, attributes, nullptr);
  }
  Name(const Name&) = delete;
  std::u16string text;
  UNICODE_STRING us;
  OBJECT_ATTRIBUTES oa;
};

inline std::string Narrow(const UNICODE_STRING& s) {
  std::string r;
  for (size_t i = 0; i < s.Length / 2u; ++i) r.push_back(static_cast<char>(s.Buffer[i]));
  return r;
}

constexpr uint32_t kRW = GENERIC_READ | GENERIC_WRITE | SYNCHRONIZE;
// The offset argument of Read and Write that means "at the current position".
constexpr int64_t kAtPosition = INT64_MIN;
constexpr uint32_t kShareRW = FILE_SHARE_READ | FILE_SHARE_WRITE;

inline NTSTATUS Create(const std::string& name, uint32_t access, uint32_t share, uint32_t disposition,
                       uint32_t options, HANDLE* h, IO_STATUS_BLOCK* iosbOut = nullptr) {
  Name n(name);
  IO_STATUS_BLOCK iosb;
  NTSTATUS st = NtCreateFile(h, access, &n.oa, &iosb, nullptr, FILE_ATTRIBUTE_NORMAL, share, disposition,
                             options | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
  if (iosbOut) *iosbOut = iosb;
  return st;
}

// Opens an existing device or file for reading and writing, shared.
inline HANDLE OpenShared(const std::string& name) {
  HANDLE h = nullptr;
  NTSTATUS st = Create(name, kRW, kShareRW, FILE_OPEN, 0, &h);
  EXPECT_EQ(st, STATUS_SUCCESS) << name;
  return h;
}

inline NTSTATUS Read(HANDLE h, void* buf, uint32_t len, int64_t offset, uint64_t* got = nullptr) {
  IO_STATUS_BLOCK iosb;
  LARGE_INTEGER off;
  off.QuadPart = offset;
  NTSTATUS st = NtReadFile(h, nullptr, nullptr, nullptr, &iosb, buf, len, offset == kAtPosition ? nullptr : &off, nullptr);
  if (got) *got = iosb.Information;
  return st;
}

inline NTSTATUS Write(HANDLE h, const void* buf, uint32_t len, int64_t offset, uint64_t* put = nullptr) {
  IO_STATUS_BLOCK iosb;
  LARGE_INTEGER off;
  off.QuadPart = offset;
  NTSTATUS st = NtWriteFile(h, nullptr, nullptr, nullptr, &iosb, buf, len, offset == kAtPosition ? nullptr : &off, nullptr);
  if (put) *put = iosb.Information;
  return st;
}

inline NTSTATUS Ioctl(HANDLE h, uint32_t code, std::vector<uint8_t>* out, uint64_t* info = nullptr) {
  IO_STATUS_BLOCK iosb;
  NTSTATUS st = ZwDeviceIoControlFile(h, nullptr, nullptr, nullptr, &iosb, code, nullptr, 0, out->data(),
                                      static_cast<uint32_t>(out->size()));
  if (info) *info = iosb.Information;
  return st;
}

inline uint32_t Le32(const std::vector<uint8_t>& b, size_t off) {
  return b[off] | (b[off + 1] << 8) | (b[off + 2] << 16) | (static_cast<uint32_t>(b[off + 3]) << 24);
}
inline uint64_t Le64(const std::vector<uint8_t>& b, size_t off) {
  return Le32(b, off) | (static_cast<uint64_t>(Le32(b, off + 4)) << 32);
}

// A machine directory in a scratch folder: machine.ini written from the text
// given, VT_MACHINE pointing at it, and the stand-in reset before and after.
class MachineDir {
 public:
  MachineDir() { ntResetMachineForTesting(); }
  ~MachineDir() {
    ntResetMachineForTesting();
    unsetenv("VT_MACHINE");
  }
  void Ini(const std::string& text) {
    vt::test::WriteFile(dir / "machine.ini", text);
    setenv("VT_MACHINE", dir.path().c_str(), 1);
  }
  std::string operator/(const std::string& name) const { return dir / name; }
  // A second view of the same machine, as another program would have it.
  std::unique_ptr<vtm::Machine> Other() const {
    std::string err;
    auto m = vtm::Machine::Open(dir.path(), &err);
    EXPECT_TRUE(m) << err;
    return m;
  }
  vt::test::TempDir dir;
};

}  // namespace nttest
