// The main window's tool launches: the tests of the tools' program files, the
// confirmation that no planned change is left, the start through the outside
// launcher, and NT CheckDisk under the launch-wait dialog.
#include <QApplication>

#include <vector>

#include "engine/core/kernel/uibridge.h"
#include "engine/core/msgs/btformat.h"
#include "gui/dialogs/cibase.h"
#include "gui/dialogs/vmodelqt.h"
#include "gui/shell/launchwait.h"
#include "gui/shell/mainform.h"
#include "platform/forms/tapplication.h"
#include "platform/forms/vcl.h"
#include "platform/win32/win32api.h"

namespace {
QString Msg(int id) { return TlngForm::GetString(MsgId{id}); }

// Every path of a command line goes in quotes, so that a folder with a blank
// ("C:\Program Files\...") stays one argument.
std::string Quoted(const std::string& s) { return "\"" + s + "\""; }

// The path with "." and ".." folded away, as Windows folds it before a file
// system sees it.
std::string Folded(const std::string& path) {
  const size_t root = path.size() >= 2 && path[1] == ':' ? 2 : 0;
  std::vector<std::string> names;
  std::string cur;
  auto take = [&names](const std::string& n) {
    // Empty names come from the leading or a doubled separator; dropping them leaves a single
    // backslash between names.
    if (n.empty() || n == ".") return;
    if (n == "..") {
      if (!names.empty()) names.pop_back();
      return;
    }
    names.push_back(n);
  };
  for (size_t i = root; i < path.size(); ++i) {
    if (path[i] == '\\' || path[i] == '/') {
      take(cur);
      cur.clear();
    } else {
      cur += path[i];
    }
  }
  // The last name has no separator after it, so the loop leaves it in cur and it is taken here.
  take(cur);
  std::string out = path.substr(0, root);
  for (const std::string& n : names) out += "\\" + n;
  return out;
}

// True for files alone: a directory of that name counts as missing. The path is folded just for
// this test; the launches pass it on unfolded.
bool FileExists(const std::string& path) {
  const DWORD a = GetFileAttributesA(Folded(path).c_str());
  return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

// The value naming the boot-menu product's configuration program, or empty.
std::string OrvintaConfigExe() {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Kestrelond\\Orvinta\\1.0\\UserInfo", 0, KEY_READ, &key) != 0)
    return {};
  char buf[MAX_PATH + 1] = {};
  // One byte less than the buffer is offered, which leaves room for the terminator written below.
  DWORD type = 0, length = MAX_PATH;
  const LONG rc = RegQueryValueExA(key, "ConfigExe", nullptr, &type, reinterpret_cast<uint8_t*>(buf), &length);
  // Closed before the result is looked at, so the early return below can't leak the key.
  RegCloseKey(key);
  if (rc != 0 || (type != REG_SZ && type != REG_EXPAND_SZ)) return {};
  // A registry string may be stored without its ending zero, so one is put after the bytes read,
  // at MAX_PATH at the furthest.
  buf[std::min<DWORD>(length, MAX_PATH)] = '\0';
  return buf;
}
}  // namespace

std::string TdlgMain::ProgramPath() const { return args_.empty() ? std::string() : args_[0]; }

// The separator stays on the result, so the tool paths can be appended directly: "C:\KS\nt\vt.exe"
// gives "C:\KS\nt\". A path with neither backslash nor colon gives an empty string.
std::string TdlgMain::ProgramFolder() const {
  const std::string path = ProgramPath();
  const size_t cut = path.find_last_of("\\:");
  return cut == std::string::npos ? std::string() : path.substr(0, cut + 1);
}

std::string TdlgMain::LauncherPath() const { return ProgramFolder() + "..\\utility\\kslaunch.exe"; }
std::string TdlgMain::LettrunePath() const { return ProgramFolder() + "..\\utility\\nt\\lettrnnt.exe"; }
std::string TdlgMain::TresswayPath() const { return ProgramFolder() + "..\\utility\\tressw32\\tresswy.exe"; }
std::string TdlgMain::RescueSetupPath() const { return ProgramFolder() + "..\\keelbox\\setup.exe"; }

bool TdlgMain::LettruneExists() { return FileExists(LettrunePath()); }
bool TdlgMain::TresswayExists() { return FileExists(TresswayPath()); }
bool TdlgMain::RescueSetupExists() { return FileExists(RescueSetupPath()); }
bool TdlgMain::OrvintaConfigExists() {
  const std::string exe = OrvintaConfigExe();
  return !exe.empty() && FileExists(exe);
}

// Has to run again whenever the tools on disk may have changed, because the menu items keep the
// state set here. Both rescue disk items share one test, so they can't disagree.
void TdlgMain::UpdateToolStates() {
  mnuLettrune->setEnabled(LettruneExists());
  mnuTressway->setEnabled(TresswayExists());
  mnuORVNConf->setEnabled(OrvintaConfigExists());
  const bool rescue = RescueSetupExists();
  mnuCreateRescueDisk->setEnabled(rescue);
  mnuCrtRescueDisk->setEnabled(rescue);
}

// True when a tool may start. Pending changes that can be committed live need both the user's OK
// and a successful ApplyRoad; those that can't be are refused outright. With no ui the boxes are
// skipped, but the refusals stand.
bool TdlgMain::ConfirmToolLaunch() {
  bool ok = true;
  if (gEngine && gEngine->HasPendingChanges()) {
    if (gEngine->CanCommitLive()) {
      // OKCancel's 0 is taken as consent. The order of the tests matters: ApplyRoad must not run
      // before the user has agreed.
      ok = ui && ui->OKCancel(900, 897, 3) == 0 && ApplyRoad();
    } else {
      if (ui) ui->MessageBox(900, 898, 0);
      ok = false;
    }
  }
  // Tested after ApplyRoad, so a restart warning raised while the changes are applied stops the
  // launch too.
  if (ok && gEngine && gEngine->ulRestartWarningShown) {
    if (ui) ui->MessageBox(900, 899, 0);
    ok = false;
  }
  return ok;
}

bool TdlgMain::LaunchTool(const std::string& application, const std::string& commandLine) {
  // CreateProcess takes a writable command line, so it gets a copy of its own with the ending zero
  // added.
  std::vector<char> line(commandLine.begin(), commandLine.end());
  line.push_back('\0');
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESHOWWINDOW;
  startup.wShowWindow = SW_SHOWNORMAL;
  PROCESS_INFORMATION info{};
  if (!CreateProcessA(application.c_str(), line.data(), nullptr, nullptr, 0,
                      CREATE_DEFAULT_ERROR_MODE | NORMAL_PRIORITY_CLASS, nullptr, nullptr, &startup, &info)) {
    // A start that failed says so, with the system's code.
    const std::string text = btFormatText(Msg(581).toStdString().c_str(), static_cast<uint32_t>(GetLastError()));
    Application()->MessageBox(QString::fromStdString(text), QString(), MB_OK, this);
    return false;
  }
  // Closing the handles doesn't end the new process; it only gives up this program's hold on it,
  // as nobody waits for it here.
  if (info.hThread) CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  return true;
}

// The launcher gets the tool and this program's own path as its two arguments. The window closes
// only once the launcher has started; after a failed start LaunchTool has shown the error and the
// program stays open.
void TdlgMain::StartThroughLauncher(const std::string& tool) {
  const std::string launcher = LauncherPath();
  const std::string line = Quoted(launcher) + " " + Quoted(tool) + " " + Quoted(ProgramPath());
  if (LaunchTool(launcher, line)) close();
}

// The file is tested again after the confirmation, since it may have gone since UpdateToolStates
// enabled the item; in that case nothing is started.
void TdlgMain::mnuLettruneClick() {
  if (!ConfirmToolLaunch()) return;
  if (LettruneExists()) StartThroughLauncher(LettrunePath());
}

void TdlgMain::mnuTresswayClick() {
  if (!ConfirmToolLaunch()) return;
  if (TresswayExists()) StartThroughLauncher(TresswayPath());
}

void TdlgMain::mnuORVNConfClick() {
  if (!ConfirmToolLaunch()) return;
  const std::string exe = OrvintaConfigExe();
  if (!exe.empty()) StartThroughLauncher(exe);
}

void TdlgMain::mnuCreateRescueDiskClick() {
  if (!ConfirmToolLaunch()) return;
  if (RescueSetupExists()) StartThroughLauncher(RescueSetupPath());
}

void TdlgMain::mnuScanDiskClick() {
  if (!gEngine) return;
  // The drive may be null and the partition index is checked against the count before it is
  // narrowed to 16 bits, so a missing selection ends at the test below.
  VDrive* d = gEngine->GetDrive(static_cast<uint32_t>(gSelectedDrive));
  VPartition* p = d && gSelectedPartition >= 0 && gSelectedPartition < d->GetPartitionCount()
                      ? d->GetPartition(static_cast<uint16_t>(gSelectedPartition))
                      : nullptr;
  if (!p || !p->fs) return;
  const char letter = p->fs->GetDriveLetter();
  // CHKDSK is addressed by letter, so a partition without one can't be checked. The range test
  // also guarantees that a single capital letter goes into the command line.
  if (letter < 'A' || letter > 'Z') return;
  Application()->SetScreenCursor(crHourGlass);
  char windows[MAX_PATH + 1] = {};
  GetWindowsDirectoryA(windows, MAX_PATH);
  const std::string cmd = std::string(windows) + "\\system32\\cmd.exe";
  // With Windows in C:\WINNT and drive D this gives "C:\WINNT\system32\cmd.exe" /c chkdsk.exe D:
  // && pause, with the quotes around the program path alone. The && needs cmd, which is why chkdsk
  // isn't started directly.
  const std::string line = Quoted(cmd) + " /c chkdsk.exe " + std::string(1, letter) + ": && pause";
  auto* dlg = new TdlgLaunchWait(this, QStringLiteral("CHKDSK"), line, cmd);
  dlg->move(dlg->x(), 4000);  // out of sight: the command's own window is what the user watches
  Application()->SetScreenCursor(crDefault);
  dlg->ShowModal();
  dlg->Free();
}

// Refilling the lists can lose the combo box's selection, so the shown index is saved first and
// put back if the new list still reaches that far.
void TdlgMain::RepaintDriveMarks() {
  const int shown = cbxDrives->currentIndex();
  FillDriveLists();
  if (shown >= 0 && shown < cbxDrives->count()) cbxDrives->setCurrentIndex(shown);
  CheckMenuItem(mnuDrives, gSelectedDrive);
  cbxDrives->update();
}
