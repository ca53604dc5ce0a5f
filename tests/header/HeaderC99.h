/* Layout facts shared by the C99 and the C++ side of the header test. */
#ifndef KR7_TESTS_HEADER_C99_H
#define KR7_TESTS_HEADER_C99_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One row of the layout list: a record or field name with a byte count. The C file and the C++
   test each fill an array of these from the same X-macro list, so rows with the same index
   describe the same record. */
typedef struct {
  /* Points at a string literal from KR7_HEADER_LAYOUT_LIST. The test compares names by content
     (EXPECT_STREQ), not by pointer, because each language side holds its own literal. */
  const char* name;
  /* Either sizeof of a record or offsetof of a field, depending on the list row. A dotted name
     such as "PDU_EVENT_ITEM.pData" marks an offset. */
  size_t size;
} HeaderLayout;

/* Every record (and a few offsets) whose layout both languages must agree on. */
#define KR7_HEADER_LAYOUT_LIST(X)                                              \
  X("PDU_ITEM", sizeof(PDU_ITEM))                                              \
  X("PDU_EVENT_ITEM", sizeof(PDU_EVENT_ITEM))                                  \
  X("PDU_EVENT_ITEM.pData", offsetof(PDU_EVENT_ITEM, pData))                   \
  X("PDU_RESULT_DATA", sizeof(PDU_RESULT_DATA))                                \
  X("PDU_RESULT_DATA.pDataBytes", offsetof(PDU_RESULT_DATA, pDataBytes))       \
  X("PDU_VERSION_DATA", sizeof(PDU_VERSION_DATA))                              \
  X("PDU_VERSION_DATA.PDUApiSwDate", offsetof(PDU_VERSION_DATA, PDUApiSwDate)) \
  X("PDU_PIN_DATA", sizeof(PDU_PIN_DATA))                                      \
  X("PDU_RSC_DATA", sizeof(PDU_RSC_DATA))                                      \
  X("PDU_RSC_TABLE_ENTRY", sizeof(PDU_RSC_TABLE_ENTRY))                        \
  X("PDU_RSC_TABLE_ENTRY.RscData", offsetof(PDU_RSC_TABLE_ENTRY, RscData))     \
  X("PDU_PARAM_ITEM", sizeof(PDU_PARAM_ITEM))                                  \
  X("PDU_MODULE_ITEM", sizeof(PDU_MODULE_ITEM))                                \
  X("PDU_MODULE_DATA", sizeof(PDU_MODULE_DATA))                                \
  X("PDU_RSC_ID_ITEM", sizeof(PDU_RSC_ID_ITEM))                                \
  X("PDU_RSC_STATUS_ITEM", sizeof(PDU_RSC_STATUS_ITEM))                        \
  X("PDU_RSC_CONFLICT_ITEM", sizeof(PDU_RSC_CONFLICT_ITEM))                    \
  X("PDU_UNIQUE_RESP_ID_TABLE_ITEM", sizeof(PDU_UNIQUE_RESP_ID_TABLE_ITEM))    \
  X("PDU_ECU_UNIQUE_RESP_DATA", sizeof(PDU_ECU_UNIQUE_RESP_DATA))              \
  X("PDU_COP_CTRL_DATA", sizeof(PDU_COP_CTRL_DATA))                            \
  X("PDU_EXP_RESP_DATA", sizeof(PDU_EXP_RESP_DATA))                            \
  X("PDU_FLAG_DATA", sizeof(PDU_FLAG_DATA))                                    \
  X("PDU_EXTRA_INFO", sizeof(PDU_EXTRA_INFO))                                  \
  X("PDU_ERROR_DATA", sizeof(PDU_ERROR_DATA))                                  \
  X("PDU_INFO_DATA", sizeof(PDU_INFO_DATA))                                    \
  X("PDU_DATA_ITEM", sizeof(PDU_DATA_ITEM))                                    \
  X("PDU_IO_FILTER_DATA", sizeof(PDU_IO_FILTER_DATA))                          \
  X("PDU_IO_BYTEARRAY_DATA", sizeof(PDU_IO_BYTEARRAY_DATA))                    \
  X("PDU_PARAM_BYTEFIELD_DATA", sizeof(PDU_PARAM_BYTEFIELD_DATA))              \
  X("PDU_PARAM_STRUCTFIELD_DATA", sizeof(PDU_PARAM_STRUCTFIELD_DATA))          \
  X("PDU_PARAM_STRUCT_SESS_TIMING", sizeof(PDU_PARAM_STRUCT_SESS_TIMING))      \
  X("PDU_PARAM_STRUCT_ACCESS_TIMING", sizeof(PDU_PARAM_STRUCT_ACCESS_TIMING))  \
  X("PDU_IO_VEHICLE_ID_REQUEST_DATA", sizeof(PDU_IO_VEHICLE_ID_REQUEST_DATA))  \
  X("PDU_IO_PROXY_COM_PARAM_DATA", sizeof(PDU_IO_PROXY_COM_PARAM_DATA))

/* Capacity that callers of kr7HeaderC99Layout must provide. Neither filler checks this bound while
   writing, so the list must stay at or below 64 rows; it currently has 34. */
#define KR7_HEADER_LAYOUT_MAX 64

/* Fills out (KR7_HEADER_LAYOUT_MAX entries) and returns the count. */
size_t kr7HeaderC99Layout(HeaderLayout* out);

#ifdef __cplusplus
}
#endif

#endif
