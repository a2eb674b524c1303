// NtCreateFile and the calls on its handles: files and directories through the
// machine's file views, disks and volumes through ntdevice.cpp.
#include <cstring>
#include <string>

#include "platform/nt/ntinternal.h"
#include "platform/nt/ntmachine_link.h"

using namespace ntimpl;

namespace {

// Opens, transfers, sizes and closes objects named by NT paths. An open resolves the name to a
// Target, then adds a FileObject or hands the Target to OpenDevice; later calls find the object by
// its handle and branch on its kind. This runs under the one process lock, which a keyboard
// transfer gives up before it waits. Results go to the caller's status block through Complete,
// except from NtClose, which has none.
constexpr uint64_t kSector = 512;

// The views return zero for success. Most callers test for that first, but NtClose passes the code
// straight through and relies on zero becoming STATUS_SUCCESS.
NTSTATUS FromView(int winerror) { return ntStatusFromWinError(winerror); }

NTSTATUS AddDirectory(char letter, vtm::FileView* view, const std::string& path, uint32_t access, HANDLE* handle) {
  auto f = std::make_unique<FileObject>();
  f->access = access;
  f->letter = letter;
  f->view = view;
  f->path = path;
  f->directory = true;
  *handle = AddHandle(std::move(f));
  return STATUS_SUCCESS;
}

// Creates or opens by disposition; the handle is added last, so a refused or failed MakeDir leaves
// nothing in the table.
NTSTATUS OpenDirectory(const Target& t, vtm::FileView* view, bool exists, uint32_t access, uint32_t disposition,
                       HANDLE* handle, uint64_t* information) {
  switch (disposition) {
    case FILE_OPEN:
      if (!exists) return STATUS_OBJECT_NAME_NOT_FOUND;
      *information = FILE_OPENED;
      break;
    case FILE_CREATE:
    case FILE_OPEN_IF:
      if (exists) {
        if (disposition == FILE_CREATE) return STATUS_OBJECT_NAME_COLLISION;
        *information = FILE_OPENED;
        break;
      }
      if (int e = view->MakeDir(t.path)) return FromView(e);
      *information = FILE_CREATED;
      break;
    default:
      return STATUS_INVALID_PARAMETER;
  }
  return AddDirectory(t.letter, view, t.path, access, handle);
}

// Stats the path once, then lets what exists there, the options and the disposition decide. The
// caller must hold the process lock.
NTSTATUS OpenFileTarget(vtm::Machine& m, const Target& t, uint32_t access, uint32_t disposition, uint32_t options,
                        HANDLE* handle, uint64_t* information) {
  int err = 0;
  vtm::FileView* view = m.View(t.letter, &err);
  if (!view) return FromView(err);
  // Files of a locked volume stay shut until the lock is released.
  if (LetterLocked(m, t.letter)) return STATUS_ACCESS_DENIED;

  vtm::DirEntry entry;
  int se = view->Stat(t.path, &entry);
  // A missing path is no error yet, because the creating dispositions need it; other failures end
  // the open.
  if (se != vtm::winerror::kSuccess && se != vtm::winerror::kFileNotFound) return FromView(se);
  const bool exists = se == vtm::winerror::kSuccess;
  const bool isDir = exists && (entry.attributes & vtm::fileattr::kDirectory);

  if (options & FILE_DIRECTORY_FILE) {
    if (exists && !isDir) return STATUS_NOT_A_DIRECTORY;
    return OpenDirectory(t, view, exists, access, disposition, handle, information);
  }
  if (isDir) {
    if (options & FILE_NON_DIRECTORY_FILE) return STATUS_FILE_IS_A_DIRECTORY;
    if (disposition == FILE_CREATE) return STATUS_OBJECT_NAME_COLLISION;
    if (disposition != FILE_OPEN && disposition != FILE_OPEN_IF) return STATUS_FILE_IS_A_DIRECTORY;
    *information = FILE_OPENED;
    return AddDirectory(t.letter, view, t.path, access, handle);
  }

  vtm::OpenMode mode;
  // Existence is checked here as well as by the mode: kCreateAlways would create a missing file,
  // which FILE_OVERWRITE must refuse.
  switch (disposition) {
    case FILE_OPEN:
      if (!exists) return STATUS_OBJECT_NAME_NOT_FOUND;
      mode = vtm::OpenMode::kOpenExisting;
      *information = FILE_OPENED;
      break;
    case FILE_CREATE:
      if (exists) return STATUS_OBJECT_NAME_COLLISION;
      mode = vtm::OpenMode::kCreateNew;
      *information = FILE_CREATED;
      break;
    case FILE_OPEN_IF:
      mode = vtm::OpenMode::kOpenAlways;
      *information = exists ? FILE_OPENED : FILE_CREATED;
      break;
    case FILE_OVERWRITE:
      if (!exists) return STATUS_OBJECT_NAME_NOT_FOUND;
      mode = vtm::OpenMode::kCreateAlways;
      *information = FILE_OVERWRITTEN;
      break;
    case FILE_OVERWRITE_IF:
      mode = vtm::OpenMode::kCreateAlways;
      *information = exists ? FILE_OVERWRITTEN : FILE_CREATED;
      break;
    case FILE_SUPERSEDE:
      mode = vtm::OpenMode::kCreateAlways;
      *information = exists ? FILE_SUPERSEDED : FILE_CREATED;
      break;
    default:
      return STATUS_INVALID_PARAMETER;
  }
  const bool writable = WantsWrite(access) || WantsAppend(access);
  std::unique_ptr<vtm::OpenFile> file;
  // *information is already set when this fails; NtCreateFile passes it on only with a success
  // status.
  if (int e = view->Open(t.path, mode, writable, &file)) return FromView(e);
  auto f = std::make_unique<FileObject>();
  f->access = access;
  f->letter = t.letter;
  f->view = view;
  f->path = t.path;
  f->file = std::move(file);
  // Generic write and generic all count as both rights, so this holds only for FILE_APPEND_DATA
  // without a right to write elsewhere.
  f->appendOnly = WantsAppend(access) && !WantsWrite(access);
  f->deleteOnClose = options & FILE_DELETE_ON_CLOSE;
  *handle = AddHandle(std::move(f));
  return STATUS_SUCCESS;
}

// Uses the handle's own position when byteOffset is null. Success moves the position past the
// bytes transferred, even for an explicit offset; failure leaves it alone.
NTSTATUS FileTransfer(FileObject& f, bool write, void* buffer, uint32_t length, const LARGE_INTEGER* byteOffset,
                      IO_STATUS_BLOCK* iosb) {
  if (f.directory || !f.file) return Complete(iosb, STATUS_INVALID_DEVICE_REQUEST, 0);
  if (write ? !(WantsWrite(f.access) || WantsAppend(f.access)) : !WantsRead(f.access))
    return Complete(iosb, STATUS_ACCESS_DENIED, 0);
  if (!buffer && length) return Complete(iosb, STATUS_INVALID_PARAMETER, 0);
  int64_t off = byteOffset ? byteOffset->QuadPart : static_cast<int64_t>(f.position);
  // An append-only handle ignores the offset asked for: on a 100-byte file, 20 bytes written at
  // offset 0 land at 100 and the position becomes 120.
  if (write && f.appendOnly) off = static_cast<int64_t>(f.file->Size());
  if (off < 0) return Complete(iosb, STATUS_INVALID_PARAMETER, 0);
  const uint64_t offset = static_cast<uint64_t>(off);
  if (write) {
    if (int e = f.file->Write(offset, buffer, length)) return Complete(iosb, FromView(e), 0);
    f.position = offset + length;
    return Complete(iosb, STATUS_SUCCESS, length);
  }
  // An empty read succeeds even at the end of the file, so it is answered before the end-of-file
  // test.
  if (length == 0) return Complete(iosb, STATUS_SUCCESS, 0);
  if (offset >= f.file->Size()) return Complete(iosb, STATUS_END_OF_FILE, 0);
  size_t got = 0;
  // The read may come up short, so got, not length, is reported. If 50 bytes are asked for at
  // offset 80 of a 100-byte file and 20 arrive, the position becomes 100 and the next sequential
  // read reports STATUS_END_OF_FILE.
  if (int e = f.file->Read(offset, buffer, length, &got)) return Complete(iosb, FromView(e), 0);
  f.position = offset + got;
  return Complete(iosb, STATUS_SUCCESS, got);
}

// Shared by NtReadFile and NtWriteFile; links and tokens carry no data and are refused.
NTSTATUS Transfer(HANDLE handle, bool write, void* buffer, uint32_t length, const LARGE_INTEGER* byteOffset,
                  IO_STATUS_BLOCK* iosb) {
  if (!iosb) return STATUS_INVALID_PARAMETER;
  auto lock = Lock();
  Object* o = FindHandle(handle);
  if (!o) return Complete(iosb, STATUS_INVALID_HANDLE, 0);
  if (o->kind == Kind::kKeyboard) {
    // A keyboard read waits for a key: not under the process lock.
    const uint32_t access = o->access;
    // Once the lock is released another thread may close the handle and destroy the object, so o
    // must not be used after this.
    lock.unlock();
    return KeyboardTransfer(access, write, buffer, length, iosb);
  }
  if (o->kind == Kind::kFile) return FileTransfer(*static_cast<FileObject*>(o), write, buffer, length, byteOffset, iosb);
  if (o->kind != Kind::kDevice) return Complete(iosb, STATUS_OBJECT_TYPE_MISMATCH, 0);
  NTSTATUS st;
  vtm::Machine* m = MachineLocked(&st);
  if (!m) return Complete(iosb, st, 0);
  return DeviceTransfer(*m, *static_cast<DeviceObject*>(o), write, buffer, length, byteOffset, iosb);
}

}  // namespace

