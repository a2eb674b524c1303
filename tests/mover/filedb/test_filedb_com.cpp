// The file database object through COM: result codes of its methods, when
// the library may be unloaded, and the apartment its workers call back into.
#include <chrono>
#include <thread>

#include "tests/mover/filedb/filedb_fixture.h"

namespace vt::test {
namespace {

using CanUnloadFn = HRESULT (*)();

class FileDbCom : public FileDbTest {};

TEST_F(FileDbCom, ResultCodesOfTheMethods) {
  Make();
  IKSFileDataBase* db = NewDb(false);
  ASSERT_TRUE(db);
  IKSActionList* list = NewList();
  TestSite site;
  const char* paths[] = {"C:\\APP\\RUN.EXE"};
  // Before InitNew: refused, after the argument checks, and no worker starts.
  EXPECT_EQ(db->Update(1, &site), E_UNEXPECTED);
  EXPECT_EQ(db->ScanForMove(1, &site, paths, 1, list), E_UNEXPECTED);
  EXPECT_EQ(db->ScanForMove(1, &site, nullptr, 1, list), E_INVALIDARG);
  EXPECT_EQ(db->ScanForMove(1, &site, paths, 0, list), E_INVALIDARG);
  EXPECT_EQ(db->ScanForMove(1, &site, paths, -1, list), E_INVALIDARG);
  EXPECT_EQ(db->ScanForMove(1, nullptr, paths, 1, list), E_INVALIDARG);
  EXPECT_EQ(db->ScanForMove(1, &site, paths, 1, nullptr), E_INVALIDARG);
  EXPECT_EQ(db->PerformMoveActions(1, &site, 1, "D:\\", list, nullptr), E_INVALIDARG);
  EXPECT_EQ(db->PerformMoveActions(1, &site, 1, nullptr, list, list), E_UNEXPECTED);
  comPumpMessages();
  EXPECT_TRUE(site.calls.empty());
  EXPECT_EQ(site.refs, 1);  // no stream left holding it

  EXPECT_EQ(db->InitNew(), S_OK);
  EXPECT_EQ(db->InitNew(), E_UNEXPECTED);
  EXPECT_EQ(db->Update(1, nullptr), E_INVALIDARG);
  EXPECT_EQ(db->ScanForMove(1, &site, paths, 0, list), E_INVALIDARG);

  // An operation while one runs: the first worker waits at its first call
  // to the site until this thread serves it, so the second call meets it.
  ASSERT_EQ(db->Update(7, &site), S_OK);
  EXPECT_EQ(db->Update(8, &site), E_UNEXPECTED);
  EXPECT_EQ(db->ScanForMove(8, &site, paths, 1, list), E_UNEXPECTED);
  EXPECT_EQ(db->InitNew(), E_UNEXPECTED);
  Wait(site);
  EXPECT_EQ(site.result, 0);
  // ...and once it has completed, the next one runs.
  EXPECT_EQ(Update(db, site), 0);

  ISupportErrorInfo* info = nullptr;
  ASSERT_EQ(db->QueryInterface(IID_ISupportErrorInfo, reinterpret_cast<void**>(&info)), S_OK);
  EXPECT_EQ(info->InterfaceSupportsErrorInfo(IID_IKSFileDataBase), S_OK);
  EXPECT_EQ(info->InterfaceSupportsErrorInfo(IID_IKSActionList), S_FALSE);
  info->Release();
  uint32_t count = 0;
  EXPECT_EQ(db->GetTypeInfoCount(&count), S_OK);
  EXPECT_EQ(count, 1u);
  const char16_t* name[] = {u"scanformove"};
  DISPID id = 0;
  EXPECT_EQ(db->GetIDsOfNames(IID_IUnknown, name, 1, 0x409, &id), S_OK);
  EXPECT_EQ(id, 12);
  ITypeInfo* type = nullptr;
  ASSERT_EQ(db->GetTypeInfo(0, 0x409, &type), S_OK);
  std::string member, help;
  EXPECT_EQ(type->GetDocumentation(13, &member, &help), S_OK);
  EXPECT_EQ(member, "PerformMoveActions");
  EXPECT_EQ(help, "Perform the provided actions and return the results");
  type->Release();
  list->Release();
  db->Release();
}

TEST_F(FileDbCom, UnloadOnlyWhenNoObjectWorkerOrLockLives) {
  Make();
  IKSFileDataBase* db = NewDb();
  auto canUnload = reinterpret_cast<CanUnloadFn>(Library("DllCanUnloadNow"));
  ASSERT_TRUE(canUnload);
  EXPECT_EQ(canUnload(), S_FALSE);  // the object
  TestSite site;
  ASSERT_EQ(db->Update(1, &site), S_OK);
  db->Release();  // the worker holds on
  EXPECT_EQ(canUnload(), S_FALSE);
  Wait(site);
  // The worker ends after OnComplete; bounded by steps, not by time.
  for (int i = 0; i < 2000 && canUnload() != S_OK; ++i) {
    comPumpMessages();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(canUnload(), S_OK);

  IClassFactory* factory = nullptr;
  ASSERT_EQ(CoGetClassObject(CLSID_KSActionList, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                             reinterpret_cast<void**>(&factory)),
            S_OK);
  EXPECT_EQ(factory->LockServer(1), S_OK);
  EXPECT_EQ(canUnload(), S_FALSE);  // the lock
  EXPECT_EQ(factory->LockServer(0), S_OK);
  EXPECT_EQ(canUnload(), S_OK);
  IKSActionList* list = nullptr;
  EXPECT_EQ(factory->CreateInstance(&site, IID_IKSActionList, reinterpret_cast<void**>(&list)), CLASS_E_NOAGGREGATION);
  factory->Release();
}

TEST_F(FileDbCom, AThreadThatCannotStartIsReportedAndHoldsNothing) {
  Make();
  IKSFileDataBase* db = NewDb();
  auto fail = reinterpret_cast<void (*)(int)>(Library("KsutilFailThreadStartForTesting"));
  auto canUnload = reinterpret_cast<CanUnloadFn>(Library("DllCanUnloadNow"));
  ASSERT_TRUE(fail && canUnload);
  TestSite site;
  IKSActionList* list = NewList();
  const char* paths[] = {"C:\\X"};
  fail(1);
  EXPECT_EQ(db->Update(1, &site), E_OUTOFMEMORY);
  EXPECT_EQ(db->ScanForMove(1, &site, paths, 1, list), E_OUTOFMEMORY);
  fail(0);
  comPumpMessages();
  EXPECT_TRUE(site.calls.empty());  // no OnComplete will come
  EXPECT_EQ(site.refs, 1);          // the streams let go of the site
  // Not left busy: the next operation runs.
  EXPECT_EQ(Update(db, site), 0);
  list->Release();
  db->Release();
  for (int i = 0; i < 2000 && canUnload() != S_OK; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(canUnload(), S_OK);
}

TEST_F(FileDbCom, SiteCallsRunOnTheCallersThreadAndOnCompleteIsLast) {
  Make();
  HostFile("APP/RUN.EXE", "run");
  IKSFileDataBase* db = NewDb();
  TestSite site;
  ASSERT_EQ(db->Update(3, &site), S_OK);
  Wait(site);
  ASSERT_FALSE(site.calls.empty());
  for (const SiteCall& c : site.calls) EXPECT_EQ(c.thread, std::this_thread::get_id()) << c.what;
  EXPECT_EQ(site.calls.back().what, "complete");
  EXPECT_EQ(site.calls[site.calls.size() - 2].what, "status");
  EXPECT_EQ(site.calls[site.calls.size() - 2].code, 4);
  // Nothing follows it.
  const size_t n = site.calls.size();
  for (int i = 0; i < 20; ++i) {
    comPumpMessages();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(site.calls.size(), n);
  db->Release();
}

TEST_F(FileDbCom, ACallerThatStopsServingStallsTheWorker) {
  Make();
  IKSFileDataBase* db = NewDb();
  TestSite site;
  ASSERT_EQ(db->Update(1, &site), S_OK);
  // The worker's first call waits in this apartment's queue...
  for (int i = 0; i < 4000 && comPendingCalls() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_EQ(comPendingCalls(), 1);
  // ...and nothing more comes while this thread serves nothing.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(comPendingCalls(), 1);
  EXPECT_TRUE(site.calls.empty());
  Wait(site);
  EXPECT_EQ(site.result, 0);
  db->Release();
}

TEST_F(FileDbCom, AnAlwaysStopSiteEndsBothScansWithThree) {
  Make();
  HostFile("APP/RUN.EXE", "run");
  IKSFileDataBase* db = NewDb();
  TestSite site;
  site.queryContinue = [] { return 0; };
  EXPECT_EQ(Update(db, site), 3);
  IKSActionList* list = NewList();
  const char* paths[] = {"C:\\APP\\RUN.EXE"};
  site.Reset();
  ASSERT_EQ(db->ScanForMove(1, &site, paths, 1, list), S_OK);
  Wait(site);
  EXPECT_EQ(site.result, 3);
  EXPECT_TRUE(site.Statuses(7).empty());  // stopped before any file was looked up
  int32_t n = -1;
  EXPECT_EQ(list->GetNumActions(&n), S_OK);
  EXPECT_EQ(n, 0);
  list->Release();
  db->Release();
}

}  // namespace
}  // namespace vt::test
