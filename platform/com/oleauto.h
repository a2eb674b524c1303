// The little of OLE automation the in-process servers answer: IDispatch over
// a minimal type description, and ISupportErrorInfo.
#pragma once

#include "platform/com/com.h"

using DISPID = int32_t;
using LCID = uint32_t;

extern const IID IID_IDispatch;          // {00020400-0000-0000-C000-000000000046}
extern const IID IID_ISupportErrorInfo;  // {DF0B3D60-548F-101B-8E65-08002B2BD119}

// A type's members by name and dispatch id, with their help strings.
struct ITypeInfo : IUnknown {
  virtual HRESULT GetIDsOfNames(const char16_t* const* names, uint32_t count, DISPID* ids) = 0;
  // name and doc (either may be null) get the member's name and help string.
  virtual HRESULT GetDocumentation(DISPID id, std::string* name, std::string* doc) = 0;

 protected:
  ~ITypeInfo() = default;
};

struct IDispatch : IUnknown {
  virtual HRESULT GetTypeInfoCount(uint32_t* count) = 0;
  virtual HRESULT GetTypeInfo(uint32_t index, LCID locale, ITypeInfo** info) = 0;
  virtual HRESULT GetIDsOfNames(REFIID reserved, const char16_t* const* names, uint32_t count, LCID locale,
                                DISPID* ids) = 0;
  virtual HRESULT Invoke(DISPID id, REFIID reserved, LCID locale, uint16_t flags, void* params, void* result,
                         void* exception, uint32_t* argError) = 0;

 protected:
  ~IDispatch() = default;
};

struct ISupportErrorInfo : IUnknown {
  virtual HRESULT InterfaceSupportsErrorInfo(REFIID iid) = 0;

 protected:
  ~ISupportErrorInfo() = default;
};