// Clears the handle before the remaining checks, so a refused argument leaves it null. Share
// access reaches only OpenDevice; files are opened without regard to it.
NTSTATUS NtCreateFile(HANDLE* handle, uint32_t access, OBJECT_ATTRIBUTES* oa, IO_STATUS_BLOCK* iosb,
                      LARGE_INTEGER* /*allocationSize*/, uint32_t /*fileAttributes*/, uint32_t shareAccess,
                      uint32_t createDisposition, uint32_t createOptions, void* /*eaBuffer*/, uint32_t /*eaLength*/) {
  if (!handle || !oa || !iosb) return STATUS_INVALID_PARAMETER;
  *handle = nullptr;
  // Names relative to an open directory are not used by our callers.
  if (oa->RootDirectory) return Complete(iosb, STATUS_INVALID_PARAMETER, 0);
  // The dispositions run from FILE_SUPERSEDE, 0, to FILE_OVERWRITE_IF, 5, so one comparison
  // rejects all unknown values.
  if (createDisposition > FILE_OVERWRITE_IF) return Complete(iosb, STATUS_INVALID_PARAMETER, 0);
  if ((createOptions & FILE_DIRECTORY_FILE) && (createOptions & FILE_NON_DIRECTORY_FILE))
    return Complete(iosb, STATUS_INVALID_PARAMETER, 0);
  // The right to delete must be checked now, because NtClose deletes without looking at the access
  // mask.
  if ((createOptions & FILE_DELETE_ON_CLOSE) && !(access & (DELETE | GENERIC_ALL)))
    return Complete(iosb, STATUS_INVALID_PARAMETER, 0);
  std::string name;
  if (!FromUnicode(oa->ObjectName, &name)) return Complete(iosb, STATUS_OBJECT_NAME_INVALID, 0);

  auto lock = Lock();
  NTSTATUS st;
  // Tested before the machine is asked for, so the keyboard opens even when there is none.
  if (IsKeyboardDeviceName(name)) {
    // The keyboard is no part of the machine.
    uint64_t information = 0;
    st = OpenKeyboard(access, createDisposition, createOptions, handle, &information);
    return Complete(iosb, st, st == STATUS_SUCCESS ? information : 0);
  }
  vtm::Machine* m = MachineLocked(&st);
  if (!m) return Complete(iosb, st, 0);
  Target t;
  if (st = ParseName(*m, name, &t); st != STATUS_SUCCESS) return Complete(iosb, st, 0);
  uint64_t information = 0;
  if (t.kind == Target::Kind::kFile)
    st = OpenFileTarget(*m, t, access, createDisposition, createOptions, handle, &information);
  else
    st = OpenDevice(*m, t, access, shareAccess, createDisposition, createOptions, handle, &information);
  return Complete(iosb, st, st == STATUS_SUCCESS ? information : 0);
}

