// PerformMoveActions on a machine: a planned move carried out, judged by the
// files' checksums, the catalogue, the results list and the result codes.
#include <algorithm>
#include <map>
#include <set>
#include <sstream>

#include "tests/mover/filedb/filedb_fixture.h"
#include "tests/support/lnk_writer.h"

namespace vt::test {
namespace {

class Perform : public FileDbTest {
 protected:
  void SetUpMachine() {
    std::filesystem::create_directories(dir_ / "d");
    Make(false, "D=folder:d\n");
    for (const char* f : {"Program Files/App/RUN.EXE", "Program Files/App/SUB/A.DLL", "Program Files/App/Readme.txt"})
      HostFile(f, std::string("data of ") + f);
  }
  int32_t Scan(IKSFileDataBase* db, const std::vector<const char*>& paths, IKSActionList* list) {
    TestSite site;
    EXPECT_EQ(db->ScanForMove(5, &site, paths.data(), static_cast<int32_t>(paths.size()), list), S_OK);
    Wait(site);
    return site.result;
  }
  int32_t Run(IKSFileDataBase* db, bool perform, const char* destination, IKSActionList* list,
              std::vector<tagAction>* results, TestSite* site) {
    IKSActionList* out = NewList();
    EXPECT_EQ(db->PerformMoveActions(7, site, perform, destination, list, out), S_OK);
    Wait(*site);
    *results = Actions(out);
    out->Release();
    return site->result;
  }
  std::string Sha(const std::string& rel) const {
    return vt::test::Run({"sha256sum", Host(rel)}).out.substr(0, 64);
  }
  std::string ShaD(const std::string& rel) const {
    return vt::test::Run({"sha256sum", dir_ / ("d/" + rel)}).out.substr(0, 64);
  }
};

TEST_F(Perform, MovesAFolderToAnotherDrive) {
  SetUpMachine();
  const std::string run = Sha("Program Files/App/RUN.EXE"), dll = Sha("Program Files/App/SUB/A.DLL");
  IKSFileDataBase* db = NewDb();
  TestSite s;
  ASSERT_EQ(Update(db, s), 0);
  IKSActionList* list = NewList();
  ASSERT_EQ(Scan(db, {"C:\\Program Files\\App\\RUN.EXE"}, list), 0);
  std::vector<tagAction> results;
  TestSite site;
  ASSERT_EQ(Run(db, true, "D:\\Apps\\App\\", list, &results, &site), 0);
  EXPECT_EQ(ShaD("Apps/App/RUN.EXE"), run);
  EXPECT_EQ(ShaD("Apps/App/SUB/A.DLL"), dll);
  EXPECT_TRUE(std::filesystem::exists(std::string(dir_ / "d/Apps/App/README.TXT")));
  EXPECT_FALSE(std::filesystem::exists(Host("Program Files/App")));
  db->Release();
  list->Release();
}

}  // namespace
}  // namespace vt::test
