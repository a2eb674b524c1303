// KSUTIL, the file database library: its classes, interfaces and the action
// record, as its callers (the mover) see them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/com/com.h"
#include "platform/com/oleauto.h"

// Declares the COM contract between the library and its caller. The caller passes an
// IKSFileDataBaseSite and a cookie to the IKSFileDataBase methods, and the mover hands that cookie
// back with its callbacks so the site can tell which job is speaking. Planned work travels as
// tagAction records in an IKSActionList; PerformMoveActions reads one list and adds what was done
// to a second. The protected, non-virtual destructors keep clients from deleting through an
// interface pointer, so lifetime goes through Release.
extern const GUID LIBID_KSUTILLib;            // {BB793E60-AA82-11D0-BF5B-444553540000}
extern const CLSID CLSID_KSFileDataBase;      // {7BAB0958-AA95-11D0-BF5B-444553540000}
extern const IID IID_IKSFileDataBase;         // {7BAB0957-AA95-11D0-BF5B-444553540000}
extern const CLSID CLSID_KSActionList;        // {21606FE3-AA9D-11D0-BF5B-444553540000}
extern const IID IID_IKSActionList;           // {21606FE2-AA9D-11D0-BF5B-444553540000}
extern const IID IID_IKSFileDataBaseSite;     // {21606FE1-AA9D-11D0-BF5B-444553540000}
extern const IID IID_IKSMemoryStore;          // {21606FE4-AA9D-11D0-BF5B-444553540000}
extern const IID IID_IKSNameTable;            // {21606FE5-AA9D-11D0-BF5B-444553540000}

// Action kinds.
constexpr uint32_t ACTION_MOVE_FILE = 1;
// Removing and creating a folder use szPath alone, while a move uses szFromPath and szToPath.
constexpr uint32_t ACTION_REMOVE_FOLDER = 2;
// Shortcut, INI and text updates edit the file at szPath, replacing szFromPath with szToPath;
// registry and Windows-files updates use just the from/to pair.
constexpr uint32_t ACTION_UPDATE_SHORTCUT = 3;
constexpr uint32_t ACTION_UPDATE_REGISTRY = 4;
constexpr uint32_t ACTION_CREATE_FOLDER = 5;
constexpr uint32_t ACTION_UPDATE_INI = 6;
constexpr uint32_t ACTION_UPDATE_TEXT = 7;
constexpr uint32_t ACTION_UPDATE_WINDOWS_FILES = 8;

// One planned or performed action; the same 796 bytes cross apartments.
struct tagAction {
  uint32_t dwAction;
  int32_t bPerformAction;
  int32_t bActionPerformed;
  char szPath[260];
  char szFromPath[260];
  uint32_t dwFromPathSize;
  char szToPath[260];
};
// Three 4-byte fields (12), two paths (520), the size (4) and the last path (260) make 796. The
// second path ends at 532, a multiple of 4, so no padding creeps in; a changed field breaks both
// sides of a marshalled call.
static_assert(sizeof(tagAction) == 796);
static_assert(offsetof(tagAction, szPath) == 12 && offsetof(tagAction, szFromPath) == 272 &&
              offsetof(tagAction, dwFromPathSize) == 532 && offsetof(tagAction, szToPath) == 536);

// Result codes of OnComplete.
namespace ksresult {
constexpr int32_t kDone = 0, kListFailed = 1, kNotOpen = 2, kStopped = 3, kNoSite = 4, kNoMemory = 5,
                  kNetworkFile = 6, kNotCatalogued = 7, kDriveLeftOut = 8, kNoFolder = 9, kDeferred = 16,
                  kTargetsCollide = 10;
// Every action was gone through, but some file, folder or reference was left
// where it was (the caller treats it as kDeferred).
constexpr int32_t kPartlyDone = 17;
}

// A position is an opaque cursor: the mover starts with GetFirstActionPosition, passes the same
// variable to GetNextActionPosition to advance it, and takes 0 as the end of the list.
struct IKSActionList : IUnknown {
  virtual HRESULT GetFirstActionPosition(ULONG* position) = 0;
  virtual HRESULT GetLastActionPosition(ULONG* position) = 0;
  virtual HRESULT GetNextActionPosition(ULONG* position) = 0;
  virtual HRESULT GetPrevActionPosition(ULONG* position) = 0;
  virtual HRESULT GetAction(ULONG position, tagAction* action) = 0;
  virtual HRESULT ModifyAction(ULONG position, const tagAction* action) = 0;
  virtual HRESULT AddAction(const tagAction* action, ULONG* position) = 0;
  virtual HRESULT DeleteAction(ULONG position) = 0;
  virtual HRESULT GetNumActions(int32_t* count) = 0;

 protected:
  ~IKSActionList() = default;
};

// Implemented by the caller.
struct IKSFileDataBaseSite : IUnknown {
  virtual int32_t OnProgress(int32_t cookie, int32_t done, int32_t total) = 0;
  virtual int32_t QueryContinue(int32_t cookie) = 0;
  virtual int32_t OnStatus(int32_t cookie, int16_t code, const char* text) = 0;
  virtual int32_t QueryScanDrive(int32_t cookie, int16_t reason, const char* root, int32_t driveType) = 0;
  // Called before the action is carried out, once its relative paths have been completed, and also
  // for an action about to be refused because a path does not fit.
  virtual int32_t OnAction(int32_t cookie, const tagAction* action) = 0;
  virtual int32_t OnComplete(int32_t cookie, int32_t result) = 0;

 protected:
  ~IKSFileDataBaseSite() = default;
};

struct IKSFileDataBase : IDispatch {
  virtual HRESULT InitNew() = 0;
  virtual HRESULT Update(int32_t cookie, IKSFileDataBaseSite* site) = 0;
  virtual HRESULT ScanForMove(int32_t cookie, IKSFileDataBaseSite* site, const char* const* paths, int32_t count,
                              IKSActionList* actions) = 0;
  virtual HRESULT PerformMoveActions(int32_t cookie, IKSFileDataBaseSite* site, int32_t perform,
                                     const char* destination, IKSActionList* actions, IKSActionList* results) = 0;

 protected:
  ~IKSFileDataBase() = default;
};