// With FILE_OPEN fixed, this never creates or overwrites a file.
NTSTATUS NtOpenFile(HANDLE* handle, uint32_t access, OBJECT_ATTRIBUTES* oa, IO_STATUS_BLOCK* iosb,
                    uint32_t shareAccess, uint32_t openOptions) {
  return NtCreateFile(handle, access, oa, iosb, nullptr, 0, shareAccess, FILE_OPEN, openOptions, nullptr, 0);
}

// The transfer is finished on return; the event, APC arguments and key are ignored.
NTSTATUS NtReadFile(HANDLE handle, HANDLE /*event*/, void* /*apcRoutine*/, void* /*apcContext*/,
                    IO_STATUS_BLOCK* iosb, void* buffer, uint32_t length, LARGE_INTEGER* byteOffset,
                    uint32_t* /*key*/) {
  return Transfer(handle, false, buffer, length, byteOffset, iosb);
}

NTSTATUS NtWriteFile(HANDLE handle, HANDLE /*event*/, void* /*apcRoutine*/, void* /*apcContext*/,
                     IO_STATUS_BLOCK* iosb, const void* buffer, uint32_t length, LARGE_INTEGER* byteOffset,
                     uint32_t* /*key*/) {
  // The transfer only reads from the buffer when writing.
  return Transfer(handle, true, const_cast<void*>(buffer), length, byteOffset, iosb);
}

