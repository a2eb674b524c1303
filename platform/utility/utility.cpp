/*
 * Qt-side helpers over the ANSI Win32 calls: registry values, shell folders and names, path
 * splitting, folder creation, size totals and display text. QString paths pass through A into the
 * Win32 functions, and registry text and volume labels are read back as Latin-1. The helpers build
 * on each other: GetSpecialFolderPath reads through FRegistryKey, SCreateDirectory asks DirExists
 * and calls itself for parents, and CanCreateFileInPath words its failure with SystemErrorText.
 * The one state kept between calls is the window held by IsAlreadyRunning.
 */
#include "platform/utility/utility.h"

#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>

#include <algorithm>
#include <vector>

#include "mover/filedb/ksutil.h"
#include "platform/forms/tapplication.h"
#include "platform/forms/vcl.h"
#include "platform/utility/resources.h"

namespace {
// Characters outside Latin-1 do not survive this. The bytes belong to the returned temporary, so
// constData() is good only within the same full expression unless the array is kept in a variable.
QByteArray A(const QString& s) { return s.toLatin1(); }
}  // namespace

// Closing first lets one object be opened again and again without leaking the earlier handle.
int FRegistryKey::OpenKey(HKEY root, const char* path, DWORD access) {
  Close();
  return RegOpenKeyExA(root, path, 0, access, &key_) == 0 ? 1 : 0;
}

int FRegistryKey::CreateKey(HKEY root, const char* path, DWORD access) {
  Close();
  // Required by the call but not passed on: callers cannot tell a new key from one that already
  // existed.
  DWORD disposition = 0;
  return RegCreateKeyExA(root, path, 0, nullptr, 0, access, nullptr, &key_, &disposition) == 0 ? 1 : 0;
}

// Asks twice: first for type and length, then for the data. REG_EXPAND_SZ text comes back as
// stored, with its %NAME% parts unexpanded.
QString FRegistryKey::GetValue(const char* name, const QString& def) const {
  if (!key_) return def;
  DWORD type = 0, length = 0;
  if (RegQueryValueExA(key_, name, nullptr, &type, nullptr, &length) != 0 ||
      (type != REG_SZ && type != REG_EXPAND_SZ))
    return def;
  // The extra zero byte ends the text even when the value was stored without a terminator.
  std::vector<uint8_t> buf(length + 1, 0);
  if (RegQueryValueExA(key_, name, nullptr, &type, buf.data(), &length) != 0) return def;
  return QString::fromLatin1(reinterpret_cast<const char*>(buf.data()));
}

int FRegistryKey::SetValue(const char* name, const QString& value) {
  if (!key_) return 0;
  const QByteArray v = A(value);
  // The size given counts the terminating zero, as REG_SZ data should: "abc" is written as 4
  // bytes.
  return RegSetValueExA(key_, name, 0, REG_SZ, reinterpret_cast<const uint8_t*>(v.constData()),
                        static_cast<DWORD>(v.size() + 1)) == 0
             ? 1
             : 0;
}

void FRegistryKey::Close() {
  if (key_) RegCloseKey(key_);
  key_ = nullptr;
}

QString GetSpecialFolderPath(int folder) {
  const char* name = nullptr;
  HKEY root = HKEY_CURRENT_USER;
  switch (folder) {
    case CSIDL_DESKTOP:
    case CSIDL_DESKTOPDIRECTORY: name = "Desktop"; break;
    case CSIDL_PROGRAMS: name = "Programs"; break;
    case CSIDL_STARTMENU: name = "Start Menu"; break;
    case CSIDL_COMMON_STARTMENU: name = "Common Start Menu"; root = HKEY_LOCAL_MACHINE; break;
    case CSIDL_COMMON_DESKTOPDIRECTORY: name = "Common Desktop"; root = HKEY_LOCAL_MACHINE; break;
    // Folders without a case here, CSIDL_DRIVES among them, give the same empty string as a
    // missing key or value.
    default: return {};
  }
  FRegistryKey key;
  // HKEY_LOCAL_MACHINE\Software is the SOFTWARE hive: the same path for both.
  const char* path = "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders";
  if (!key.OpenKey(root, path, KEY_READ)) return {};
  return key.GetValue(name, QString());
}

QString GetDisplayName(const QString& path) {
  // Only the exact three-character form is a drive root: "d:\" labelled DATA gives "DATA (D:)",
  // and without a label "D:".
  if (path.size() == 3 && path[1] == QLatin1Char(':') && path[2] == QLatin1Char('\\')) {
    char label[64] = {};
    const QString letter = path.left(2).toUpper();
    if (GetVolumeInformationA(A(path).constData(), label, sizeof label, nullptr, nullptr, nullptr, nullptr, 0) &&
        label[0])
      return QString::fromLatin1(label) + QStringLiteral(" (") + letter + QLatin1Char(')');
    return letter;
  }
  QString p = path;
  while (p.endsWith(QLatin1Char('\\'))) p.chop(1);
  const int slash = p.lastIndexOf(QLatin1Char('\\'));
  return slash < 0 ? p : p.mid(slash + 1);
}

