// chkdsk.exe of the machine: a read-only check of a drive letter by the
// outside checker of its file system (fsck.fat -n, e2fsck -fn, ntfsfix -n),
// run on a private copy of the partition's bytes, so that nothing of the disk
// can change whatever the checker does.
//
//   chkdsk [X:] [/V]
//
// Exit code: 0 when the checker found nothing, 3 when it found problems or the
// letter could not be checked (as chkdsk answers when /F was not given), 1 for
// a bad command line.  /F and /R are refused: this check never repairs.
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/machine/machine.h"
#include "platform/machine/process.h"
#include "platform/win32/win32api.h"

namespace {

constexpr int kClean = 0;
constexpr int kProblems = 3;
constexpr int kUsage = 1;

enum class Fs { kRaw, kFat, kNtfs, kHpfs, kExt2 };

struct Checker {
  const char* name;
  std::vector<std::string> argv;  // the copy's path goes last
};

Fs Detect(const std::vector<uint8_t>& head, uint8_t type) {
  if (head.size() >= 512 && std::memcmp(head.data() + 3, "NTFS    ", 8) == 0) return Fs::kNtfs;
  if (head.size() >= 1024 + 58 && head[1024 + 56] == 0x53 && head[1024 + 57] == 0xEF) return Fs::kExt2;
  const bool bootSignature = head.size() >= 512 && head[510] == 0x55 && head[511] == 0xAA;
  if (bootSignature && (std::memcmp(head.data() + 0x36, "FAT", 3) == 0 || std::memcmp(head.data() + 0x52, "FAT", 3) == 0))
    return Fs::kFat;
  if (vtm::IsFatPartitionType(type) && bootSignature) return Fs::kFat;
  if ((type & 0x0F) == 0x07 && bootSignature) return Fs::kHpfs;
  return Fs::kRaw;
}

const char* FsName(Fs fs) {
  switch (fs) {
    case Fs::kFat: return "FAT";
    case Fs::kNtfs: return "NTFS";
    case Fs::kHpfs: return "HPFS";
    case Fs::kExt2: return "EXT2";
    case Fs::kRaw: break;
  }
  return "RAW";
}

// The partition's bytes in a sparse private file; false when a sector cannot
// be read.
bool CopyPartition(vtm::Disk& disk, uint64_t start, uint64_t count, const std::string& path) {
  const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  constexpr uint32_t kChunk = 2048;  // sectors
  std::vector<uint8_t> buf(kChunk * 512u);
  bool ok = true;
  for (uint64_t done = 0; done < count && ok;) {
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(kChunk, count - done));
    if (disk.Read(start + done, n, buf.data()) != vtm::IoStatus::kOk) {
      ok = false;
      break;
    }
    const size_t bytes = n * 512u;
    bool zero = true;
    for (size_t i = 0; i < bytes && zero; ++i) zero = buf[i] == 0;
    if (!zero) {
      size_t put = 0;
      while (put < bytes && ok) {
        const ssize_t w = pwrite(fd, buf.data() + put, bytes - put, static_cast<off_t>(done * 512 + put));
        if (w <= 0) ok = false;
        else put += static_cast<size_t>(w);
      }
    }
    done += n;
  }
  if (ok && ftruncate(fd, static_cast<off_t>(count * 512)) != 0) ok = false;
  close(fd);
  return ok;
}

int Check(vtm::Machine& m, char letter) {
  std::printf("The type of the file system is ");
  const std::optional<vtm::DriveBinding> b = m.Letter(letter);
  if (!b) {
    std::printf("unknown.\nThe drive %c: does not exist.\n", letter);
    return kProblems;
  }
  if (b->kind != vtm::DriveBinding::Kind::kPartition) {
    std::printf("remote.\nCHKDSK cannot check a network drive (%c:).\n", letter);
    return kProblems;
  }
  vtm::Disk* disk = m.GetDisk(b->disk);
  std::vector<uint8_t> head(4096);
  if (!disk || b->sectorCount < 8 || disk->Read(b->startSector, 8, head.data()) != vtm::IoStatus::kOk) {
    std::printf("RAW.\nCannot read the volume of %c:.\n", letter);
    return kProblems;
  }
  const Fs fs = Detect(head, b->partitionType);
  std::printf("%s.\n", FsName(fs));
  Checker checker;
  switch (fs) {
    case Fs::kFat: checker = {"fsck.fat", {"fsck.fat", "-n"}}; break;
    case Fs::kExt2: checker = {"e2fsck", {"e2fsck", "-fn"}}; break;
    case Fs::kNtfs: checker = {"ntfsfix", {"ntfsfix", "-n"}}; break;
    default:
      std::printf("CHKDSK is not available for %s drives.\n", FsName(fs));
      return kProblems;
  }
  const char* tmpdir = std::getenv("TMPDIR");
  std::string path = std::string(tmpdir && *tmpdir ? tmpdir : "/tmp") + "/vtchkdsk.XXXXXX";
  std::vector<char> name(path.begin(), path.end());
  name.push_back('\0');
  const int fd = mkstemp(name.data());
  if (fd < 0) {
    std::printf("Cannot make a working copy of the volume.\n");
    return kProblems;
  }
  close(fd);
  path = name.data();
  if (!CopyPartition(*disk, b->startSector, b->sectorCount, path)) {
    unlink(path.c_str());
    std::printf("Cannot read the volume of %c:.\n", letter);
    return kProblems;
  }
  checker.argv.push_back(path);
  const vtm::ProcessResult r = vtm::RunProcess(checker.argv);
  unlink(path.c_str());
  std::fflush(stdout);
  std::fputs(r.out.c_str(), stdout);
  std::fputs(r.err.c_str(), stdout);
  if (!r.started) {
    std::printf("CHKDSK cannot run %s.\n", checker.name);
    return kProblems;
  }
  if (r.status != 0) {
    std::printf("\n%s found problems on %c: (exit code %d); nothing was changed.\n", checker.name, letter, r.status);
    return kProblems;
  }
  std::printf("\n%s found no problems on %c:.\n", checker.name, letter);
  return kClean;
}

}  // namespace

int main(int argc, char** argv) {
  std::string error;
  std::unique_ptr<vtm::Machine> m = vtm::Machine::FromEnvironment(&error);
  if (!m) {
    std::fprintf(stderr, "chkdsk: %s\n", error.c_str());
    return kProblems;
  }
  char letter = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.size() == 2 && a[1] == ':' && std::isalpha(static_cast<unsigned char>(a[0])) && !letter) {
      letter = static_cast<char>(std::toupper(static_cast<unsigned char>(a[0])));
    } else if (strcasecmp(a.c_str(), "/V") == 0) {
      // Every file's name: the checkers say what they find anyway.
    } else if (strcasecmp(a.c_str(), "/F") == 0 || strcasecmp(a.c_str(), "/R") == 0) {
      std::printf("%s is not available: this check only reads the volume.\n", a.c_str());
      return kProblems;
    } else {
      std::printf("Invalid parameter - %s\n", a.c_str());
      return kUsage;
    }
  }
  // Without a letter: the drive of the Windows directory.
  if (!letter) {
    const std::string& windir = m->WindowsDirectory();
    if (windir.size() < 2 || windir[1] != ':') {
      std::printf("Invalid drive letter.\n");
      return kUsage;
    }
    letter = static_cast<char>(std::toupper(static_cast<unsigned char>(windir[0])));
  }
  const int rc = Check(*m, letter);
  std::fflush(stdout);
  return rc;
}