// Only device objects take control codes. Files get a different refusal from links, tokens and the
// keyboard.
NTSTATUS ZwDeviceIoControlFile(HANDLE handle, HANDLE /*event*/, void* /*apcRoutine*/, void* /*apcContext*/,
                               IO_STATUS_BLOCK* iosb, uint32_t ioControlCode, void* inputBuffer,
                               uint32_t inputLength, void* outputBuffer, uint32_t outputLength) {
  if (!iosb) return STATUS_INVALID_PARAMETER;
  auto lock = Lock();
  Object* o = FindHandle(handle);
  if (!o) return Complete(iosb, STATUS_INVALID_HANDLE, 0);
  if (o->kind == Kind::kFile) return Complete(iosb, STATUS_INVALID_DEVICE_REQUEST, 0);
  if (o->kind != Kind::kDevice) return Complete(iosb, STATUS_OBJECT_TYPE_MISMATCH, 0);
  NTSTATUS st;
  vtm::Machine* m = MachineLocked(&st);
  if (!m) return Complete(iosb, st, 0);
  return DeviceControl(*m, *static_cast<DeviceObject*>(o), ioControlCode, inputBuffer, inputLength, outputBuffer,
                       outputLength, iosb);
}

// Each answer is built in a local record and copied out whole, so the caller's buffer is written
// only on success.
NTSTATUS ZwQueryInformationFile(HANDLE handle, IO_STATUS_BLOCK* iosb, void* info, uint32_t length,
                                FILE_INFORMATION_CLASS infoClass) {
  if (!iosb) return STATUS_INVALID_PARAMETER;
  if (!info && length) return Complete(iosb, STATUS_INVALID_PARAMETER, 0);
  auto lock = Lock();
  Object* o = FindHandle(handle);
  if (!o) return Complete(iosb, STATUS_INVALID_HANDLE, 0);
  if (o->kind != Kind::kFile && o->kind != Kind::kDevice) return Complete(iosb, STATUS_OBJECT_TYPE_MISMATCH, 0);
  // After the kind check exactly one of f and d is non-null, so the position case needs no further
  // test.
  auto* f = o->kind == Kind::kFile ? static_cast<FileObject*>(o) : nullptr;
  auto* d = o->kind == Kind::kDevice ? static_cast<DeviceObject*>(o) : nullptr;
  switch (infoClass) {
    case FileStandardInformation: {
      // This also stops a null info, which gets this far only with a length of zero.
      if (length < sizeof(FILE_STANDARD_INFORMATION)) return Complete(iosb, STATUS_INFO_LENGTH_MISMATCH, 0);
      FILE_STANDARD_INFORMATION r{};
      uint64_t size = 0;
      if (f && f->file) size = f->file->Size();
      if (d) size = d->sectorCount * kSector;
      r.EndOfFile.QuadPart = static_cast<int64_t>(size);
      // Rounds up to whole sectors: 1000 bytes give (1000 + 511) / 512 = 2 sectors, or 1024 bytes,
      // while 512 stays 512.
      r.AllocationSize.QuadPart = static_cast<int64_t>((size + kSector - 1) / kSector * kSector);
      r.NumberOfLinks = 1;
      r.DeletePending = f && f->deleteOnClose;
      r.Directory = f && f->directory;
      std::memcpy(info, &r, sizeof r);
      return Complete(iosb, STATUS_SUCCESS, sizeof r);
    }
    case FilePositionInformation: {
      if (length < sizeof(FILE_POSITION_INFORMATION)) return Complete(iosb, STATUS_INFO_LENGTH_MISMATCH, 0);
      FILE_POSITION_INFORMATION r{};
      r.CurrentByteOffset.QuadPart = static_cast<int64_t>(f ? f->position : d->position);
      std::memcpy(info, &r, sizeof r);
      return Complete(iosb, STATUS_SUCCESS, sizeof r);
    }
    default:
      return Complete(iosb, STATUS_INVALID_INFO_CLASS, 0);
  }
}