bool GetFullyQualifiedPIDL(const QString& path, FNameSpaceData* out) {
  // A failed lookup leaves *out untouched; out may be null when only the existence matters.
  if (path.isEmpty() || GetFileAttributesA(A(path).constData()) == INVALID_FILE_ATTRIBUTES) return false;
  if (out) {
    out->path = path;
    out->folder = -1;
    out->display = GetDisplayName(path);
  }
  return true;
}

// Whoever can create the window counts as the first instance, so any failure to create it is
// reported as another one running. Later calls in the same process find the window already held
// and return 0.
int IsAlreadyRunning(int titleId) {
  QString cls = LoadResString(titleId);
  if (cls.isEmpty()) cls = QStringLiteral("FMover");
  // Held until the program ends.
  static HWND window = nullptr;
  if (window) return 0;
  window = w32CreateMainWindow(A(cls).constData(), A(cls).constData());
  return window ? 0 : 1;
}

int IsNT() {
  OSVERSIONINFOA v{};
  // GetVersionExA needs the structure's size filled in before the call.
  v.dwOSVersionInfoSize = sizeof v;
  return GetVersionExA(&v) && v.dwPlatformId == VER_PLATFORM_WIN32_NT ? 1 : 0;
}

// "C:\Games\a.b.txt" gives "C:", "\Games\", "a.b" and ".txt"; "\\srv\share\x" gives "\\srv\share",
// "\", "x" and an empty extension. The parts joined in order make the path again. The outputs are
// written last, after path has been read.
void SSplitPath(const QString& path, QString* drive, QString* dir, QString* name, QString* ext) {
  QString rest = path, d;
  if (rest.size() >= 2 && rest[1] == QLatin1Char(':')) {
    d = rest.left(2);
    rest = rest.mid(2);
  } else if (IsUNCPath(rest)) {
    // \\server\share
    int at = rest.indexOf(QLatin1Char('\\'), 2);
    if (at >= 0) at = rest.indexOf(QLatin1Char('\\'), at + 1);
    d = at < 0 ? rest : rest.left(at);
    rest = at < 0 ? QString() : rest.mid(at);
  }
  int slash = -1;
  for (int i = 0; i < rest.size(); ++i)
    if (rest[i] == QLatin1Char('\\') || rest[i] == QLatin1Char('/')) slash = i;
  const QString folder = rest.left(slash + 1);
  const QString file = rest.mid(slash + 1);
  // Searched in the file part only, so a dot in a folder's name starts no extension. A name such
  // as ".cfg" is all extension, with an empty name.
  const int dot = file.lastIndexOf(QLatin1Char('.'));
  if (drive) *drive = d;
  if (dir) *dir = folder;
  if (name) *name = dot < 0 ? file : file.left(dot);
  if (ext) *ext = dot < 0 ? QString() : file.mid(dot);
}

int DirExists(const QString& path) {
  const DWORD a = GetFileAttributesA(A(path).constData());
  // INVALID_FILE_ATTRIBUTES has every bit set, the directory bit included, so it must be ruled out
  // first.
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) ? 1 : 0;
}

// Parents are made before the folder itself, by recursion. An existing folder counts as success,
// and parents already made stay when a deeper one fails.
int SCreateDirectory(const QString& path) {
  QString p = path;
  while (p.size() > 3 && (p.endsWith(QLatin1Char('\\')) || p.endsWith(QLatin1Char('/')))) p.chop(1);
  if (DirExists(p)) return 1;
  const int slash = std::max(p.lastIndexOf(QLatin1Char('\\')), p.lastIndexOf(QLatin1Char('/')));
  // In "C:\A" the last slash is at 2, so the root is not taken for a parent to create; in "C:\A\B"
  // it is at 4 and "C:\A" comes first.
  if (slash > 2) {
    const QString parent = p.left(slash);
    if (!DirExists(parent) && !SCreateDirectory(parent)) return 0;
  }
  return CreateDirectoryA(A(p).constData(), nullptr) ? 1 : 0;
}

