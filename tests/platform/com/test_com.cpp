// Registration of the file database library on a machine made by ntmachine
// (its FAT C: holds the hives), read back with hivexget and hivexsh; class
// activation through that registration.
#include <sstream>

#include <gtest/gtest.h>

#include "mover/filedb/ksutil.h"
#include "platform/com/com.h"
#include "platform/win32/win32api.h"
#include "tests/support/fixture.h"

namespace vt::test {
namespace {

// The tests compare these texts with hivexget output and with comGuidText character by character,
// so the upper case matters. comParseGuid is given the same id in lower case below and must still
// reach the same value.
constexpr const char* kDb = "{7BAB0958-AA95-11D0-BF5B-444553540000}";
constexpr const char* kList = "{21606FE3-AA9D-11D0-BF5B-444553540000}";
constexpr const char* kModule = "C:\\Program Files\\Kestrelond\\KSUTIL.DLL";

TEST(ComGuid, TextRoundTrip) {
  GUID g{};
  ASSERT_TRUE(comParseGuid("{7bab0958-aa95-11d0-bf5b-444553540000}", &g));
  EXPECT_TRUE(g == CLSID_KSFileDataBase);
  EXPECT_EQ(comGuidText(g), kDb);
  // One fault each: no text at all, the braces left off, a G among the hex digits, and a plus sign
  // where the first dash belongs.
  for (const char* bad : {"", "7BAB0958-AA95-11D0-BF5B-444553540000", "{7BAB0958-AA95-11D0-BF5B-44455354000G}",
                          "{7BAB0958+AA95-11D0-BF5B-444553540000}"})
    EXPECT_FALSE(comParseGuid(bad, &g)) << bad;
}

// There is no SetUp here. The test that uses the fixture makes the machine itself with ntmachine,
// and TearDown drops the process-wide machine state and the variable, so a later test does not
// inherit them.
class ComRegistration : public ::testing::Test {
 protected:
  void TearDown() override {
    w32ResetMachineForTesting();
    comResetMachineForTesting();
    unsetenv("VT_MACHINE");
  }
  std::string Dir() const { return dir_ / "m"; }
  // The SOFTWARE hive copied out of C:.
  std::string Software() {
    const std::string out = dir_ / "SOFTWARE";
    // Software() runs once before and once after the unregistration with the same output name.
    // Removing the old copy first keeps a failed mcopy from passing off the earlier hive as the
    // new one.
    std::remove(out.c_str());
    // mtools takes a byte offset behind @@, and 32256 is 63 sectors of 512 bytes. The status is
    // checked with EXPECT because ASSERT cannot be used in a function that returns a value.
    const RunResult r = vt::test::Run({"env", "MTOOLSRC=/dev/null", "mcopy", "-n", "-i", Dir() + "/disk0.img@@32256",
                             "::/WINNT/system32/config/SOFTWARE", out});
    EXPECT_EQ(r.status, 0) << r.err;
    return out;
  }
  // A failed lookup comes back as the text "<missing>", so an absent key shows up as an ordinary
  // mismatch at the caller. The callers pass "@" to ask hivexget for a key's default value.
  std::string Get(const std::string& hive, const std::string& key, const std::string& value = "") {
    std::vector<std::string> argv = {"hivexget", hive, key};
    if (!value.empty()) argv.push_back(value);
    RunResult r = vt::test::Run(argv);
    if (r.status != 0) return "<missing>";
    while (!r.out.empty() && (r.out.back() == '\n' || r.out.back() == '\r')) r.out.pop_back();
    return r.out;
  }
  // The cd and ls commands are handed to hivexsh as its input. Callers search the returned listing
  // for substrings instead of parsing it.
  std::string Ls(const std::string& hive, const std::string& key) {
    return vt::test::Run({"hivexsh", hive}, "cd " + key + "\nls\n").out;
  }
  TempDir dir_;
};

TEST_F(ComRegistration, RegsvrOnANewMachineAndBack) {
  for (const char* t : {"hivexget", "hivexsh", "mcopy", "mkfs.fat", "sfdisk"})
    if (!HaveTool(t)) GTEST_SKIP() << "needs " << t;
  // No regsvr call follows before the keys are read, so the checks below show that ntmachine
  // registers the library while making the machine.
  RunResult r = vt::test::Run({BinDir() + "/ntmachine", "new", Dir(), "--disk", "64M"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string sw = Software();
  // Paths are relative to the root of the SOFTWARE hive, where Classes is the branch that programs
  // see as HKEY_CLASSES_ROOT.
  const std::string db = std::string("Classes\\CLSID\\") + kDb;
  const std::string list = std::string("Classes\\CLSID\\") + kList;
  EXPECT_EQ(Get(sw, db + "\\InprocServer32", "@"), kModule);
  EXPECT_EQ(Get(sw, db + "\\InprocServer32", "ThreadingModel"), "Both");
  EXPECT_EQ(Get(sw, list + "\\InprocServer32", "ThreadingModel"), "Both");
  EXPECT_EQ(Get(sw, db, "@"), "KSFileDataBase Class");
  EXPECT_EQ(Get(sw, db + "\\ProgID", "@"), "Kestrelond.FileDataBase.1");
  EXPECT_EQ(Get(sw, db + "\\VersionIndependentProgID", "@"), "Kestrelond.FileDataBase");
  EXPECT_EQ(Get(sw, list + "\\ProgID", "@"), "Kestrelond.ActionList.1");
  EXPECT_EQ(Get(sw, "Classes\\Kestrelond.FileDataBase.1\\CLSID", "@"), kDb);
  // CurVer leads from the name without a version to the one ending in .1, whose CLSID key in turn
  // leads back to the class.
  EXPECT_EQ(Get(sw, "Classes\\Kestrelond.FileDataBase\\CurVer", "@"), "Kestrelond.FileDataBase.1");
  EXPECT_EQ(Get(sw, "Classes\\Kestrelond.ActionList\\CurVer", "@"), "Kestrelond.ActionList.1");
  EXPECT_EQ(Get(sw, "Classes\\Kestrelond.ActionList.1", "@"), "KSActionList Class");
  // "Programmable" for the database only.
  EXPECT_NE(Ls(sw, db).find("Programmable"), std::string::npos);
  EXPECT_EQ(Ls(sw, list).find("Programmable"), std::string::npos);
  // The proxies: both interfaces name the library's proxy/stub class.
  for (const char* itf : {"{21606FE2-AA9D-11D0-BF5B-444553540000}", "{21606FE1-AA9D-11D0-BF5B-444553540000}"})
    EXPECT_EQ(Get(sw, std::string("Classes\\Interface\\") + itf + "\\ProxyStubClsid32", "@"),
              "{21606FE2-AA9D-11D0-BF5B-444553540000}");
  EXPECT_EQ(Get(sw, "Classes\\CLSID\\{21606FE2-AA9D-11D0-BF5B-444553540000}\\InprocServer32", "@"), kModule);
  EXPECT_EQ(Get(sw, "Classes\\TypeLib\\{BB793E60-AA82-11D0-BF5B-444553540000}\\1.0", "@"), "KSUtil 1.0 Type Library");

  // Activation loads that library.
  setenv("VT_MACHINE", Dir().c_str(), 1);
  // VT_MACHINE was set just before, so the reset comes after it and the activation below works on
  // the new machine, not on anything held from earlier.
  comResetMachineForTesting();
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
  IKSFileDataBase* obj = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_KSFileDataBase, nullptr, CLSCTX_INPROC_SERVER, IID_IKSFileDataBase,
                             reinterpret_cast<void**>(&obj)),
            S_OK);
  obj->Release();

  // Unregistered: the keys go, HKEY_CLASSES_ROOT\CLSID stays, activation fails.
  r = vt::test::Run({"env", "VT_MACHINE=" + Dir(), BinDir() + "/regsvr", "/u", kModule});
  ASSERT_EQ(r.status, 0) << r.err;
  // regsvr changed the machine from another process. The state held here is dropped, and the hive
  // is copied out again, because the earlier copy still has the keys.
  comResetMachineForTesting();
  sw = Software();
  const std::string clsids = Ls(sw, "Classes\\CLSID");
  EXPECT_EQ(clsids.find(kDb), std::string::npos) << clsids;
  EXPECT_EQ(clsids.find(kList), std::string::npos);
  EXPECT_EQ(clsids.find("{21606FE2-AA9D-11D0-BF5B-444553540000}"), std::string::npos);
  const std::string classes = Ls(sw, "Classes");
  // The name without its version is also the start of the versioned one, so one search rules out
  // both "Kestrelond.ActionList" and "Kestrelond.ActionList.1".
  for (const char* gone : {"Kestrelond.FileDataBase", "Kestrelond.ActionList"})
    EXPECT_EQ(classes.find(gone), std::string::npos) << classes;
  // This match must succeed, so it also proves that the listing searched just above was not empty.
  EXPECT_NE(classes.find("CLSID"), std::string::npos);
  EXPECT_EQ(Ls(sw, "Classes\\Interface").find("21606FE1"), std::string::npos);
  EXPECT_EQ(Ls(sw, "Classes\\TypeLib").find("BB793E60"), std::string::npos);
  // It starts as null so that the check after the failed activation can tell that no object was
  // handed out.
  IUnknown* none = nullptr;
  EXPECT_EQ(CoCreateInstance(CLSID_KSActionList, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                             reinterpret_cast<void**>(&none)),
            REGDB_E_CLASSNOTREG);
  EXPECT_EQ(none, nullptr);
  CoUninitialize();
}

}  // namespace
}  // namespace vt::test