// Sets the position of a file or device, or the length of an open file.
NTSTATUS ZwSetInformationFile(HANDLE handle, IO_STATUS_BLOCK* iosb, const void* info, uint32_t length,
                              FILE_INFORMATION_CLASS infoClass) {
  if (!iosb) return STATUS_INVALID_PARAMETER;
  if (!info && length) return Complete(iosb, STATUS_INVALID_PARAMETER, 0);
  auto lock = Lock();
  Object* o = FindHandle(handle);
  if (!o) return Complete(iosb, STATUS_INVALID_HANDLE, 0);
  if (o->kind != Kind::kFile && o->kind != Kind::kDevice) return Complete(iosb, STATUS_OBJECT_TYPE_MISMATCH, 0);
  auto* f = o->kind == Kind::kFile ? static_cast<FileObject*>(o) : nullptr;
  auto* d = o->kind == Kind::kDevice ? static_cast<DeviceObject*>(o) : nullptr;
  switch (infoClass) {
    case FilePositionInformation: {
      if (length < sizeof(FILE_POSITION_INFORMATION)) return Complete(iosb, STATUS_INFO_LENGTH_MISMATCH, 0);
      FILE_POSITION_INFORMATION r;
      std::memcpy(&r, info, sizeof r);
      // Refused before the cast to unsigned makes it huge. A file position past the end is
      // accepted; a read there reports STATUS_END_OF_FILE.
      if (r.CurrentByteOffset.QuadPart < 0) return Complete(iosb, STATUS_INVALID_PARAMETER, 0);
      (f ? f->position : d->position) = static_cast<uint64_t>(r.CurrentByteOffset.QuadPart);
      return Complete(iosb, STATUS_SUCCESS, 0);
    }
    case FileEndOfFileInformation: {
      if (length < sizeof(FILE_END_OF_FILE_INFORMATION)) return Complete(iosb, STATUS_INFO_LENGTH_MISMATCH, 0);
      if (!f || !f->file) return Complete(iosb, STATUS_INVALID_DEVICE_REQUEST, 0);
      if (!WantsWrite(f->access) && !WantsAppend(f->access)) return Complete(iosb, STATUS_ACCESS_DENIED, 0);
      FILE_END_OF_FILE_INFORMATION r;
      std::memcpy(&r, info, sizeof r);
      if (r.EndOfFile.QuadPart < 0) return Complete(iosb, STATUS_INVALID_PARAMETER, 0);
      // The position is not adjusted, so it may lie past the new end after a file is cut.
      if (int e = f->file->SetSize(static_cast<uint64_t>(r.EndOfFile.QuadPart))) return Complete(iosb, FromView(e), 0);
      return Complete(iosb, STATUS_SUCCESS, 0);
    }
    default:
      return Complete(iosb, STATUS_INVALID_INFO_CLASS, 0);
  }
}

// The object leaves the table first, so the handle is gone whatever the clean-up returns, and a
// second close gets STATUS_INVALID_HANDLE.
NTSTATUS NtClose(HANDLE handle) {
  auto lock = Lock();
  std::unique_ptr<Object> o = TakeHandle(handle);
  if (!o) return STATUS_INVALID_HANDLE;
  switch (o->kind) {
    case Kind::kFile: {
      auto* f = static_cast<FileObject*>(o.get());
      NTSTATUS st = STATUS_SUCCESS;
      if (f->file) {
        // Closed and released before the deletion below, so the view never removes a file this
        // handle still has open.
        st = FromView(f->file->Close());
        f->file.reset();
      }
      if (f->deleteOnClose) {
        int e = f->directory ? f->view->RemoveDir(f->path) : f->view->Remove(f->path);
        // The deletion is attempted even after a close error, but the close error wins.
        if (st == STATUS_SUCCESS) st = FromView(e);
      }
      return st;
    }
    case Kind::kLink: {
      auto* l = static_cast<LinkObject*>(o.get());
      // A permanent link outlives its handles, and letter 0 has no binding to remove.
      if (!l->temporary || !l->letter) return STATUS_SUCCESS;
      // The name goes with the last handle of a temporary link (the others are
      // marked temporary too: it is the link that is, not the handle).
      for (Object* other : AllObjects())
        if (other->kind == Kind::kLink && static_cast<LinkObject*>(other)->letter == l->letter) return STATUS_SUCCESS;
      // No other link handle has this letter. The one being closed had already left the table, so
      // the scan missed it.
      NTSTATUS st;
      vtm::Machine* m = MachineLocked(&st);
      if (!m) return st;
      int e = m->RemoveLetter(l->letter);
      // A letter someone else has already removed is as good as removed here.
      return e == vtm::winerror::kFileNotFound ? STATUS_SUCCESS : FromView(e);
    }
    default:
      return STATUS_SUCCESS;
  }
}
