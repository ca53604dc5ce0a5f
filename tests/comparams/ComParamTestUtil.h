// Helpers for the ComParam set tests: items built on the stack, values read back.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pduapi/comparams/ProtocolCatalogue.h"
#include "pduapi/core/AComParamSet.h"
#include "pduapi/core/ComParamItemCopy.h"

namespace kr7::test {

// A UNUM32 ComParam item with the catalogue's data type and class.
struct NumItem {
  // The value is held inside the struct, so the item's data pointer can point at it.
  UNUM32 value;
  PDU_PARAM_ITEM item;
  NumItem(std::uint32_t id, std::uint32_t v) : value(v) {
    // The id must exist in the catalogue, because the result of findComParam is dereferenced
    // without a check.
    item = findComParam(id)->templateItem();
    item.pComParamData = &value;
  }
  // The copy re-points pComParamData at its own value; a plain member copy would leave it pointing
  // into the source object. Assignment is deleted because it would copy that pointer unchanged.
  NumItem(const NumItem& o) : value(o.value), item(o.item) { item.pComParamData = &value; }
  NumItem& operator=(const NumItem&) = delete;
};

// A byte field item.
struct BytesItem {
  std::vector<UNUM8> bytes;
  PDU_PARAM_BYTEFIELD_DATA data;
  PDU_PARAM_ITEM item;
  // room becomes ParamMaxLen and the given bytes become ParamActLen. With three bytes and room 12,
  // the buffer is padded with zeros to 12, giving MaxLen 12 and ActLen 3. If more bytes than room
  // are given, MaxLen equals their count.
  BytesItem(std::uint32_t id, std::vector<UNUM8> b, std::uint32_t room = 12) : bytes(std::move(b)) {
    const auto used = static_cast<UNUM32>(bytes.size());
    bytes.resize(std::max<std::size_t>(room, bytes.size()));
    data = PDU_PARAM_BYTEFIELD_DATA{static_cast<UNUM32>(bytes.size()), used, bytes.data()};
    item = findComParam(id)->templateItem();
    item.pComParamData = &data;
  }
  // Copying is deleted because data.pDataArray and item.pComParamData point into this object.
  BytesItem(const BytesItem&) = delete;
};

inline std::unique_ptr<AComParamSet> makeSet(const char* className) {
  auto s = makeComParamSet(className);
  // EXPECT is used rather than ASSERT because the helper returns a value; callers that dereference
  // the result still need their own null check.
  EXPECT_NE(s, nullptr) << className;
  return s;
}

inline std::uint32_t num(const AComParamSet& s, std::uint32_t id) {
  std::uint32_t v = 0;
  // On failure the helper records the error and returns 0, so the caller's comparison also fails.
  EXPECT_EQ(s.getNumeric(id, v), PDU_STATUS_NOERROR) << comParamLogName(id);
  return v;
}

inline void setNum(AComParamSet& s, std::uint32_t id, std::uint32_t v) {
  // A failed ASSERT here returns only from this helper; the calling test keeps running.
  ASSERT_EQ(s.setNumeric(id, v), PDU_STATUS_NOERROR) << comParamLogName(id) << "=" << v;
}

// Reads hex digits in either case and skips anything else, such as spaces. Each pair of digits
// gives one byte, so "0A B" yields only 0x0A, and a trailing odd digit is dropped.
inline std::vector<std::uint8_t> hex(const std::string& text) {
  std::vector<std::uint8_t> out;
  int nibbles = 0;
  std::uint8_t cur = 0;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9')
      v = c - '0';
    else if (c >= 'A' && c <= 'F')
      v = c - 'A' + 10;
    else if (c >= 'a' && c <= 'f')
      v = c - 'a' + 10;
    else
      continue;
    cur = static_cast<std::uint8_t>((cur << 4) | v);
    if (++nibbles == 2) {
      out.push_back(cur);
      nibbles = 0;
      cur = 0;
    }
  }
  return out;
}

// Writes upper-case digit pairs separated by single spaces, with no trailing space; an empty
// vector gives "".
inline std::string toHex(const std::vector<std::uint8_t>& b) {
  static const char* d = "0123456789ABCDEF";
  std::string s;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i) s += ' ';
    s += d[b[i] >> 4];
    s += d[b[i] & 15];
  }
  return s;
}

// Owns an item handed out by a set.
struct ParamItemPtr {
  PDU_PARAM_ITEM* p = nullptr;
  // The item is released through deleteParamItem when the holder leaves scope.
  ~ParamItemPtr() { deleteParamItem(p); }
};
// Holds a URID table the same way, released through deleteUridTable.
struct UridTablePtr {
  PDU_UNIQUE_RESP_ID_TABLE_ITEM* p = nullptr;
  ~UridTablePtr() { deleteUridTable(p); }
};

}  // namespace kr7::test
