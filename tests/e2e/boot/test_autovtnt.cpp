// autovtnt on machines made by ntmachine: the restart cycle of a batch file,
// judged by hivexget (BootExecute), mtools (the batch file, BOOT.INI), the
// machine's restart record and sfdisk (the partition tables).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <ostream>
#include "tests/support/retext.h"
#include <string>
#include <vector>

#include "platform/machine/machine.h"
#include "platform/registry/registry.h"
#include "tests/support/fixture.h"

namespace {

using vt::test::RunResult;
using vt::test::TempDir;

constexpr uint32_t kC = 16065;           // sectors per cylinder (255 x 63)
const std::string kCOffset = "@@32256";  // C: starts at sector 63
const std::string kSessionManager = "ControlSet001\\Control\\Session Manager";
const std::string kBatch = "C:\\WINNT\\system32\\KS_VT40.KSB";
const std::string kBatchInC = "::/WINNT/system32/KS_VT40.KSB";

std::string N(uint64_t v) { return std::to_string(v); }
std::string Ntmachine() { return vt::test::BinDir() + "/ntmachine"; }
std::string Autovtnt() { return vt::test::BinDir() + "/autovtnt"; }

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + what.size())) ++n;
  return n;
}

// The identity items of an operation line.
std::string Id(unsigned disk, unsigned cls, uint32_t start, uint32_t end, unsigned type, unsigned fs,
               const std::string& label = "") {
  return "Drv:" + N(disk) + ", OParClas:" + N(cls) + ", OStrt:" + N(start) + ", OEnd:" + N(end) +
         ", OParTyp:" + N(type) + ", OFSTyp:" + N(fs) + ", ODrvLetter:*, OLabTyp:0, OLabSiz:" + N(label.size()) +
         ", OLab:" + label;
}

std::string Lines(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += l + "\r\n";
  return s;
}

const std::string kHeader = "VantorelBatch Version:4.0    FileCreated: 12/17/26 03:30:00";
// The layout snapshot of a new 3 GiB machine with nothing on disk 1.
const std::string kCSnapshot = "DISK_CONFIG_CHECK Drv:0, OStrt:63, ONum:4192902, OParTyp:6, OFSTyp:1";

// The quick-boot BOOT.INI the Windows program leaves, and the user's own.
const std::string kQuickBootIni =
    "[boot loader]\r\ntimeout=0\r\ndefault=multi(0)disk(0)rdisk(0)partition(1)\\WINNT\r\n";
const std::string kUserBootIni =
    "[boot loader]\r\ntimeout=30\r\ndefault=multi(0)disk(0)rdisk(0)partition(1)\\WINNT\r\n[operating systems]\r\n"
    "multi(0)disk(0)rdisk(0)partition(1)\\WINNT=\"Windows NT Workstation Version 4.00\"\r\n"
    "C:\\=\"MS-DOS\"\r\n";

// A machine made by ntmachine new.  C: is the FAT16 partition of disk 0, or,
// on a blank machine, the folder C in the machine directory.
class Machine {
 public:
  explicit Machine(const std::vector<std::string>& extraArgs = {}, const std::string& disk0 = "3G") {
    dir_ = t_ / "m";
    std::vector<std::string> argv{Ntmachine(), "new", dir_, "--disk", disk0};
    argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
    for (const auto& a : extraArgs)
      if (a == "--blank") blank_ = true;
    RunResult r = vt::test::Run(argv);
    EXPECT_EQ(r.status, 0) << r.err;
  }
  // A copy of another machine's directory (images kept sparse).
  explicit Machine(const Machine* from) : blank_(from->blank_) {
    dir_ = t_ / "m";
    RunResult r = vt::test::Run({"cp", "-r", "--sparse=always", from->dir_, dir_});
    EXPECT_EQ(r.status, 0) << r.err;
  }
  // mcopy arguments that copy `from` to `to` (either may be "::/path in C:").
  std::vector<std::string> Mcopy(const std::string& flag, const std::string& from, const std::string& to) const {
    if (blank_) {
      auto host = [&](const std::string& x) {
        if (x.rfind("::", 0) != 0) return x;
        std::string h = dir_ + "/C" + x.substr(2);
        return h;
      };
      return {"cp", host(from), host(to)};
    }
    return {"mcopy", flag, "-i", Img(0) + kCOffset, from, to};
  }
  const std::string& Dir() const { return dir_; }
  std::string Img(int disk) const { return dir_ + "/disk" + N(disk) + ".img"; }
  std::string Tmp(const std::string& name) const { return t_ / name; }

  void PutC(const std::string& pathInC, const std::string& data) {
    const std::string host = t_ / "put.tmp";
    vt::test::WriteFile(host, data);
    RunResult r = vt::test::Run(Mcopy("-o", host, pathInC));
    ASSERT_EQ(r.status, 0) << r.err;
  }
  std::string GetC(const std::string& pathInC) {
    const std::string host = t_ / "get.tmp";
    std::remove(host.c_str());
    RunResult r = vt::test::Run(Mcopy("-n", pathInC, host));
    if (r.status != 0) return "<missing>";
    return vt::test::ReadFile(host);
  }
  std::string FirstLine(const std::string& pathInC) {
    const std::string s = GetC(pathInC);
    return s.substr(0, s.find("\r\n"));
  }

