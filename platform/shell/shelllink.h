// The shell's link object: binary shortcut (.LNK) files read and written
// through IShellLinkA and IPersistFile, created with CoCreateInstance of
// CLSID_ShellLink (served in-process without registration).
//
// What the object does not understand of a file (the item list, the
// extra-data blocks, a description) it keeps and writes back unchanged; a new
// target drops the item list, which named the old one.
#pragma once

#include "platform/com/com.h"
#include "platform/win32/win32api.h"

using OLECHAR = char16_t;

extern const CLSID CLSID_ShellLink;  // {00021401-0000-0000-C000-000000000046}
extern const IID IID_IShellLinkA;    // {000214EE-0000-0000-C000-000000000046}
extern const IID IID_IPersistFile;   // {0000010B-0000-0000-C000-000000000046}

constexpr DWORD SLGP_SHORTPATH = 0x1;
constexpr DWORD SLGP_UNCPRIORITY = 0x2;
constexpr DWORD SLGP_RAWPATH = 0x4;
constexpr DWORD SLR_NO_UI = 0x1;
constexpr DWORD STGM_READ = 0x0;

struct IShellLinkA : IUnknown {
  // The target; with SLGP_SHORTPATH its 8.3 form when it exists.  data (may
  // be null) gets the target's search data: the file's own when it exists,
  // else what the shortcut recorded of it.  S_FALSE and an empty text when
  // the shortcut names no path.
  virtual HRESULT GetPath(char* file, int chars, WIN32_FIND_DATAA* data, DWORD flags) = 0;
  virtual HRESULT GetIDList(void** list) = 0;
  virtual HRESULT SetIDList(const void* list) = 0;
  virtual HRESULT GetDescription(char* name, int chars) = 0;
  virtual HRESULT SetDescription(const char* name) = 0;
  virtual HRESULT GetWorkingDirectory(char* dir, int chars) = 0;
  virtual HRESULT SetWorkingDirectory(const char* dir) = 0;
  virtual HRESULT GetArguments(char* args, int chars) = 0;
  virtual HRESULT SetArguments(const char* args) = 0;
  virtual HRESULT GetHotkey(WORD* key) = 0;
  virtual HRESULT SetHotkey(WORD key) = 0;
  virtual HRESULT GetShowCmd(int* show) = 0;
  virtual HRESULT SetShowCmd(int show) = 0;
  virtual HRESULT GetIconLocation(char* path, int chars, int* index) = 0;
  virtual HRESULT SetIconLocation(const char* path, int index) = 0;
  virtual HRESULT SetRelativePath(const char* path, DWORD reserved) = 0;
  // S_OK when the target exists; S_FALSE otherwise (no search, no UI here).
  virtual HRESULT Resolve(HWND window, DWORD flags) = 0;
  virtual HRESULT SetPath(const char* file) = 0;

 protected:
  ~IShellLinkA() = default;
};

struct IPersistFile : IUnknown {
  virtual HRESULT GetClassID(CLSID* clsid) = 0;
  virtual HRESULT IsDirty() = 0;
  // A machine path; E_FAIL for a file that is not a shortcut (or is cut
  // short), the file error as an HRESULT when it cannot be read.
  virtual HRESULT Load(const OLECHAR* file, DWORD mode) = 0;
  // null: the file it was loaded from.
  virtual HRESULT Save(const OLECHAR* file, int remember) = 0;
  virtual HRESULT SaveCompleted(const OLECHAR* file) = 0;
  virtual HRESULT GetCurFile(OLECHAR** file) = 0;

 protected:
  ~IPersistFile() = default;
};

// The class object of the shell's own classes; CLASS_E_CLASSNOTAVAILABLE for
// any other class.
HRESULT shellGetClassObject(REFCLSID clsid, REFIID iid, void** out);

// Paths between the 8-bit code page and OLE text (each byte its own
// character, as code page 1252 is for the text these paths hold).
std::u16string shellWide(const char* text);
std::string shellNarrow(const OLECHAR* text);
