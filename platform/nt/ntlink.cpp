// Symbolic links: the drive letters "\??\X:" (the machine's letter table,
// shared with every program of the machine) and "\SystemRoot" (the Windows
// directory, read-only).
#include <cctype>
#include <cstring>
#include <string>

#include "platform/nt/ntinternal.h"
#include "platform/nt/ntmachine_link.h"

using namespace ntimpl;

namespace {

// Any one of these bits is enough, since the checks only ask whether the handle's access and the
// mask share a bit.
constexpr uint32_t kQueryAccess = SYMBOLIC_LINK_QUERY | GENERIC_READ | GENERIC_ALL;
constexpr uint32_t kDeleteAccess = DELETE | GENERIC_ALL;

// "\??\X:" or "\DosDevices\X:" gives the letter (upper case), "\SystemRoot"
// gives 0.  False for any other name.
bool LinkName(const std::string& name, char* letter) {
  for (const char* prefix : {"\\??\\", "\\DosDevices\\"}) {
    size_t p = std::strlen(prefix);
    if (StartsWithNoCase(name, prefix) && name.size() == p + 2 && name[p + 1] == ':' &&
        std::isalpha(static_cast<unsigned char>(name[p])) && static_cast<unsigned char>(name[p]) < 0x80) {
      *letter = static_cast<char>(std::toupper(static_cast<unsigned char>(name[p])));
      return true;
    }
  }
  if (EqualsNoCase(name, "\\SystemRoot")) {
    *letter = 0;
    return true;
  }
  return false;
}

// The text a link points at; empty when the link does not exist (now).
std::string LinkText(vtm::Machine& m, char letter) {
  // Built from the letter table at each call and not stored in a handle, so a letter changed or
  // removed since the open shows at once. The caller must hold the lock.
  if (letter) {
    std::optional<vtm::DriveBinding> b = m.Letter(letter);
    return b ? LetterTarget(*b) : std::string();
  }
  const std::string& windir = m.WindowsDirectory();
  if (windir.size() < 2 || windir[1] != ':') return {};
  std::optional<vtm::DriveBinding> b = m.Letter(windir[0]);
  if (!b) return {};
  std::string device = LetterTarget(*b);
  if (device.empty()) return {};
  // The drive part is replaced by its device: "C:\WINNT" with C: on partition 1 of disk 0 gives
  // "\Device\Harddisk0\Partition1\WINNT".
  std::string dir = windir.substr(2);
  if (dir.empty() || dir[0] != '\\') dir = "\\" + dir;
  return device + dir;
}

// Looks only at the caller's arguments, so it runs before the lock is taken. Names relative to a
// root directory are refused.
NTSTATUS NameOf(OBJECT_ATTRIBUTES* oa, char* letter) {
  if (!oa) return STATUS_INVALID_PARAMETER;
  if (oa->RootDirectory) return STATUS_INVALID_PARAMETER;
  std::string name;
  if (!FromUnicode(oa->ObjectName, &name)) return STATUS_OBJECT_NAME_INVALID;
  if (!LinkName(name, letter)) return STATUS_OBJECT_NAME_NOT_FOUND;
  return STATUS_SUCCESS;
}

// The temporary mark lives in the link objects and not in the letter table, so the objects have to
// be searched. Needs the lock.
bool AnyTemporary(char letter) {
  for (Object* o : AllObjects())
    if (o->kind == Kind::kLink && static_cast<LinkObject*>(o)->letter == letter &&
        static_cast<LinkObject*>(o)->temporary)
      return true;
  return false;
}

}  // namespace

NTSTATUS ZwCreateSymbolicLinkObject(HANDLE* handle, uint32_t access, OBJECT_ATTRIBUTES* oa, UNICODE_STRING* target) {
  // The handle is cleared first, so every later failure leaves it null.
  if (!handle) return STATUS_INVALID_PARAMETER;
  *handle = nullptr;
  char letter = 0;
  // Only drive letters can be made.
  if (NTSTATUS st = NameOf(oa, &letter); st != STATUS_SUCCESS)
    return st == STATUS_OBJECT_NAME_NOT_FOUND ? STATUS_OBJECT_NAME_INVALID : st;
  std::string text;
  if (!FromUnicode(target, &text)) return STATUS_INVALID_PARAMETER;

  // Held until the return, so no other thread of the process can take the letter between the check
  // below and SetLetter.
  auto lock = Lock();
  NTSTATUS st;
  vtm::Machine* m = MachineLocked(&st);
  if (!m) return st;
  // Letter 0 is "\SystemRoot", which cannot be created and is answered as a name already taken.
  if (!letter || m->Letter(letter)) return STATUS_OBJECT_NAME_COLLISION;

  // Only volumes can have letters: a partition device, our folder devices, or
  // another letter's volume.
  Target t;
  // A missing target is reported as a missing path, which keeps it apart from a fault in the
  // link's own name.
  if (st = ParseName(*m, text, &t); st != STATUS_SUCCESS)
    return st == STATUS_OBJECT_NAME_NOT_FOUND ? STATUS_OBJECT_PATH_NOT_FOUND : st;
  vtm::DriveBinding b;
  b.letter = letter;
  // A partition device and another letter's volume both arrive here with the same fields, so the
  // new letter is bound to the partition itself and not to the other letter.
  if (t.kind == Target::Kind::kVolume) {
    b.kind = vtm::DriveBinding::Kind::kPartition;
    b.disk = t.disk;
    b.startSector = t.startSector;
    b.sectorCount = t.sectorCount;
    b.partitionType = t.type;
    b.ntPartitionNumber = t.ntNumber;
  } else if (t.kind == Target::Kind::kFolderVolume) {
    // The target carries only the letter of a folder volume; the folder itself has to be fetched
    // from that letter's binding.
    std::optional<vtm::DriveBinding> folder = m->Letter(t.letter);
    if (!folder) return STATUS_OBJECT_PATH_NOT_FOUND;
    b.kind = vtm::DriveBinding::Kind::kFolder;
    b.folder = folder->folder;
  } else {
    // Whole disks and files end here.
    return STATUS_OBJECT_NAME_INVALID;
  }
  // The table is changed before the handle is made, so a refused letter leaves no link object
  // behind.
  if (int e = m->SetLetter(b)) return ntStatusFromWinError(e);

  auto l = std::make_unique<LinkObject>();
  l->access = access;
  l->letter = letter;
  // NameOf has already refused a null oa.
  l->temporary = !(oa->Attributes & OBJ_PERMANENT);
  *handle = AddHandle(std::move(l));
  return STATUS_SUCCESS;
}