  // BootExecute as hivexget prints it: one entry a line, then an empty line.
  std::string BootExecute() {
    const std::string system = t_ / "SYSTEM.get";
    std::remove(system.c_str());
    RunResult r = vt::test::Run(Mcopy("-n", "::/WINNT/system32/config/SYSTEM", system));
    EXPECT_EQ(r.status, 0) << r.err;
    r = vt::test::Run({"hivexget", system, kSessionManager, "BootExecute"});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }
  // Writes BootExecute as a REG_MULTI_SZ (hivexsh -w takes it as hex UTF-16LE).
  void SetBootExecute(const std::vector<std::string>& entries) {
    const std::string system = t_ / "SYSTEM.set";
    std::remove(system.c_str());
    RunResult r = vt::test::Run(Mcopy("-n", "::/WINNT/system32/config/SYSTEM", system));
    ASSERT_EQ(r.status, 0) << r.err;
    std::string hex;
    char b[8];
    auto add = [&](unsigned char c) {
      std::snprintf(b, sizeof b, "%02x,00,", c);
      hex += b;
    };
    for (const auto& e : entries) {
      for (char c : e) add(static_cast<unsigned char>(c));
      add(0);
    }
    hex += "00,00";
    r = vt::test::Run({"hivexsh", "-w", system},
                      "cd " + kSessionManager + "\nsetval 1\nBootExecute\nhex:7:" + hex + "\ncommit\n");
    ASSERT_EQ(r.status, 0) << r.err;
    r = vt::test::Run(Mcopy("-o", system, "::/WINNT/system32/config/SYSTEM"));
    ASSERT_EQ(r.status, 0) << r.err;
  }
  // The DISK key as the Windows program prepares it: the current value and
  // the one for the new layout.
  void PrepareDiskValues(bool withBackup = false) {
    const std::string system = t_ / "SYSTEM.disk";
    std::remove(system.c_str());
    RunResult r = vt::test::Run(Mcopy("-n", "::/WINNT/system32/config/SYSTEM", system));
    ASSERT_EQ(r.status, 0) << r.err;
    // An earlier run's backup comes first, as that run left it.
    const std::string values = withBackup ? "setval 3\nBackup_Info\nhex:3:0a,0b,0c,0d\n" : "setval 2\n";
    r = vt::test::Run({"hivexsh", "-w", system},
                      "cd DISK\n" + values + "Information\nhex:3:01,02,03,04\nVirtualInfo\nhex:3:05,06,07,08\ncommit\n");
    ASSERT_EQ(r.status, 0) << r.err;
    r = vt::test::Run(Mcopy("-o", system, "::/WINNT/system32/config/SYSTEM"));
    ASSERT_EQ(r.status, 0) << r.err;
  }
  std::string DiskValue(const std::string& name) {
    const std::string system = t_ / "SYSTEM.dv";
    std::remove(system.c_str());
    vt::test::Run(Mcopy("-n", "::/WINNT/system32/config/SYSTEM", system));
    RunResult r = vt::test::Run({"hivexsh", system}, "cd DISK\nlsval\n");
    vt::test::ReGroups m;
    if (!(m = vt::test::ReSearch(r.out, "\"" + name + "\"=hex\\(3\\):([0-9a-f,]*)"))) return "<none>";
    return m[1];
  }

  // The DISK key's values as hivexsh lists them, in the key's order.
  std::string DiskListing() {
    const std::string system = t_ / "SYSTEM.dl";
    std::remove(system.c_str());
    vt::test::Run(Mcopy("-n", "::/WINNT/system32/config/SYSTEM", system));
    return vt::test::Run({"hivexsh", system}, "cd DISK\nlsval\n").out;
  }