// Finds out by really creating a file and deleting it again, trying ~KSPR000.TMP to ~KSPR099.TMP.
int CanCreateFileInPath(const QString& path, int report) {
  QString p = path;
  if (!p.endsWith(QLatin1Char('\\'))) p += QLatin1Char('\\');
  DWORD error = 0;
  for (int n = 0; n < 100; ++n) {
    const QString probe = p + QStringLiteral("~KSPR%1.TMP").arg(n, 3, 10, QLatin1Char('0'));
    // CREATE_NEW fails on an existing name, so the probe cannot overwrite a user's file.
    HANDLE h = CreateFileA(A(probe).constData(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      CloseHandle(h);
      DeleteFileA(A(probe).constData());
      return 1;
    }
    error = GetLastError();
    // Only a name already taken is worth another try; any other error would meet the next name
    // too.
    if (error != w32err::kFileExists && error != w32err::kAlreadyExists) break;
  }
  if (report) {
    QString text = QStringLiteral("No file can be created in %1.").arg(path);
    const QString why = SystemErrorText(error);
    if (!why.isEmpty()) text += QLatin1Char('\n') + why;
    Application()->MessageBox(text, LoadResString(0xE000), MB_OK | MB_ICONERROR);
  }
  return 0;
}

int IsUNCPath(const QString& path) {
  return path.size() >= 2 && (path[0] == QLatin1Char('\\') || path[0] == QLatin1Char('/')) &&
                 (path[1] == QLatin1Char('\\') || path[1] == QLatin1Char('/'))
             ? 1
             : 0;
}

// The sum wraps at 32 bits: two moves of 3 GiB total 2 GiB. When an action cannot be read, the sum
// so far is returned.
uint32_t GetActionListDiskSpace(IKSActionList* list) {
  uint32_t total = 0;
  if (!list) return 0;
  ULONG pos = 0;
  if (FAILED(list->GetFirstActionPosition(&pos))) return 0;
  // Position 0 ends the list; the guard ends the walk if the positions never reach it.
  for (int guard = 0; pos != 0 && guard < 10000000; ++guard) {
    tagAction a{};
    if (list->GetAction(pos, &a) != S_OK) break;
    if (a.dwAction == ACTION_MOVE_FILE) total += a.dwFromPathSize;
    if (FAILED(list->GetNextActionPosition(&pos))) break;
  }
  return total;
}

// Units step at powers of 1024: 1536 gives "1.5 KB". Rounding comes after the unit is chosen, so
// 1048575 shows as "1024.0 KB".
QString FormatDiskSizeAsString(uint64_t bytes) {
  if (bytes < 1024) return QStringLiteral("%1 bytes").arg(bytes);
  if (bytes < 1024 * 1024) return QStringLiteral("%1 KB").arg(static_cast<double>(bytes) / 1024.0, 0, 'f', 1);
  if (bytes < 1024ull * 1024 * 1024)
    return QStringLiteral("%1 MB").arg(static_cast<double>(bytes) / (1024.0 * 1024.0), 0, 'f', 1);
  return QStringLiteral("%1 GB").arg(static_cast<double>(bytes) / (1024.0 * 1024.0 * 1024.0), 0, 'f', 2);
}

// Fits to the width at the time of the call, so a later resize needs another call. An edit then
// holds the shortened text; only the tooltip has the whole path, so don't read the path back from
// text().
void FitFilePathToWindow(const QString& text, QWidget* control) {
  if (!control) return;
  const QFontMetrics fm(control->font());
  const int width = std::max(10, control->width() - 8);
  const QString shown = fm.elidedText(text, Qt::ElideMiddle, width);
  if (auto* l = qobject_cast<QLabel*>(control)) {
    l->setText(shown);
    l->setToolTip(text);
  } else if (auto* e = qobject_cast<QLineEdit*>(control)) {
    e->setText(shown);
    e->setToolTip(text);
  }
}

// Unlisted numbers give an empty string, as 0 does; CanCreateFileInPath then leaves out its line
// with the reason.
QString SystemErrorText(DWORD error) {
  switch (error) {
    case 0: return {};
    case w32err::kFileNotFound: return QStringLiteral("The system cannot find the file specified.");
    case w32err::kPathNotFound: return QStringLiteral("The system cannot find the path specified.");
    case w32err::kAccessDenied: return QStringLiteral("Access is denied.");
    case w32err::kInvalidDrive: return QStringLiteral("The system cannot find the drive specified.");
    case w32err::kWriteProtect: return QStringLiteral("The media is write protected.");
    case w32err::kNotReady: return QStringLiteral("The device is not ready.");
    case w32err::kNotSupported: return QStringLiteral("The request is not supported.");
    case w32err::kInvalidName: return QStringLiteral("The filename, directory name, or volume label syntax is incorrect.");
    case w32err::kAlreadyExists: return QStringLiteral("Cannot create a file when that file already exists.");
    default: return {};
  }
}