NTSTATUS ZwOpenSymbolicLinkObject(HANDLE* handle, uint32_t access, OBJECT_ATTRIBUTES* oa) {
  if (!handle) return STATUS_INVALID_PARAMETER;
  *handle = nullptr;
  char letter = 0;
  if (NTSTATUS st = NameOf(oa, &letter); st != STATUS_SUCCESS) return st;
  auto lock = Lock();
  NTSTATUS st;
  vtm::Machine* m = MachineLocked(&st);
  if (!m) return st;
  if (LinkText(*m, letter).empty()) return STATUS_OBJECT_NAME_NOT_FOUND;
  auto l = std::make_unique<LinkObject>();
  l->access = access;
  l->letter = letter;
  // A new handle takes over the mark from the letter's other link objects; "\SystemRoot" is never
  // temporary.
  l->temporary = letter && AnyTemporary(letter);
  *handle = AddHandle(std::move(l));
  return STATUS_SUCCESS;
}

NTSTATUS ZwQuerySymbolicLinkObject(HANDLE handle, UNICODE_STRING* target, uint32_t* returnedLength) {
  auto lock = Lock();
  auto* l = FindAs<LinkObject>(handle, Kind::kLink);
  if (!l) return FindHandle(handle) ? STATUS_OBJECT_TYPE_MISMATCH : STATUS_INVALID_HANDLE;
  if (!(l->access & kQueryAccess)) return STATUS_ACCESS_DENIED;
  NTSTATUS st;
  vtm::Machine* m = MachineLocked(&st);
  if (!m) return st;
  std::string text = LinkText(*m, l->letter);
  if (text.empty()) return STATUS_OBJECT_NAME_NOT_FOUND;  // removed by another program
  std::u16string u = ToUtf16(text);
  const size_t bytes = u.size() * sizeof(char16_t);
  // Set before the buffer is checked, so a caller can learn the size from a call that fails.
  // "\Device\Harddisk0\Partition1" has 28 characters and gives 56, without a terminator.
  if (returnedLength) *returnedLength = static_cast<uint32_t>(bytes);
  if (!target) return STATUS_INVALID_PARAMETER;
  if (target->MaximumLength < bytes) return STATUS_BUFFER_TOO_SMALL;
  if (!target->Buffer) return STATUS_INVALID_PARAMETER;
  std::memcpy(target->Buffer, u.data(), bytes);
  target->Length = static_cast<uint16_t>(bytes);
  // The terminator is a courtesy that Length does not count: with 56 bytes of text, a buffer of 56
  // succeeds without it and one of 58 gets it.
  if (target->MaximumLength >= bytes + sizeof(char16_t)) target->Buffer[u.size()] = 0;
  return STATUS_SUCCESS;
}

NTSTATUS ZwMakeTemporaryObject(HANDLE handle) {
  auto lock = Lock();
  Object* o = FindHandle(handle);
  if (!o) return STATUS_INVALID_HANDLE;
  if (o->kind != Kind::kLink) return STATUS_OBJECT_TYPE_MISMATCH;
  auto* l = static_cast<LinkObject*>(o);
  if (!(l->access & kDeleteAccess)) return STATUS_ACCESS_DENIED;
  if (!l->letter) return STATUS_ACCESS_DENIED;  // the Windows directory stays
  // Every link object of the letter is marked, not just this handle's, so they all agree.
  for (Object* x : AllObjects())
    if (x->kind == Kind::kLink && static_cast<LinkObject*>(x)->letter == l->letter)
      static_cast<LinkObject*>(x)->temporary = true;
  return STATUS_SUCCESS;
}