  // The DISK key's value names as hivexsh lists them, sorted.
  std::vector<std::string> DiskValueNames() {
    const std::string system = t_ / "SYSTEM.dn";
    std::remove(system.c_str());
    vt::test::Run(Mcopy("-n", "::/WINNT/system32/config/SYSTEM", system));
    RunResult r = vt::test::Run({"hivexsh", system}, "cd DISK\nlsval\n");
    std::vector<std::string> names;
    size_t at = 0;
    while (at < r.out.size()) {
      size_t end = r.out.find('\n', at);
      if (end == std::string::npos) end = r.out.size();
      const std::string line = r.out.substr(at, end - at);
      const size_t close = line.find("\"=");
      if (line.size() > 1 && line[0] == '"' && close != std::string::npos) names.push_back(line.substr(1, close - 1));
      at = end + 1;
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  // mattrib's attribute letters of a file in C: ("A  SHR" and the like).
  std::string Attributes(const std::string& pathInC) {
    RunResult r = vt::test::Run({"mattrib", "-i", Img(0) + kCOffset, pathInC});
    const size_t at = r.out.find("::/");
    if (r.status != 0 || at == std::string::npos) return "<missing>";
    std::string a = r.out.substr(0, at);
    a.erase(0, a.find_first_not_of(' '));
    a.erase(a.find_last_not_of(' ') + 1);
    return a;
  }
  // The partitions of a disk as "start+size:type", a "*" for the active one.
  std::vector<std::string> Layout(int disk) {
    RunResult r = vt::test::Run({"sfdisk", "--json", Img(disk)});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string part(
        R"re("start":\s*(\d+),\s*"size":\s*(\d+),\s*"type":\s*"([0-9a-f]+)"(,\s*"bootable":\s*true)?)re");
    std::vector<std::string> got;
    for (const auto& it : vt::test::ReAll(r.out, part))
      got.push_back(it[1] + "+" + it[2] + ":" + it[3] + (it.Took(4) ? "*" : ""));
    return got;
  }
  // The machine's drive-letter table.
  std::string LetterTable() const {
    FILE* f = std::fopen((dir_ + "/driveletters").c_str(), "rb");
    if (!f) return "";
    std::fclose(f);
    return vt::test::ReadFile(dir_ + "/driveletters");
  }
  // Bytes free in C: (mdir's last line, its digit groups joined).
  uint64_t FreeInC() {
    RunResult r = vt::test::Run({"mdir", "-i", Img(0) + kCOffset, "::/"});
    const size_t end = r.out.rfind(" bytes free");
    if (end == std::string::npos) return 0;
    size_t begin = r.out.rfind('\n', end);
    std::string digits;
    for (size_t i = begin == std::string::npos ? 0 : begin; i < end; ++i)
      if (r.out[i] >= '0' && r.out[i] <= '9') digits += r.out[i];
    return digits.empty() ? 0 : std::stoull(digits);
  }
  uint32_t ClusterBytesOfC() {
    RunResult r = vt::test::Run({"minfo", "-i", Img(0) + kCOffset});
    vt::test::ReGroups m;
    if (!(m = vt::test::ReSearch(r.out, "cluster size: (\\d+) sectors"))) return 0;
    return static_cast<uint32_t>(std::stoul(m[1]) * 512);
  }

  // The restart record ("restart" in the machine directory).
  std::string Restart() const {
    FILE* f = std::fopen((dir_ + "/restart").c_str(), "rb");
    if (!f) return "";
    std::fclose(f);
    return vt::test::ReadFile(dir_ + "/restart");
  }

  // Runs autovtnt on this machine as the Session Manager would for one entry.
  RunResult RunAutovtnt(const std::vector<std::string>& args) {
    setenv("VT_MACHINE", dir_.c_str(), 1);
    std::vector<std::string> argv{Autovtnt()};
    argv.insert(argv.end(), args.begin(), args.end());
    RunResult r = vt::test::Run(argv, "\n");
    unsetenv("VT_MACHINE");
    return r;
  }

 private:
  TempDir t_;
  std::string dir_;
  bool blank_ = false;
};

bool HaveTools() {
  for (const char* tool : {"mcopy", "hivexget", "hivexsh", "sfdisk"})
    if (!vt::test::HaveTool(tool)) return false;
  return true;
}

// ---------------------------------------------------------------------------
// The restart cycle, one boot of autovtnt per case.

struct CycleCase {
  const char* name;
  std::vector<std::string> extraDisks;              // ntmachine new arguments
  std::function<void(Machine&)> prepare;            // the batch file and disks
  std::string bootExecuteAfter;                     // hivexget's output
  std::string firstLine;                            // of the batch file afterwards
  bool restarted;                                   // a restart record is left
  std::vector<std::string> transcript;              // texts shown, in order
  std::vector<std::string> notShown;
  bool bootIniRestored = true;                      // C: is a partition the engine sees
  // Further verdicts of the row, on the machine after the run and its output.
  std::function<void(Machine&, const RunResult&)> check = nullptr;
  bool viaBoot = false;                             // the whole cycle through ntmachine boot
  std::string disk0 = "3G";
  // The exit status: 3 when the batch failed (or the file found names an
  // error), with one line on the standard error saying so.
  int status = 0;
};

// Sets the exit status of the rows named.
std::vector<CycleCase> WithStatus(std::vector<CycleCase> cases, const std::vector<std::string>& failing) {
  for (CycleCase& c : cases)
    if (std::find(failing.begin(), failing.end(), c.name) != failing.end()) c.status = 3;
  return cases;
}

// A file found processed is the second boot: BOOT.INI is as the run left it
// (here the quick-boot one), never the backup from before the operations.
void KeepsBootIni(CycleCase* c) {
  c->bootIniRestored = false;
  auto before = c->check;
  c->check = [before](Machine& m, const RunResult& r) {
    if (before) before(m, r);
    EXPECT_EQ(m.GetC("::/BOOT.INI"), kQuickBootIni);
  };
}

void PrintTo(const CycleCase& c, std::ostream* os) { *os << c.name; }

const std::string kOwnEntry = "autocheck autovtnt /bat=" + kBatch;
const std::string kBoth = "autocheck autochk *\n" + kOwnEntry + "\n\n";
const std::string kOnlyChk = "autocheck autochk *\n\n";
// An empty multi-string (two terminators): one empty entry for hivexget.
const std::string kEmpty = "\n\n";

void PutBatch(Machine& m, const std::vector<std::string>& lines) { m.PutC(kBatchInC, Lines(lines)); }

std::vector<CycleCase> CasesAsListed();
std::vector<CycleCase> Cases() {
  std::vector<CycleCase> cases =
      WithStatus(CasesAsListed(), {"AnOperationThatFails", "AnUnreadableBatch", "TheEngineFailingToStart"});
  for (CycleCase& c : cases)
    if (std::string(c.name) == "TheFileAlreadyProcessed") KeepsBootIni(&c);
  return cases;
}

std::vector<CycleCase> CasesAsListed() {
  return {
      {"UntaggedBatchThatSucceeds",
       {},
       [](Machine& m) {
         // Disk 1 gets one primary; the batch sets it active.
         vt::test::Sfdisk(m.Img(1), "63," + N(10 * kC - 63) + ",6\n");
         PutBatch(m, {kHeader, "", kCSnapshot,
                      "DISK_CONFIG_CHECK Drv:1, OStrt:63, ONum:" + N(10 * kC - 63) + ", OParTyp:6, OFSTyp:16", "",
                      "SET_ACTIVE " + Id(1, 1, 63, 10 * kC, 6, 16)});
       },
       kBoth,
       "BATCH_FILE_PROCESSED ",
       true,
       {"Vantorel 4.0 BOOT-TIME App for WinNT", "About to execute batchfile " + kBatch, "Rebooting ...",
        "Rebooting..."},
       {"Error", "Press Any Key"}},
      {"AnOperationThatFails",
       {},
       [](Machine& m) {
         vt::test::Sfdisk(m.Img(1), "63," + N(10 * kC - 63) + ",6\n");
         // The HIDE names a partition that is not there.
         PutBatch(m, {kHeader, "", kCSnapshot,
                      "DISK_CONFIG_CHECK Drv:1, OStrt:63, ONum:" + N(10 * kC - 63) + ", OParTyp:6, OFSTyp:16", "",
                      "HIDE " + Id(1, 1, 20 * kC, 30 * kC, 6, 16)});
       },
       kBoth,
       "BATCH_FILE_PROCESSED",
       true,
       {"About to execute batchfile", "\n\nError ", "\nVantorel will now reboot your system.",
        "Press Any Key to Continue", "Rebooting ..."},
       {"Error 631 reading"}},
      {"AnUnreadableBatch",
       {},
       [](Machine& m) { PutBatch(m, {kHeader, "", kCSnapshot, "", "NO_SUCH_OPERATION Drv:0"}); },
       kOnlyChk,
       "BATCH_FILE_PROCESSED",
       false,
       {"Error 603 reading the batch file.", "Error 603 executing Batch.", "Press Any Key to Continue",
        "Vantorel 4.0 BOOT-TIME App for WinNT complete."},
       {"About to execute", "Rebooting"}},
      {"TheEngineFailingToStart",
       // Blank disks: the Windows directory lies on no partition, so the
       // disk library does not open.
       {"--blank"},
       [](Machine& m) { PutBatch(m, {kHeader, "", kCSnapshot}); },
       kOnlyChk,
       kHeader,
       false,
       {"Error initializing Vantorel, return code=", "Error 602 reading the batch file.",
        "Error 602 executing Batch.", "Press Any Key to Continue"},
       {"About to execute", "Rebooting"},
       false},
      {"TheFileAlreadyProcessed",
       {},
       [](Machine& m) { PutBatch(m, {"BATCH_FILE_PROCESSED ", kHeader, "", kCSnapshot}); },
       kOnlyChk,
       "BATCH_FILE_PROCESSED ",
       false,
       {"Vantorel 4.0 BOOT-TIME App for WinNT complete."},
       {"Error", "About to execute", "Rebooting", "Press Any Key"}},
  };
}

class RestartCycle : public testing::TestWithParam<CycleCase> {};

TEST_P(RestartCycle, OneBoot) {
  if (!HaveTools()) GTEST_SKIP() << "mtools, hivex or sfdisk missing";
  const CycleCase& c = GetParam();
  std::vector<std::string> extra = {"--disk", "256M"};
  extra.insert(extra.end(), c.extraDisks.begin(), c.extraDisks.end());
  const bool blank = !c.extraDisks.empty();
  Machine m(extra, c.disk0);
  m.SetBootExecute({"autocheck autochk *", kOwnEntry});
  m.PutC("::/BOOT.KSB", kUserBootIni);
  m.PutC("::/BOOT.INI", kQuickBootIni);
  if (!blank) m.PrepareDiskValues();
  c.prepare(m);
  if (HasFatalFailure()) return;

  RunResult r;
  if (c.viaBoot) {
    r = vt::test::Run({Ntmachine(), "boot", m.Dir()}, "\n");
  } else {
    std::vector<std::string> args = {"/bat=" + kBatch};
    r = m.RunAutovtnt(args);
  }
  EXPECT_EQ(r.status, c.status) << r.out << r.err;
  if (c.status != 0) {
    EXPECT_EQ(Count(r.err, "autovtnt: the batch failed: "), 1) << r.err;
  }
  if (c.check) c.check(m, r);

  EXPECT_EQ(m.BootExecute(), c.bootExecuteAfter);
  const std::string first = m.FirstLine(kBatchInC);
  EXPECT_EQ(first.substr(0, c.firstLine.size()), c.firstLine) << first;
  if (c.firstLine == "BATCH_FILE_PROCESSED ") {
    EXPECT_EQ(first, c.firstLine);
  }
  const std::string restart = m.Restart();
  if (c.restarted)
    EXPECT_NE(restart.find("autovtnt"), std::string::npos) << restart;
  else
    EXPECT_EQ(restart, "");
  size_t at = 0;
  for (const auto& text : c.transcript) {
    const size_t p = r.out.find(text, at);
    EXPECT_NE(p, std::string::npos) << "\"" << text << "\" not shown (in order) in:\n" << r.out;
    if (p != std::string::npos) at = p + text.size();
  }
  for (const auto& text : c.notShown) EXPECT_EQ(r.out.find(text), std::string::npos) << text << " in:\n" << r.out;
  // Whatever the run did, the user's BOOT.INI is back and its backup stays.
  if (c.bootIniRestored) {
    EXPECT_EQ(m.GetC("::/BOOT.INI"), kUserBootIni);
    EXPECT_EQ(m.GetC("::/BOOT.KSB"), kUserBootIni);
  }
}

// Runs that real machines give: files and states NT leaves, a batch file
// after a line-end conversion, a full C:.  Nothing may be lost, run twice or
// reported as done when it was not.
std::vector<CycleCase> RealMachineCases() {
  const std::string p1 = "63," + N(10 * kC - 63) + ",6\n";
  const std::string snapshot1 =
      "DISK_CONFIG_CHECK Drv:1, OStrt:63, ONum:" + N(10 * kC - 63) + ", OParTyp:6, OFSTyp:16";
  const std::string setActive1 = "SET_ACTIVE " + Id(1, 1, 63, 10 * kC, 6, 16);
  const std::vector<std::string> p1Layout = {"63+" + N(10 * kC - 63) + ":6"};
  const std::vector<std::string> p1Active = {"63+" + N(10 * kC - 63) + ":6*"};
  const std::vector<std::string> swapped = {"Backup_Info", "Information"};
  const std::vector<std::string> unswapped = {"Information", "VirtualInfo"};
  std::vector<CycleCase> cases;

  {
    CycleCase c{"ReadOnlySystemHiddenBootIni", {},
                [=](Machine& m) {
                  vt::test::Sfdisk(m.Img(1), p1);
                  RunResult r = vt::test::Run({"mattrib", "-i", m.Img(0) + kCOffset, "+r", "+s", "+h", "::/BOOT.INI"});
                  ASSERT_EQ(r.status, 0) << r.err;
                  PutBatch(m, {kHeader, "", kCSnapshot, snapshot1, "", setActive1});
                },
                kBoth, "BATCH_FILE_PROCESSED ", true, {"About to execute batchfile", "Rebooting ..."},
                {"Error", "Press Any Key"}};
    c.check = [=](Machine& m, const RunResult&) {
      EXPECT_EQ(m.Attributes("::/BOOT.INI"), "A  SHR");
      EXPECT_EQ(m.Layout(1), p1Active);
      EXPECT_EQ(m.DiskValueNames(), swapped);
    };
    cases.push_back(c);
  }
  {
    // CR LF turned into LF: one long line for a reader that looks for CR LF.
    CycleCase c{"LineFeedLineEnds", {},
                [=](Machine& m) {
                  vt::test::Sfdisk(m.Img(1), p1);
                  std::string text;
                  for (const auto& l : {kHeader, std::string(), kCSnapshot, snapshot1, std::string(), setActive1})
                    text += l + "\n";
                  m.PutC(kBatchInC, text);
                },
                kOnlyChk, "BATCH_FILE_PROCESSED Error 603 reading the batch file.", false,
                {"Error 603 reading the batch file.", "Press Any Key"}, {"About to execute", "Rebooting"}};
    c.check = [=](Machine& m, const RunResult&) {
      EXPECT_EQ(m.Layout(1), p1Layout);
      EXPECT_EQ(m.DiskValueNames(), unswapped);
    };
    cases.push_back(c);
  }
  {
    // An operation, and the mark further down: the file was run already.
    CycleCase c{"ProcessedMarkAfterAnOperation", {},
                [=](Machine& m) {
                  vt::test::Sfdisk(m.Img(1), p1);
                  PutBatch(m, {kHeader, "", "REBOOT_NEEDED", kCSnapshot, snapshot1, "", setActive1,
                               "BATCH_FILE_PROCESSED "});
                },
                kOnlyChk, kHeader, false, {"Vantorel 4.0 BOOT-TIME App for WinNT complete."},
                {"About to execute", "Rebooting", "Error", "Press Any Key"}};
    c.check = [=](Machine& m, const RunResult&) {
      EXPECT_EQ(m.Layout(1), p1Layout);
      EXPECT_EQ(m.DiskValue("Information"), "01,02,03,04");
      EXPECT_EQ(m.DiskValueNames(), unswapped);
    };
    cases.push_back(c);
  }
  {
    CycleCase c{"AnEarlierBackupInfo", {},
                [=](Machine& m) {
                  vt::test::Sfdisk(m.Img(1), p1);
                  m.PrepareDiskValues(true);
                  PutBatch(m, {kHeader, "", kCSnapshot, snapshot1, "", setActive1});
                },
                kBoth, "BATCH_FILE_PROCESSED ", true, {"About to execute batchfile", "Rebooting ..."}, {"Error"}};
    c.check = [=](Machine& m, const RunResult&) {
      EXPECT_EQ(m.DiskValueNames(), swapped);
      EXPECT_EQ(m.DiskValue("Information"), "05,06,07,08");
      EXPECT_EQ(m.DiskValue("Backup_Info"), "01,02,03,04");
    };
    cases.push_back(c);
  }
  {
    // Disk 1's partition has D: from a boot; C: is the Windows partition's.
    auto letters = std::make_shared<std::string>();
    CycleCase c{"ChangeDriveLetterToALetterInUse", {},
                [=](Machine& m) {
                  vt::test::Sfdisk(m.Img(1), p1);
                  m.SetBootExecute({"autocheck autochk *"});
                  RunResult r = vt::test::Run({Ntmachine(), "boot", m.Dir()}, "\n");
                  ASSERT_EQ(r.status, 0) << r.out << r.err;
                  *letters = m.LetterTable();
                  ASSERT_NE(letters->find("D"), std::string::npos) << *letters;
                  m.SetBootExecute({"autocheck autochk *", kOwnEntry});
                  PutBatch(m, {kHeader, "", kCSnapshot, snapshot1, "",
                               "CHANGE_DRIVELETTER " + Id(1, 1, 63, 10 * kC, 6, 16) + ", DrvLetter:C"});
                },
                kBoth, "BATCH_FILE_PROCESSED Error ", true, {"About to execute batchfile", "\n\nError "},
                {"Error 0"}};
    c.check = [=](Machine& m, const RunResult& r) {
      // The NT status in words, not as a bare number.
      EXPECT_NE(r.out.find("NT status 0xC0000035: The name is already in use"), std::string::npos) << r.out;
      EXPECT_NE(m.FirstLine(kBatchInC).find("executing operation 1 of 1"), std::string::npos);
      EXPECT_EQ(m.LetterTable(), *letters);
      EXPECT_EQ(m.DiskValueNames(), unswapped);
    };
    cases.push_back(c);
  }
  for (const bool logical : {true, false}) {
    // An extended partition with one logical drive on disk 1.
    const uint32_t ext = 10 * kC, lstart = ext + 63, lsize = 10 * kC - 63;
    const std::string op = logical ? "SET_ACTIVE " + Id(1, 4, lstart, lstart + lsize, 6, 16)
                                   : "SET_ACTIVE " + Id(1, 2, ext, ext + 10 * kC, 5, 5);
    CycleCase c{logical ? "SetActiveOnALogicalDrive" : "SetActiveOnAnExtendedPartition", {},
                [=](Machine& m) {
                  vt::test::Sfdisk(m.Img(1), p1 + N(ext) + "," + N(10 * kC) + ",5\n" + N(lstart) + "," + N(lsize) +
                                                 ",6\n");
                  PutBatch(m, {kHeader, "", kCSnapshot, snapshot1,
                               "DISK_CONFIG_CHECK Drv:1, OStrt:" + N(ext) + ", ONum:" + N(10 * kC) +
                                   ", OParTyp:5, OFSTyp:5",
                               "DISK_CONFIG_CHECK Drv:1, OStrt:" + N(ext) + ", ONum:" + N(10 * kC) +
                                   ", OParTyp:5, OFSTyp:6",
                               "DISK_CONFIG_CHECK Drv:1, OStrt:" + N(lstart) + ", ONum:" + N(lsize) +
                                   ", OParTyp:6, OFSTyp:16",
                               "", op});
                },
                kBoth, "BATCH_FILE_PROCESSED Error 630 executing operation 1 of 1", true,
                {"About to execute batchfile", "\n\nError 630."}, {}};
    c.check = [=](Machine& m, const RunResult&) {
      const std::vector<std::string> layout = m.Layout(1);
      for (const auto& p : layout) EXPECT_EQ(p.find('*'), std::string::npos) << p;
      EXPECT_EQ(m.DiskValueNames(), unswapped);
    };
    cases.push_back(c);
  }
  {
    CycleCase c{"AnOperationNotAvailableYet", {},
                [=](Machine& m) {
                  vt::test::Sfdisk(m.Img(1), p1);
                  PutBatch(m, {kHeader, "", kCSnapshot, snapshot1, "",
                               "BADSECTOR_RETEST " + Id(1, 1, 63, 10 * kC, 6, 16)});
                },
                kBoth, "BATCH_FILE_PROCESSED Error 1 executing operation 1 of 1", true,
                {"About to execute batchfile", "The BADSECTOR_RETEST operation is not available", "\n\nError 1."},
                {}};
    cases.push_back(c);
  }
  {
    // C: full, the batch file a few bytes short of its last cluster's end:
    // the mark cannot be written, so nothing may run, and Windows starts.
    CycleCase c{"AFullC", {},
                [=](Machine& m) {
                  vt::test::Sfdisk(m.Img(1), p1);
                  const std::vector<std::string> c0 = m.Layout(0);
                  ASSERT_EQ(c0.size(), 1u);
                  const std::string start = c0[0].substr(0, c0[0].find('+'));
                  const std::string size = c0[0].substr(c0[0].find('+') + 1, c0[0].find(':') - c0[0].find('+') - 1);
                  std::string text = Lines({kHeader, "",
                                            "DISK_CONFIG_CHECK Drv:0, OStrt:" + start + ", ONum:" + size +
                                                ", OParTyp:6, OFSTyp:1",
                                            snapshot1, "", setActive1});
                  const uint32_t cluster = m.ClusterBytesOfC();
                  ASSERT_GT(cluster, 0u);
                  // Empty lines up to 10 or 11 bytes short of a cluster's end.
                  uint64_t want = (text.size() / cluster + 1) * cluster - 10;
                  if ((want - text.size()) % 2) --want;
                  while (text.size() < want) text += "\r\n";
                  m.PutC(kBatchInC, text);
                  const uint64_t free = m.FreeInC();
                  ASSERT_GT(free, 0u);
                  const std::string filler = m.Tmp("filler");
                  vt::test::WriteFile(filler, "");
                  ASSERT_EQ(truncate(filler.c_str(), static_cast<off_t>(free)), 0);
                  RunResult r = vt::test::Run({"mcopy", "-i", m.Img(0) + kCOffset, filler, "::/FILLER.BIN"});
                  ASSERT_EQ(r.status, 0) << r.err;
                  ASSERT_EQ(m.FreeInC(), 0u);
                },
                kOnlyChk, kHeader, false,
                {"cannot be marked as processed", "Press Any Key", "ntmachine: Windows has started"},
                {"About to execute", "Rebooting ..."}};
    c.viaBoot = true;
    c.disk0 = "64M";
    c.check = [=](Machine& m, const RunResult& r) {
      EXPECT_LE(Count(r.out, "ntmachine: restart\n"), 2) << r.out;
      EXPECT_EQ(m.Layout(1), p1Layout);
      EXPECT_EQ(m.DiskValueNames(), unswapped);
    };
    cases.push_back(c);
  }
  return cases;
}

std::vector<CycleCase> RealMachineRows() {
  std::vector<CycleCase> cases =
      WithStatus(RealMachineCases(), {"LineFeedLineEnds", "ChangeDriveLetterToALetterInUse", "SetActiveOnALogicalDrive",
                                      "SetActiveOnAnExtendedPartition", "AnOperationNotAvailableYet", "AFullC"});
  for (CycleCase& c : cases)
    if (std::string(c.name) == "ProcessedMarkAfterAnOperation") KeepsBootIni(&c);
  return cases;
}

INSTANTIATE_TEST_SUITE_P(RealMachines, RestartCycle, testing::ValuesIn(RealMachineRows()),
                         [](const testing::TestParamInfo<CycleCase>& i) { return std::string(i.param.name); });

INSTANTIATE_TEST_SUITE_P(Cases, RestartCycle, testing::ValuesIn(Cases()),
                         [](const testing::TestParamInfo<CycleCase>& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------
// A power cut at every sector write of the hive swap: the DISK key always
// lists one "Information", the old value or the new one, and one of each
// other name.  Runs are deterministic, so how far a run gets grows with the
// cut-off: the first cut-off that changes the DISK key and the first that
// leaves it as a finished run does are found by bisection, and every cut-off
// from just before the one to the other is run (about 75 runs).

TEST(AutovtntPowerCut, EveryWriteCutOffInTheHiveSwapLeavesOneInformationValue) {
  if (!HaveTools()) GTEST_SKIP();
  Machine base({"--disk", "256M"}, "64M");
  vt::test::Sfdisk(base.Img(1), "63," + N(10 * kC - 63) + ",6\n");
  base.SetBootExecute({"autocheck autochk *", kOwnEntry});
  base.PutC("::/BOOT.KSB", kUserBootIni);
  base.PutC("::/BOOT.INI", kQuickBootIni);
  // An earlier run's Backup_Info as well: its removal is cut too.
  base.PrepareDiskValues(true);
  const std::vector<std::string> c0 = base.Layout(0);
  ASSERT_EQ(c0.size(), 1u);
  const std::string start = c0[0].substr(0, c0[0].find('+'));
  const std::string size = c0[0].substr(c0[0].find('+') + 1, c0[0].find(':') - c0[0].find('+') - 1);
  PutBatch(base, {kHeader, "", "DISK_CONFIG_CHECK Drv:0, OStrt:" + start + ", ONum:" + size + ", OParTyp:6, OFSTyp:1",
                  "DISK_CONFIG_CHECK Drv:1, OStrt:63, ONum:" + N(10 * kC - 63) + ", OParTyp:6, OFSTyp:16", "",
                  "SET_ACTIVE " + Id(1, 1, 63, 10 * kC, 6, 16)});
  if (HasFatalFailure()) return;
  const std::string diskBefore = base.DiskListing();

  struct Cut {
    std::string disk;        // the DISK key's values after the run
    bool completed = false;  // the run finished and marked the batch done
  };
  const std::vector<std::string> after = {"Backup_Info", "Information"};
  bool sawOld = false, sawNew = false;
  auto run = [&](int n, bool judge) {
    SCOPED_TRACE("FailWritesAfter=" + N(n));
    Machine m(&base);
    setenv("VT_FAIL_WRITES_AFTER", N(n).c_str(), 1);
    RunResult r = m.RunAutovtnt({"/bat=" + kBatch});
    unsetenv("VT_FAIL_WRITES_AFTER");
    const std::vector<std::string> names = m.DiskValueNames();
    Cut c;
    c.disk = m.DiskListing();
    c.completed = names == after && m.FirstLine(kBatchInC) == "BATCH_FILE_PROCESSED " && r.status == 0 &&
                  r.out.find("Error") == std::string::npos;
    if (judge) {
      const std::string info = m.DiskValue("Information");
      EXPECT_EQ(std::count(names.begin(), names.end(), "Information"), 1) << ::testing::PrintToString(names);
      EXPECT_LE(std::count(names.begin(), names.end(), "Backup_Info"), 1) << ::testing::PrintToString(names);
      EXPECT_LE(std::count(names.begin(), names.end(), "VirtualInfo"), 1) << ::testing::PrintToString(names);
      EXPECT_TRUE(info == "01,02,03,04" || info == "05,06,07,08") << info;
      sawOld = sawOld || info == "01,02,03,04";
      sawNew = sawNew || info == "05,06,07,08";
    }
    return c;
  };
  // A cut-off at which the run finishes.
  int done = 16;
  while (done <= 4096 && !run(done, false).completed) done *= 2;
  ASSERT_LE(done, 4096) << "no cut-off let the run finish";
  // The first such cut-off, and the first that touches the hive.
  auto first = [&](int lo, int hi, auto pred) {  // pred(hi) holds
    while (lo < hi) {
      const int mid = lo + (hi - lo) / 2;
      if (pred(run(mid, false)))
        hi = mid;
      else
        lo = mid + 1;
    }
    return lo;
  };
  const int finishes = first(0, done, [](const Cut& c) { return c.completed; });
  const std::string diskAfter = run(finishes, true).disk;
  ASSERT_NE(diskAfter, diskBefore);
  const int touches = first(0, finishes, [&](const Cut& c) { return c.disk != diskBefore; });
  const int swapped = first(touches, finishes, [&](const Cut& c) { return c.disk == diskAfter; });
  for (int n = touches > 0 ? touches - 1 : 0; n <= swapped; ++n) run(n, true);
  EXPECT_TRUE(sawOld && sawNew);
  std::printf("the hive swap: cut-offs %d to %d of %d\n", touches, swapped, finishes);
}

// ---------------------------------------------------------------------------
// Command line and BootExecute.

TEST(AutovtntCommandLine, ElevenArgumentsStopBeforeAnythingRuns) {
  if (!HaveTools()) GTEST_SKIP();
  Machine m;
  m.SetBootExecute({"autocheck autochk *", kOwnEntry});
  m.PutC(kBatchInC, "BATCH_FILE_PROCESSED \r\n");
  std::vector<std::string> args = {"/bat=" + kBatch};
  for (int i = 0; i < 9; ++i) args.push_back("/x" + N(i));  // the program and ten arguments
  RunResult r = m.RunAutovtnt(args);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("Initializing the command line failed, too many args"), std::string::npos) << r.out;
  EXPECT_EQ(m.BootExecute(), kBoth);

  // Ten (the program and nine arguments) are fine.
  args.pop_back();
  r = m.RunAutovtnt(args);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(m.BootExecute(), kOnlyChk);
}

TEST(AutovtntCommandLine, TheWholeBatValueIsReadAndTagged) {
  if (!HaveTools()) GTEST_SKIP();
  Machine m;
  // A name with a "-": cut there it would name C:\MY, which does not exist.
  const std::string entry = "autocheck autovtnt /bat=C:\\MY-BATCH.KSB /nbs /unknown";
  m.SetBootExecute({entry});
  m.PutC("::/MY-BATCH.KSB", Lines({"BATCH_FILE_PROCESSED ", kHeader}));
  RunResult r = m.RunAutovtnt({"/bat=C:\\MY-BATCH.KSB", "/nbs", "/unknown"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.find("Error"), std::string::npos) << r.out;
  EXPECT_EQ(m.BootExecute(), kEmpty);

  // An unprocessed batch under that name is the one tagged.
  m.SetBootExecute({entry});
  m.PutC("::/MY-BATCH.KSB", Lines({kHeader, "", kCSnapshot, "", "BOGUS"}));
  r = m.RunAutovtnt({"-BAT=C:\\MY-BATCH.KSB"});
  EXPECT_NE(r.out.find("Error 603 reading the batch file."), std::string::npos) << r.out;
  EXPECT_EQ(m.FirstLine("::/MY-BATCH.KSB").substr(0, 20), "BATCH_FILE_PROCESSED");
  EXPECT_EQ(m.GetC("::/MY"), "<missing>");
}

TEST(AutovtntCommandLine, TheLogFileIsCreatedEmpty) {
  if (!HaveTools()) GTEST_SKIP();
  Machine m;
  m.SetBootExecute({kOwnEntry});
  m.PutC(kBatchInC, "BATCH_FILE_PROCESSED \r\n");
  m.PutC("::/BOOTLOG.TXT", "left from an earlier run\r\n");
  RunResult r = m.RunAutovtnt({"/bat=" + kBatch, "/LOG=C:\\BOOTLOG.TXT", "/pref=C:\\PREFS.DAT"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(m.GetC("::/BOOTLOG.TXT"), "");
  EXPECT_EQ(m.GetC("::/PREFS.DAT"), "<missing>");
}

TEST(AutovtntCommandLine, AValueTooLongForItsNameIsRefusedWithAMessage) {
  if (!HaveTools()) GTEST_SKIP();
  Machine m;
  m.SetBootExecute({kOwnEntry});
  const std::string longPath = "C:\\" + std::string(253, 'A');  // 256 characters
  RunResult r = m.RunAutovtnt({"/bat=" + longPath, "/log=C:\\" + std::string(300, 'L')});
  EXPECT_EQ(r.status, 3);  // no batch file was read
  EXPECT_NE(r.out.find("The value of BAT= is longer than 255 characters; the argument is ignored."),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("The value of LOG= is longer than 255 characters"), std::string::npos) << r.out;
  // Nothing was read: the run ends as for a missing file.
  EXPECT_NE(r.out.find("Error 602 reading the batch file."), std::string::npos) << r.out;
  EXPECT_EQ(m.BootExecute(), kEmpty);

  // 255 characters fit.
  m.SetBootExecute({kOwnEntry});
  const std::string fits = "C:\\" + std::string(252, 'A');
  r = m.RunAutovtnt({"/bat=" + fits});
  EXPECT_EQ(r.out.find("is longer than"), std::string::npos) << r.out;
}

TEST(AutovtntBootExecute, EveryEntryNamingAutovtntGoesInAnyCaseOthersStayInPlace) {
  if (!HaveTools()) GTEST_SKIP();
  Machine m;
  m.SetBootExecute({"autocheck autochk *", "autocheck AUTOVTNT /bat=" + kBatch, "autocheck autofoo /x",
                    "Autocheck AutoVtNt /bat=C:\\OTHER.KSB"});
  m.PutC(kBatchInC, "BATCH_FILE_PROCESSED \r\n");
  RunResult r = m.RunAutovtnt({"/BAT=" + kBatch});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(m.BootExecute(), "autocheck autochk *\nautocheck autofoo /x\n\n");
}

TEST(AutovtntBootExecute, AListLargerThanTheBufferIsLeftAloneWithAMessage) {
  if (!HaveTools()) GTEST_SKIP();
  Machine m;
  std::vector<std::string> entries;
  std::string want;
  // 40 entries of 200 characters: 16,080 bytes of UTF-16 kept, over 16 KB with terminators.
  for (int i = 0; i < 41; ++i) {
    std::string e = "autocheck autochk " + std::string(182, static_cast<char>('a' + i % 26));
    entries.push_back(e);
    want += e + "\n";
  }
  entries.push_back(kOwnEntry);
  want += kOwnEntry + "\n\n";
  // hivexsh takes no line this long: the machine's own registry writes it.
  {
    std::string err;
    std::unique_ptr<vtm::Machine> vm = vtm::Machine::Open(m.Dir(), &err);
    ASSERT_TRUE(vm) << err;
    vtm::reg::Registry reg(*vm);
    ASSERT_EQ(reg.SetMultiString(vtm::reg::RootKey::kLocalMachine, "SYSTEM\\" + kSessionManager, "BootExecute", entries), 0);
  }
  m.PutC(kBatchInC, "BATCH_FILE_PROCESSED \r\n");
  RunResult r = m.RunAutovtnt({"/bat=" + kBatch});
  EXPECT_NE(r.out.find("autovtnt could not remove itself"), std::string::npos) << r.out;
  EXPECT_EQ(m.BootExecute(), want);
}

// ---------------------------------------------------------------------------
// BOOT.INI: nothing to undo without a backup, and an empty backup is no
// BOOT.INI.

TEST(AutovtntBootIni, ARunWithoutBackupGoesOnAndAnEmptyBackupLeavesBootIniAlone) {
  if (!HaveTools()) GTEST_SKIP();
  for (const bool emptyBackup : {false, true}) {
    SCOPED_TRACE(emptyBackup ? "empty BOOT.KSB" : "no BOOT.KSB");
    Machine m({"--disk", "256M"});
    vt::test::Sfdisk(m.Img(1), "63," + N(10 * kC - 63) + ",6\n");
    m.SetBootExecute({kOwnEntry});
    m.PrepareDiskValues();
    m.PutC("::/BOOT.INI", kQuickBootIni);
    if (emptyBackup) m.PutC("::/BOOT.KSB", "");
    PutBatch(m, {kHeader, "", kCSnapshot,
                 "DISK_CONFIG_CHECK Drv:1, OStrt:63, ONum:" + N(10 * kC - 63) + ", OParTyp:6, OFSTyp:16", "",
                 "SET_ACTIVE " + Id(1, 1, 63, 10 * kC, 6, 16)});
    RunResult r = m.RunAutovtnt({"/bat=" + kBatch});
    EXPECT_EQ(r.out.find("Error"), std::string::npos) << r.out;
    EXPECT_EQ(m.FirstLine(kBatchInC), "BATCH_FILE_PROCESSED ");
    EXPECT_EQ(m.GetC("::/BOOT.INI"), kQuickBootIni);
    EXPECT_NE(m.Restart().find("autovtnt"), std::string::npos);
  }
}

// ---------------------------------------------------------------------------
// The quick restart waits five seconds for the user to read the screen; a
// machine with SkipPauses= (tests run with VT_SKIP_PAUSES=1) does not.

TEST(AutovtntQuickRestart, WaitsFiveSecondsUnlessTheMachineSkipsPauses) {
  if (!HaveTools()) GTEST_SKIP();
  Machine base({"--disk", "256M"}, "64M");
  vt::test::Sfdisk(base.Img(1), "63," + N(10 * kC - 63) + ",6\n");
  base.SetBootExecute({kOwnEntry});
  base.PrepareDiskValues();
  const std::vector<std::string> c0 = base.Layout(0);
  ASSERT_EQ(c0.size(), 1u);
  const std::string start = c0[0].substr(0, c0[0].find('+'));
  const std::string size = c0[0].substr(c0[0].find('+') + 1, c0[0].find(':') - c0[0].find('+') - 1);
  PutBatch(base, {kHeader, "", "DISK_CONFIG_CHECK Drv:0, OStrt:" + start + ", ONum:" + size + ", OParTyp:6, OFSTyp:1",
                  "DISK_CONFIG_CHECK Drv:1, OStrt:63, ONum:" + N(10 * kC - 63) + ", OParTyp:6, OFSTyp:16", "",
                  "SET_ACTIVE " + Id(1, 1, 63, 10 * kC, 6, 16)});
  if (HasFatalFailure()) return;

  struct Row {
    const char* env;  // VT_SKIP_PAUSES for the run (null: not set)
    bool iniSkips;    // SkipPauses=1 in machine.ini
    bool waits;
  };
  const char* before = std::getenv("VT_SKIP_PAUSES");
  const std::string saved = before ? before : "";
  for (const Row& row : {Row{"0", false, true}, Row{nullptr, true, false}, Row{"1", false, false},
                         Row{"0", true, true}}) {
    SCOPED_TRACE(std::string("VT_SKIP_PAUSES=") + (row.env ? row.env : "(unset)") +
                 (row.iniSkips ? ", SkipPauses=1" : ""));
    Machine m(&base);
    if (row.iniSkips) {
      const std::string ini = m.Dir() + "/machine.ini";
      std::string text = vt::test::ReadFile(ini);
      const size_t at = text.find("[Machine]\n");
      ASSERT_NE(at, std::string::npos) << text;
      text.insert(at + 10, "SkipPauses=1\n");
      vt::test::WriteFile(ini, text);
    }
    if (row.env)
      setenv("VT_SKIP_PAUSES", row.env, 1);
    else
      unsetenv("VT_SKIP_PAUSES");
    const auto t0 = std::chrono::steady_clock::now();
    RunResult r = m.RunAutovtnt({"/bat=" + kBatch});
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (before)
      setenv("VT_SKIP_PAUSES", saved.c_str(), 1);
    else
      unsetenv("VT_SKIP_PAUSES");
    EXPECT_EQ(r.out.find("Error"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Rebooting ..."), std::string::npos) << r.out;
    EXPECT_NE(m.Restart().find("autovtnt"), std::string::npos);
    // Only the wait is timed (a slow machine cannot make it shorter); that a
    // skipping machine's wait ends at once the NT stand-in's own test shows
    // by steps (an hour's wait returns).
    if (row.waits) { EXPECT_GE(seconds, 5.0); }
  }
}

// ---------------------------------------------------------------------------
// The whole cycle under ntmachine boot.

TEST(AutovtntFullRun, HandWrittenBatchOnANewMachine) {
  if (!HaveTools() || !vt::test::HaveTool("mkfs.fat")) GTEST_SKIP();
  TempDir t;
  Machine m({"--disk", "256M"});
  // Disk 1: p1 FAT16 (to hide), p2 and p3 not formatted (set active, delete),
  // free space from cylinder 20 (a new partition).
  vt::test::Sfdisk(m.Img(1), "63," + N(10 * kC - 63) + ",6\n" + N(10 * kC) + "," + N(5 * kC) + ",6\n" + N(15 * kC) +
                                 "," + N(5 * kC) + ",6\n");
  RunResult r = vt::test::Run({"mkfs.fat", "-F", "16", "-n", "DATA", "-g", "255/63", "-h", "63", "--offset", "63",
                               m.Img(1), N((10 * kC - 63) / 2)});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string batch = Lines({
      kHeader,
      "",
      kCSnapshot,
      "DISK_CONFIG_CHECK Drv:1, OStrt:63, ONum:" + N(10 * kC - 63) + ", OParTyp:6, OFSTyp:1",
      "DISK_CONFIG_CHECK Drv:1, OStrt:" + N(10 * kC) + ", ONum:" + N(5 * kC) + ", OParTyp:6, OFSTyp:16",
      "DISK_CONFIG_CHECK Drv:1, OStrt:" + N(15 * kC) + ", ONum:" + N(5 * kC) + ", OParTyp:6, OFSTyp:16",
      "",
      "DELETE " + Id(1, 1, 15 * kC, 20 * kC, 6, 16),
      "CREATE " + Id(1, 0, 20 * kC, 32 * kC, 0, 3) + ",  NStrt:" + N(22 * kC) + ", NEnd:" + N(27 * kC) +
          ", NParClas:1, NParTyp:6, NFSTyp:16, DrvLetter:*, NLabTyp:0, NLabSiz:0, NLab:",
      "HIDE " + Id(1, 1, 63, 10 * kC, 6, 1, "DATA"),
      "SET_ACTIVE " + Id(1, 1, 10 * kC, 15 * kC, 6, 16),
  });
  m.PutC(kBatchInC, batch);
  m.PrepareDiskValues();
  m.SetBootExecute({"autocheck autochk *", kOwnEntry});
  m.PutC("::/BOOT.KSB", kUserBootIni);
  m.PutC("::/BOOT.INI", kQuickBootIni);

  const RunResult boot = vt::test::Run({Ntmachine(), "boot", m.Dir()}, "\n");
  EXPECT_EQ(boot.status, 0) << boot.out << boot.err;

  // The planned layout: p3 gone, the new partition at cylinder 22, p1 hidden
  // and p2 active; setting p2 active hides the other DOS primaries of the
  // disk, the new one among them.
  r = vt::test::Run({"sfdisk", "--json", m.Img(1)});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string part(R"re("start":\s*(\d+),\s*"size":\s*(\d+),\s*"type":\s*"([0-9a-f]+)"(,\s*"bootable":\s*true)?)re");
  std::vector<std::string> got;
  for (const auto& it : vt::test::ReAll(r.out, part))
    got.push_back(it[1] + "+" + it[2] + ":" + it[3] + (it.Took(4) ? "*" : ""));
  EXPECT_EQ(got, (std::vector<std::string>{"63+" + N(10 * kC - 63) + ":16", N(10 * kC) + "+" + N(5 * kC) + ":6*",
                                           N(22 * kC) + "+" + N(5 * kC) + ":16"}))
      << r.out;
  EXPECT_EQ(vt::test::Run({"sfdisk", "--verify", m.Img(1)}).status, 0);

  // Marked, removed, and two runs with one restart between them.
  EXPECT_EQ(m.FirstLine(kBatchInC), "BATCH_FILE_PROCESSED ");
  EXPECT_EQ(m.GetC(kBatchInC), "BATCH_FILE_PROCESSED \r\n" + batch);
  EXPECT_EQ(m.BootExecute(), kOnlyChk);
  // Windows restarted into the boot-time run (this boot), the run restarted
  // the machine, and the run after it let Windows start.
  EXPECT_EQ(Count(boot.out, "ntmachine: running " + kOwnEntry), 2) << boot.out;
  EXPECT_EQ(Count(boot.out, "ntmachine: restart\n"), 1) << boot.out;
  EXPECT_NE(boot.out.find("About to execute batchfile " + kBatch), std::string::npos) << boot.out;
  EXPECT_NE(boot.out.find("ntmachine: Windows has started"), std::string::npos) << boot.out;
  EXPECT_EQ(m.Restart(), "");
  EXPECT_EQ(m.GetC("::/BOOT.INI"), kUserBootIni);
  // The DISK values of the new layout are current.
  EXPECT_EQ(m.DiskValue("Information"), "05,06,07,08");
  EXPECT_EQ(m.DiskValue("Backup_Info"), "01,02,03,04");
}

}  // namespace
