// One NTFS file record segment in memory: read (protection removed) and
// checked, its attributes walked and opened, its attribute list loaded, and
// written back with the runs of its open attributes.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/core/kernel/ksmem.h"

class NTFS_VOLUME;
class NTFS_ATTRIBUTE;
class NTFS_INDEX;

// NTFS_FRS::flags
constexpr uint32_t FRS_F_INIT = 0x1;
constexpr uint32_t FRS_F_IN_USE = 0x2;
constexpr uint32_t FRS_F_EXTENSION = 0x10;
constexpr uint32_t FRS_F_LIST_LOADED = 0x20;
constexpr uint32_t FRS_F_LIST_OWNED = 0x40;

constexpr uint32_t NTFS_OPEN_ATTR_SLOTS = 8;
// Instance argument: any instance.
constexpr uint32_t NTFS_ANY_INSTANCE = 0xFFFFFFFFu;

class NTFS_FRS : public KSOBJECT {
 public:
  NTFS_FRS() = default;
  ~NTFS_FRS();
  NTFS_FRS(const NTFS_FRS&) = delete;
  NTFS_FRS& operator=(const NTFS_FRS&) = delete;

  int Init(NTFS_VOLUME* vol, uint32_t n, uint32_t mode);
  int UnInit();
  int Write();

  int GetFirstAttr(uint8_t** hdr);
  int GetNextAttr(uint8_t** hdr);
  int OpenAttribute(int form, uint32_t type, uint32_t nameLen, const uint16_t* name, uint32_t instance, int create,
                    NTFS_ATTRIBUTE** out);
  int OpenAttributeByHeader(const uint8_t* hdr, NTFS_ATTRIBUTE** out);
  int CloseAttribute(NTFS_ATTRIBUTE** attr);
  // Bytes of `rec` behind `hdr` moved by `change`: open attributes whose
  // header lies there follow.
  void UpdateAttributes(const uint8_t* rec, const uint8_t* hdr, int32_t change);
  void ForgetAttribute(NTFS_ATTRIBUTE* attr);

  int GetAttributeList();
  int GetFirstAttrListEntry(uint8_t** entry);
  int GetNextAttrListEntry(uint8_t** entry);
  int FindAttrListEntry(uint32_t type, uint32_t nameLen, const uint16_t* name, uint32_t instance, uint64_t vcn,
                        uint8_t** entry);
  int FindExtAttrHdr(uint8_t* rec, const uint8_t* entry, uint8_t** hdr);

  int TestFrs(uint8_t* rec, int extension, int loadList);

  // The value of the next resident attribute created on this record.
  void SetResidentData(uint32_t len, const uint8_t* bytes) { pending.assign(bytes, bytes + len); }
  std::vector<uint8_t> pending;

  // Building records (ntfsbuild.cpp).
  static void InitFrs(uint8_t* rec, uint32_t size, uint16_t recFlags);
  int InitUsedFrs(uint32_t nameLen, const uint16_t* name, uint64_t alloc, uint64_t real, uint32_t kind);
  int InsertAttr(uint32_t type, uint32_t nameLen, const uint16_t* name, uint32_t size, uint8_t** out);
  // Cuts an attribute record out of `rec` (this record's buffer or an
  // extension record's); open attributes behind it follow.
  void RemoveAttrAt(uint8_t* rec, uint8_t* hdr);
  int AddResidentAttr(uint32_t type, uint32_t nameLen, const uint16_t* name, uint32_t valueLen,
                      const uint8_t* value, uint8_t** out);
  int AddNonresidentAttr(uint32_t type, uint32_t nameLen, const uint16_t* name, uint8_t** out);
  int AddStandardInformationAttr(uint32_t fileAttrs);
  int AddFileNameAttr(uint32_t nameLen, const uint16_t* name, uint64_t alloc, uint64_t real, uint32_t fileAttrs,
                      uint8_t nameSpace);
  int AddSecurityDescriptorAttr(uint32_t kind);
  int AddAttributeListAttr();
  // The new entry's offset in the list comes back in *outOfs.
  int AddAttributeListEntry(uint32_t recNo, uint32_t type, uint32_t nameLen, const uint16_t* name,
                            uint64_t lowestVcn, uint16_t inst, uint16_t seq, uint32_t* outOfs);
  int RemoveAttrListEntries(uint32_t ofs, uint32_t bytes);
  int WriteNonResidentData(uint64_t pos, const uint8_t* bytes, uint32_t len, uint32_t type, uint32_t nameLen,
                           const uint16_t* name);

  int OpenIndex(int kind, NTFS_INDEX** out);
  int CloseIndex(NTFS_INDEX** index);

  uint32_t mark = 0;
  NTFS_VOLUME* vol = nullptr;
  uint8_t* listHdr = nullptr;
  uint8_t* listData = nullptr;
  uint32_t listSize = 0;
  uint32_t number = 0;
  uint32_t flags = 0;
  NTFS_ATTRIBUTE* attrs[NTFS_OPEN_ATTR_SLOTS] = {};
  uint32_t refs = 0;
  std::vector<uint8_t> buf;        // the record, protection removed
  std::vector<uint8_t> ownedList;  // a non-resident list's bytes

 private:
  // Walks attribute headers of a record already checked by TestFrs.
  uint8_t* NextIn(uint8_t* rec, uint8_t* hdr) const;
};

// A self-relative security descriptor of the kind (1, 2 system files and
// reserved records, 3 directories and new files) into `out` (104 bytes of
// room); its size.
uint32_t ntfsSecurityDescriptor(uint32_t kind, uint8_t* out);

constexpr uint32_t NTFS_FRS_MARK = 0x5F535246;  // "FRS_"
