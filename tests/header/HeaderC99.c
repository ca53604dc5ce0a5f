/* Compiled as strict C99: both public headers must be plain C. The sizes and
 * offsets seen by a C compiler are handed to the C++ test, which compares them
 * with its own view of the same records. */
#include <stddef.h>

#include "pdu_api.h"
#include "pdu_api_ext.h"

#include "HeaderC99.h"

/* The prototypes have the types a C application expects (checked without
 * referencing the functions, which live in the shared library). */
typedef T_PDU_ERROR (*DestroyItemFn)(PDU_ITEM*);
typedef T_PDU_ERROR (*StartComPrimitiveFn)(UNUM32, UNUM32, T_PDU_COPT, UNUM32, UNUM8*, PDU_COP_CTRL_DATA*, void*,
                                           UNUM32*);
typedef void (*CallbackFn)(T_PDU_EVT, UNUM32, UNUM32, void*, void*);

size_t kr7HeaderC99Layout(HeaderLayout* out) {
  size_t n = 0;
#define KR7_LAYOUT(record, value) \
  out[n].name = record;           \
  out[n].size = value;            \
  ++n;
  KR7_HEADER_LAYOUT_LIST(KR7_LAYOUT)
#undef KR7_LAYOUT
  (void)sizeof(&PDUDestroyItem == (DestroyItemFn)0);
  (void)sizeof(&PDUStartComPrimitive == (StartComPrimitiveFn)0);
  (void)sizeof((CALLBACKFNC)0 == (CallbackFn)0);
  return n;
}
