// The fixture of the wizard tests: a machine made by ntmachine, disk 1 laid
// out by sfdisk and filled by mkfs.fat and mcopy, vt40nt's main window over
// it (the model, the bridge and the scripted message boxes), and the judges:
// sfdisk, fsck.fat, fatlabel and mtools on copies of the partitions.
#pragma once

#include <QApplication>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <array>

#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "engine/core/kernel/uibridge.h"
#include "gui/dialogs/cibase.h"
#include "gui/dialogs/vmodelqt.h"
#include "gui/shell/dlgprogress.h"
#include "gui/shell/mainform.h"
#include "gui/wizards/wizspread.h"
#include "platform/forms/tapplication.h"
#include "platform/forms/vcl.h"
#include "tests/gui/wizards/wiztest.h"
#include "tests/support/mbr_entry.h"
#include "tests/support/sfdisk_json.h"
#include "tests/winlayer/w32_machine.h"

namespace wiztest {

using vt::test::RunResult;
constexpr uint32_t C = 16065;  // sectors a cylinder (255 heads, 63 sectors)
constexpr uint32_t T = 63;
inline std::string S(uint64_t v) { return std::to_string(v); }

class WizardMachine : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* t : {"sfdisk", "mkfs.fat", "fsck.fat", "fatlabel", "mcopy", "mdir", "hivexsh"})
      if (!vt::test::HaveTool(t)) GTEST_SKIP() << t << " missing (scripts/setup installs it)";
    Application()->SetMessageBoxService(&boxes);
    Application()->SetExeName(QStringLiteral("C:\\VANTOREL\\VT40NT.EXE"));
  }
  void TearDown() override {
    CloseForm();
    Application()->SetMessageBoxService(nullptr);
    m_.reset();
  }

  vt::test::W32Machine& M() { return *m_; }
  std::string Img1() { return M().Img(1); }

  // Disk 0 holds C: (ntmachine's); disk 1 is `size` and empty.
  void MakeMachine(const std::string& size = "256M", const std::vector<std::string>& more = {}) {
    m_ = std::make_unique<vt::test::W32Machine>();
    std::vector<std::string> args{"--disk", "64M", "--disk", size};
    for (const std::string& m : more) {
      args.push_back("--disk");
      args.push_back(m);
    }
    M().MakeWithNtmachine(args);
    Mk({"env", "MTOOLS_SKIP_CHECK=1", "mmd", "-i", M().Img(0) + "@@32256", "::/VANTOREL"});
  }
  void Mk(const std::vector<std::string>& argv) {
    const RunResult r = vt::test::Run(argv);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }
  // A FAT volume of disk 1 made by mkfs.fat (extra switches before the
  // file), put in place.
  void MkFat(uint32_t start, uint32_t size, const std::vector<std::string>& extra, const std::string& label) {
    const std::string vol = M().Path("vol.tmp");
    std::filesystem::remove(vol);
    vt::test::MakeSparseImage(vol, uint64_t{size} * 512);
    std::vector<std::string> argv{"mkfs.fat", "-n", label, "-h", S(start), "-g", "255/63"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(vol);
    Mk(argv);
    Mk({"dd", "if=" + vol, "of=" + Img1(), "bs=512", "seek=" + S(start), "conv=notrunc,sparse", "status=none"});
    std::filesystem::remove(vol);
  }
  // `count` files of `bytes` each (contents from the name) on the FAT
  // volume at `start`; their digests are kept by name.
  void AddFiles(uint32_t start, int count, size_t bytes, const std::string& prefix) {
    std::vector<std::string> argv{"env", "MTOOLS_SKIP_CHECK=1", "mcopy", "-i", Img1() + "@@" + S(uint64_t{start} * 512)};
    for (int i = 0; i < count; ++i) {
      const std::string name = prefix + S(i) + ".BIN";
      std::string data(bytes, '\0');
      uint32_t x = static_cast<uint32_t>(std::hash<std::string>{}(name));
      for (char& c : data) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
      }
      const std::string host = M().Path(name);
      vt::test::WriteFile(host, data);
      digests[name] = vt::test::Sha256(host);
      argv.push_back(host);
    }
    argv.push_back("::/");
    Mk(argv);
    for (int i = 0; i < count; ++i) std::filesystem::remove(M().Path(prefix + S(i) + ".BIN"));
  }
  // Logical drives in an extended partition of disk 1, each one track
  // behind its boot record (as the engine's table check wants); items are
  // start, size, type.
  void Logicals(uint32_t extStart, const std::vector<std::array<uint32_t, 3>>& ls) {
    for (size_t k = 0; k < ls.size(); ++k) {
      std::vector<uint8_t> ebr(512, 0);
      const uint32_t at = ls[k][0] - T;
      Entry(ebr.data() + 446, static_cast<uint8_t>(ls[k][2]), ls[k][0], ls[k][1], ls[k][0] - at);
      if (k + 1 < ls.size()) {
        const uint32_t next = ls[k + 1][0] - T;
        Entry(ebr.data() + 462, 0x05, next, ls[k + 1][0] + ls[k + 1][1] - next, next - extStart);
      }
      ebr[510] = 0x55;
      ebr[511] = 0xAA;
      vt::test::WriteSectors(Img1(), at, ebr);
    }
  }
  static void Chs(uint32_t lba, uint8_t* out) { vt::test::PutChs(lba, out); }
  static void Entry(uint8_t* e, uint8_t type, uint32_t start, uint32_t size, uint32_t rel) {
    vt::test::PutTableEntry(e, type, start, size, rel);
  }
  void Boot() { Mk({vt::test::BinDir() + "/ntmachine", "boot", M().Root()}); }

  TdlgMain* Open() {
    M().Ready({}, false);
    char* argv[] = {const_cast<char*>("C:\\VANTOREL\\VT40NT.EXE"), nullptr};
    form = new TdlgMain(1, argv);
    form->Show();
    QApplication::processEvents();
    return form;
  }
  void CloseForm() {
    if (form) {
      form->hide();
      form->Free();
      form = nullptr;
    }
    if (m_) M().Close();
  }

  // A copy of a partition of disk 1.
  std::string Extract(uint64_t start, uint64_t size, const std::string& name = "part.vol") {
    const std::string vol = M().Path(name);
    std::filesystem::remove(vol);
    const RunResult r = vt::test::Run({"dd", "if=" + Img1(), "of=" + vol, "bs=512", "skip=" + S(start),
                                       "count=" + S(size), "status=none"});
    EXPECT_EQ(r.status, 0) << r.err;
    return vol;
  }
  // fsck.fat -n of a FAT partition: clean, and the files that lie on it
  // keep their digests.  Returns fsck.fat -v's text.
  std::string JudgeFat(uint64_t start, uint64_t size) {
    const std::string vol = Extract(start, size);
    const RunResult fsck = vt::test::Run({"fsck.fat", "-n", "-v", vol});
    EXPECT_EQ(fsck.status, 0) << fsck.out << fsck.err;
    const RunResult dir = vt::test::Run({"env", "MTOOLS_SKIP_CHECK=1", "mdir", "-b", "-i", vol, "::/"});
    for (const auto& [name, digest] : digests) {
      if (dir.out.find(name) == std::string::npos) continue;
      const std::string out = M().Path("out.bin");
      std::filesystem::remove(out);
      const RunResult cp = vt::test::Run({"env", "MTOOLS_SKIP_CHECK=1", "mcopy", "-i", vol, "::/" + name, out});
      EXPECT_EQ(cp.status, 0) << cp.err;
      EXPECT_EQ(vt::test::Sha256(out), digest) << name;
      ++filesSeen;
    }
    return fsck.out;
  }
  std::string Label(uint64_t start, uint64_t size) {
    const RunResult r = vt::test::Run({"fatlabel", Extract(start, size, "label.vol")});
    std::string l = r.out;
    while (!l.empty() && (l.back() == '\n' || l.back() == ' ')) l.pop_back();
    return l;
  }

  // Applies the queue from the main window (the progress dialog's OK is
  // pressed once its item returned); true when the commit succeeded.
  bool ApplyQueue() {
    auto* poll = new QTimer(form);
    poll->setInterval(20);
    auto ticks = std::make_shared<int>(0);
    QObject::connect(poll, &QTimer::timeout, [poll, ticks] {
      TdlgProgress* d = nullptr;
      for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* p = qobject_cast<TdlgProgress*>(w); p && p->isVisible()) d = p;
      if (!d || d->Running() || d->ItemResult() < 0) return;
      if (++*ticks == 2) {
        d->btnOK->click();
        poll->stop();
        poll->deleteLater();
      }
    });
    poll->start();
    return form->ApplyRoad();
  }

  // The start and size of each used or extended entry of a layout list.
  static std::vector<std::pair<uint64_t, uint64_t>> Places(const VLayoutEntry* list) {
    std::vector<std::pair<uint64_t, uint64_t>> v;
    for (const VLayoutEntry* e = list; e; e = e->next)
      if (!e->IsFree()) v.emplace_back(e->start, e->size);
    std::sort(v.begin(), v.end());
    return v;
  }
  std::vector<std::pair<uint64_t, uint64_t>> SfdiskPlaces() {
    std::vector<std::pair<uint64_t, uint64_t>> v;
    for (const auto& p : vt::test::SfdiskJson(Img1())) v.emplace_back(p.start, p.size);
    std::sort(v.begin(), v.end());
    return v;
  }

  ScriptedMessageBoxes boxes;
  TdlgMain* form = nullptr;
  std::unique_ptr<vt::test::W32Machine> m_;
  std::map<std::string, std::string> digests;
  int filesSeen = 0;
};

// Sends a key to what has the focus in a wizard (the wizard itself when
// nothing of it has).
inline void Key(TfrmBaseWizard& w, Qt::Key key, Qt::KeyboardModifiers mods = Qt::NoModifier) {
  QWidget* target = QApplication::focusWidget();
  if (!target || !w.isAncestorOf(target)) target = &w;
  QTest::keyClick(target, key, mods);
}

inline void ShowWizard(TfrmBaseWizard& w) {
  w.Show();
  QApplication::setActiveWindow(&w);
  w.activateWindow();
  QApplication::processEvents();
}

}  // namespace wiztest
